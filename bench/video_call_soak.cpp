// A panel's resident size across many video calls in a row, and where a call's processor
// time goes.
//
// Soak: a panel unit (model 975, 1280 x 720) calls a SIPp callee on a private LAN again and
// again, each call answered with one video payload (H.265 and H.264 in turn, or one of them),
// held for a few seconds while a sink in the callee's namespace counts the RTP video, then
// hung up. Once the panel is idle again (its thread count back to what it was before the
// first call and its VmRSS steady for a second), its VmRSS and RssAnon are printed, with the
// minor page faults the panel took per video frame the callee got, past the call's first second.
// The run passes (status 0) when the idle resident size after the last call is within
// --bound-mb of that after the second.
//
// CPU (--cpu SECONDS): one H.264 call of that length, the processor ticks, system ticks and
// minor page faults of each of the panel's threads over it, next to ffmpeg encoding the same
// clip with libx264 at the same rate and sending it as RTP (the baseline measured in the same
// run).
//
// --detect turns the QR reader and the motion/person detector on, as a panel at a door has them.
//
// Flood (--flood INVITES): SIPp's INVITEs at 100/s at the unit in do-not-disturb, and its
// RssAnon before, right after and while it is idle for 45 s.
//
//   video_call_soak [--calls N] [--seconds S] [--codecs alt|h264|h265] [--bound-mb M]
//                   [--env NAME=VALUE]... [--detect] [--cpu SECONDS] [--hold SECONDS] [--flood INVITES]
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/PortProbe.h"
#include "tests/harness/TestSupport.h"
#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLan.h"

using namespace std::chrono_literals;
using orvik::test::Process;
using orvik::test::TempDir;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

constexpr int kVideoPort = 7000;
constexpr int kFormat720p = 2;
constexpr int kRate720pKbps = 1500;  // the channel's rate at 1280 x 720

struct Options {
    int calls = 20;
    int seconds = 5;
    std::string codecs = "alt";
    double bound_mb = 15;
    std::vector<std::string> env;
    int cpu_seconds = 0;
    int hold_seconds = 0;  // the idle unit kept this long after the last call, to inspect it
    int flood = 0;
    std::string ui_script;
    bool detect = false;
};

struct Codec {
    const char* name;
    int payload;
    const char* fmtp;  // the answer's format parameters
};
const Codec kH264{"H264", 102, "packetization-mode=1"};
const Codec kH265{"H265", 98, "profile-id=1"};

// Counts the RTP video packets that reach the callee, from inside its namespace.
class VideoSink {
public:
    explicit VideoSink(const std::string& netns) {
        thread_ = std::thread([this, netns] {
            int fd = -1;
            if (orvik::test::enter_named_network(netns)) {
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(kVideoPort);
                if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    close(fd);
                    fd = -1;
                }
                timeval tv{0, 100000};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            }
            bound_ = fd >= 0 ? 1 : -1;
            uint8_t buf[2048];
            while (fd >= 0 && !quit_) {
                if (recv(fd, buf, sizeof buf, 0) < 12) continue;
                ++packets_;
                if (buf[1] & 0x80) ++frames_;  // the marker ends a picture
            }
            if (fd >= 0) close(fd);
        });
        orvik::test::wait_until([this] { return bound_ != 0; }, 5000ms);
    }
    ~VideoSink() {
        quit_ = true;
        thread_.join();
    }
    bool ok() const { return bound_ == 1; }
    int packets() const { return packets_; }
    int frames() const { return frames_; }

private:
    std::thread thread_;
    std::atomic<int> bound_{0};
    std::atomic<bool> quit_{false};
    std::atomic<int> packets_{0};
    std::atomic<int> frames_{0};
};

long status_kb(pid_t pid, const char* field) {
    std::string status = orvik::test::read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find(field);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}

std::vector<std::string> task_ids(pid_t pid) {
    std::vector<std::string> ids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.push_back(e->d_name);
        closedir(d);
    }
    return ids;
}

// What /proc says a process or one of its threads has used: processor ticks (user and
// system) and minor page faults.
struct Usage {
    std::string name;
    long ticks = 0;
    long system = 0;
    long minflt = 0;
};

Usage read_usage(const std::string& stat_path) {
    Usage u;
    std::string stat = orvik::test::read_file(stat_path);
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return u;
    u.name = stat.substr(open + 1, close - open - 1);
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 10) u.minflt = atol(field.c_str());
        if (i == 14) utime = atol(field.c_str());
        if (i == 15) u.system = atol(field.c_str());
    }
    u.ticks = utime + u.system;
    return u;
}

// Each of the process's threads, by thread id.
std::map<std::string, Usage> thread_usage(pid_t pid) {
    std::map<std::string, Usage> out;
    for (const std::string& id : task_ids(pid)) {
        Usage u = read_usage("/proc/" + std::to_string(pid) + "/task/" + id + "/stat");
        if (!u.name.empty()) out[id] = u;
    }
    return out;
}

// The whole process, threads that have ended included.
Usage process_usage(pid_t pid) { return read_usage("/proc/" + std::to_string(pid) + "/stat"); }

Usage operator-(const Usage& a, const Usage& b) {
    return Usage{a.name, a.ticks - b.ticks, a.system - b.system, a.minflt - b.minflt};
}

double per(long n, long d) { return d > 0 ? double(n) / double(d) : 0.0; }

class Rig {
public:
    explicit Rig(const Options& o) : options_(o) {}

    bool up() {
        if (!lan_.up("orvik-soak", "10.81.0")) return false;
        UnitConfig cfg;
        cfg.netns = lan_.unit_ns;
        cfg.model = "975";
        cfg.sys_xml = "<sys><video><format>" + std::to_string(kFormat720p) + "</format></video>";
        if (options_.detect) cfg.sys_xml += "<qrcode><enable>1</enable></qrcode><motion><enable>1</enable></motion>";
        cfg.sys_xml += "</sys>";
        cfg.env = options_.env;
        cfg.ui_script = options_.ui_script;
        unit_ = std::make_unique<Unit>(cfg);
        if (!unit_->start()) {
            fprintf(stderr, "the panel did not start:\n%s\n", unit_->output().c_str());
            return false;
        }
        // The SIP stacks and the media threads are up once the session thread is named.
        if (!orvik::test::wait_until([&] { return unit_->output().find("orvik_session_thread") != std::string::npos; },
                                     10000ms))
            return false;
        sink_ = std::make_unique<VideoSink>(lan_.peer_ns);
        if (!sink_->ok()) return false;
        // Idle: the thread count once it stops changing.
        size_t last = 0;
        orvik::test::wait_until(
            [&] {
                size_t now = task_ids(pid()).size();
                bool same = now == last;
                last = now;
                if (same) std::this_thread::sleep_for(500ms);
                return same && task_ids(pid()).size() == now;
            },
            10000ms);
        idle_threads_ = last;
        return true;
    }

    pid_t pid() const { return unit_->pid(); }
    Unit& unit() { return *unit_; }
    VideoSink& sink() { return *sink_; }
    orvik::test::UnitPeerLan& lan() { return lan_; }

    // Rings the callee, which answers with `codec`; true once the panel says the call plays.
    // A call longer than the panel's 20 s without received audio needs `echo`: the callee then
    // sends the panel's own audio back.
    bool dial(const Codec& codec, int number, std::unique_ptr<Process>& sipp, bool echo = false) {
        std::vector<std::string> argv{"ip", "netns", "exec", lan_.peer_ns, "sipp", "-sf",
                                      orvik::test::source_path("tests/media/scenarios/uas_video.xml"), "-i",
                                      "10.81.0.3", "-p", "5060", "-m", "1", "-timeout", "120s", "-timeout_error",
                                      "-nostdin", "-key", "video_port", std::to_string(kVideoPort), "-key", "video_pt",
                                      std::to_string(codec.payload), "-key", "video_codec", codec.name,
                                      "-key", "video_fmtp", codec.fmtp};
        if (echo) argv.insert(argv.end(), {"-mp", "6000", "-rtp_echo"});
        sipp = std::make_unique<Process>(argv, dir_.file("sipp.out"));
        if (!orvik::test::wait_until([&] { return orvik::test::udp_bound(sipp->pid(), 5060); }, 5000ms)) return false;
        if (unit_->send("/talk/sip/call", "<params><url>sip:2000@10.81.0.3</url></params>").code != 200) return false;
        return unit_->wait_for_ui("/ui/talk/play", 10000ms, size_t(number)).size() >= size_t(number);
    }

    // Hangs up; true once the callee saw the BYE and the panel is idle again: its call threads
    // gone and its resident size settled (the encoders' channels close after their threads).
    bool hang_up(std::unique_ptr<Process>& sipp) {
        if (unit_->send("/talk/stop").code != 200) return false;
        bool ok = sipp->wait(15000ms) == 0;
        sipp.reset();
        if (!ok || !orvik::test::wait_until([&] { return task_ids(pid()).size() <= idle_threads_; }, 15000ms))
            return false;
        long last = -1;
        int steady = 0;
        return orvik::test::wait_until(
            [&] {
                long now = status_kb(pid(), "VmRSS:");
                steady = last >= 0 && std::labs(now - last) <= 128 ? steady + 1 : 0;
                last = now;
                if (steady < 4) std::this_thread::sleep_for(240ms);
                return steady >= 4;
            },
            20000ms);
    }

    size_t idle_threads() const { return idle_threads_; }

private:
    Options options_;
    orvik::test::UnitPeerLan lan_;
    std::unique_ptr<Unit> unit_;
    std::unique_ptr<VideoSink> sink_;
    TempDir dir_;
    size_t idle_threads_ = 0;
};

int soak(const Options& o) {
    Rig rig(o);
    if (!rig.up()) return 1;
    printf("panel 1280x720, %d calls of %d s, codecs %s, idle threads %zu, VmRSS %ld kB, RssAnon %ld kB\n", o.calls,
           o.seconds, o.codecs.c_str(), rig.idle_threads(), status_kb(rig.pid(), "VmRSS:"),
           status_kb(rig.pid(), "RssAnon:"));
    std::vector<long> rss;
    for (int i = 1; i <= o.calls; ++i) {
        const Codec& codec = o.codecs == "h264" ? kH264 : o.codecs == "h265" ? kH265 : (i % 2 ? kH265 : kH264);
        std::unique_ptr<Process> sipp;
        int before = rig.sink().packets();
        if (!rig.dial(codec, i, sipp)) {
            fprintf(stderr, "call %d was not answered:\n%s\n", i, rig.unit().output().c_str());
            return 1;
        }
        long peak = 0;
        // Faults are counted past the encoders' start-up, from the second second of the call.
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::seconds(o.seconds);
        auto steady = start + (o.seconds > 1 ? 1s : 0s);
        Usage held;
        int frames = -1;
        while (std::chrono::steady_clock::now() < end) {
            if (frames < 0 && std::chrono::steady_clock::now() >= steady) {
                held = process_usage(rig.pid());
                frames = rig.sink().frames();
            }
            peak = std::max(peak, status_kb(rig.pid(), "VmRSS:"));
            std::this_thread::sleep_for(100ms);
        }
        held = process_usage(rig.pid()) - held;
        frames = rig.sink().frames() - frames;
        int packets = rig.sink().packets() - before;
        if (!rig.hang_up(sipp)) {
            fprintf(stderr, "call %d did not end cleanly (daemon %s)\n", i, rig.unit().running() ? "running" : "gone");
            fprintf(stderr, "%s\n", rig.unit().output().c_str());
            return 1;
        }
        long idle = status_kb(rig.pid(), "VmRSS:");
        rss.push_back(idle);
        printf("call %2d %s: %5d video packets, peak VmRSS %6ld kB; idle VmRSS %6ld kB, RssAnon %6ld kB; "
               "%6.1f minor faults per frame\n",
               i, codec.name, packets, peak, idle, status_kb(rig.pid(), "RssAnon:"), per(held.minflt, frames));
        fflush(stdout);
        if (packets == 0) {
            fprintf(stderr, "call %d carried no video\n", i);
            return 1;
        }
    }
    if (o.hold_seconds > 0) {
        printf("holding the idle panel (pid %d) for %d s\n", int(rig.pid()), o.hold_seconds);
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(o.hold_seconds));
    }
    if (rss.size() < 2) return 0;
    double grown = double(rss.back() - rss[1]) / 1024.0;
    bool ok = grown <= o.bound_mb;
    printf("idle VmRSS after call %d minus after call 2: %+.1f MB (bound %.0f MB): %s\n", o.calls, grown, o.bound_mb,
           ok ? "within" : "OVER");
    return ok ? 0 : 2;
}

// A clip both encoders read: a moving test picture at the call's size, kept nearly lossless.
bool make_clip(const std::string& path, int seconds) {
    Process ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=25:duration=" + std::to_string(seconds), "-c:v", "libx264",
                    "-preset", "ultrafast", "-qp", "4", "-pix_fmt", "yuv420p", path});
    return ffmpeg.wait(120000ms) == 0;
}

// Threads that were not there when the unit was idle are the call's; they are numbered in
// the order they started, since the encoders' threads keep their creator's system name: the
// H.264 encoder's, the H.265 encoder's, then whatever the encoder libraries start themselves.
void print_threads(const std::map<std::string, Usage>& idle, const std::map<std::string, Usage>& before,
                   const std::map<std::string, Usage>& after, long total) {
    std::vector<long> started;
    for (const auto& [id, u] : after)
        if (!idle.count(id)) started.push_back(atol(id.c_str()));
    std::sort(started.begin(), started.end());
    std::vector<std::pair<Usage, std::string>> rows;
    for (const auto& [id, u] : after) {
        auto b = before.find(id);
        Usage used = b == before.end() ? u : u - b->second;
        if (used.ticks <= 0 && used.minflt <= 0) continue;
        std::string label = u.name + " (" + id + ")";
        auto at = std::find(started.begin(), started.end(), atol(id.c_str()));
        if (at != started.end()) label += ", call thread " + std::to_string(at - started.begin() + 1);
        rows.emplace_back(used, label);
    }
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first.ticks > y.first.ticks; });
    printf("panel threads by processor ticks (%ld per second): ticks, share, system ticks, minor faults\n",
           sysconf(_SC_CLK_TCK));
    for (const auto& [u, name] : rows)
        printf("  %6ld  %5.1f%%  %6ld  %8ld  %s\n", u.ticks, 100.0 * per(u.ticks, total), u.system, u.minflt,
               name.c_str());
}

int cpu(const Options& o) {
    TempDir clip_dir;
    std::string clip = clip_dir.file("clip.mkv");
    if (!make_clip(clip, 10)) {
        fprintf(stderr, "no clip\n");
        return 1;
    }
    // --env comes after: it may name another source.
    Options with_clip = o;
    with_clip.env = {"ORVIK_VIDEO_SOURCE=file:" + clip, "ORVIK_VIDEO_SENSOR=1280x720"};
    with_clip.env.insert(with_clip.env.end(), o.env.begin(), o.env.end());
    Usage panel;
    long panel_anon = 0, panel_idle_anon = 0;
    int panel_packets = 0, panel_frames = 0;
    {
        Rig rig(with_clip);
        if (!rig.up()) return 1;
        panel_idle_anon = status_kb(rig.pid(), "RssAnon:");
        auto idle = thread_usage(rig.pid());
        std::unique_ptr<Process> sipp;
        if (!rig.dial(kH264, 1, sipp, true)) {
            fprintf(stderr, "the call was not answered:\n%s\n", rig.unit().output().c_str());
            return 1;
        }
        // Past the encoders' start-up.
        std::this_thread::sleep_for(1s);
        auto before = thread_usage(rig.pid());
        Usage start = process_usage(rig.pid());
        int p0 = rig.sink().packets(), f0 = rig.sink().frames();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.cpu_seconds);
        while (std::chrono::steady_clock::now() < end) {
            panel_anon = std::max(panel_anon, status_kb(rig.pid(), "RssAnon:"));
            std::this_thread::sleep_for(100ms);
        }
        auto after = thread_usage(rig.pid());
        panel = process_usage(rig.pid()) - start;
        panel_packets = rig.sink().packets() - p0;
        panel_frames = rig.sink().frames() - f0;
        print_threads(idle, before, after, panel.ticks);
        rig.hang_up(sipp);
    }
    Usage ff;
    long ff_anon = 0;
    {
        // The same clip through libx264 at the panel's rate and key-frame interval, as RTP.
        Process ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                        clip, "-an", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                        "baseline", "-threads", "1", "-g", "50", "-b:v", std::to_string(kRate720pKbps) + "k",
                        "-maxrate", std::to_string(kRate720pKbps) + "k", "-bufsize",
                        std::to_string(kRate720pKbps) + "k", "-f", "rtp", "rtp://127.0.0.1:7990"},
                       clip_dir.file("ffmpeg.out"));
        std::this_thread::sleep_for(1s);
        Usage start = process_usage(ffmpeg.pid());
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.cpu_seconds);
        while (std::chrono::steady_clock::now() < end) {
            ff_anon = std::max(ff_anon, status_kb(ffmpeg.pid(), "RssAnon:"));
            std::this_thread::sleep_for(100ms);
        }
        ff = process_usage(ffmpeg.pid()) - start;
    }
    printf("panel H.264 720p call over %d s: %ld ticks (%ld system), %ld minor faults (%.1f per frame of %d), "
           "%d RTP video packets, RssAnon %ld kB (idle %ld kB)\n",
           o.cpu_seconds, panel.ticks, panel.system, panel.minflt, per(panel.minflt, panel_frames), panel_frames,
           panel_packets, panel_anon, panel_idle_anon);
    printf("ffmpeg libx264 720p to RTP over %d s: %ld ticks (%ld system), %ld minor faults, RssAnon %ld kB\n",
           o.cpu_seconds, ff.ticks, ff.system, ff.minflt, ff_anon);
    if (ff.ticks > 0 && ff_anon > 0)
        printf("ratios to ffmpeg: processor time x%.2f, system time x%.2f, RssAnon x%.2f\n", per(panel.ticks, ff.ticks),
               per(panel.system, ff.system), per(panel_anon, ff_anon));
    return 0;
}

// A scanner's flood of INVITEs at a unit in do-not-disturb; its RssAnon before, right after
// and once it has been idle for a while.
int flood(const Options& o) {
    Options dnd = o;
    dnd.ui_script = "/ui/dnd 200 body=<params><dnd>1</dnd></params>\n";
    Rig rig(dnd);
    if (!rig.up()) return 1;
    long before = status_kb(rig.pid(), "RssAnon:");
    TempDir dir;
    Process uac({"ip", "netns", "exec", rig.lan().peer_ns, "sipp", "10.81.0.2:5060", "-sf",
                 orvik::test::source_path("tests/sip/scenarios/uac_flood_dnd.xml"), "-i", "10.81.0.3", "-p", "5391",
                 "-m", std::to_string(o.flood), "-r", "100", "-l", "5000", "-timeout", "120s", "-nostdin"},
                dir.file("flood.out"));
    long peak = 0;
    orvik::test::wait_until(
        [&] {
            peak = std::max(peak, status_kb(rig.pid(), "RssAnon:"));
            return !uac.running();
        },
        180000ms);
    long after = status_kb(rig.pid(), "RssAnon:");
    printf("flood of %d INVITEs at 100/s (SIPp status %d): RssAnon before %ld kB, peak %ld kB, right after %ld kB\n",
           o.flood, uac.wait(1000ms), before, peak, after);
    // Past the transactions' own timers (32 s) and a few of the watchdog's 5 s checks.
    for (int s = 5; s <= 45; s += 5) {
        std::this_thread::sleep_for(5s);
        printf("  idle %2d s: RssAnon %ld kB\n", s, status_kb(rig.pid(), "RssAnon:"));
    }
    if (o.hold_seconds > 0) {
        printf("holding the idle unit (pid %d) for %d s\n", int(rig.pid()), o.hold_seconds);
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(o.hold_seconds));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--calls" && more)
            o.calls = atoi(argv[++i]);
        else if (a == "--seconds" && more)
            o.seconds = atoi(argv[++i]);
        else if (a == "--codecs" && more)
            o.codecs = argv[++i];
        else if (a == "--bound-mb" && more)
            o.bound_mb = atof(argv[++i]);
        else if (a == "--env" && more)
            o.env.push_back(argv[++i]);
        else if (a == "--detect")
            o.detect = true;
        else if (a == "--cpu" && more)
            o.cpu_seconds = atoi(argv[++i]);
        else if (a == "--flood" && more)
            o.flood = atoi(argv[++i]);
        else if (a == "--hold" && more)
            o.hold_seconds = atoi(argv[++i]);
        else {
            fprintf(stderr,
                    "usage: %s [--calls N] [--seconds S] [--codecs alt|h264|h265] [--bound-mb M] "
                    "[--env NAME=VALUE]... [--detect] [--cpu SECONDS] [--hold SECONDS] [--flood INVITES]\n",
                    argv[0]);
            return 64;
        }
    }
    if (o.calls < 1 || o.seconds < 1) return 64;
    if (!orvik::test::enter_private_network()) {
        fprintf(stderr, "needs root (network namespaces)\n");
        return 1;
    }
    if (o.flood > 0) return flood(o);
    return o.cpu_seconds > 0 ? cpu(o) : soak(o);
}
