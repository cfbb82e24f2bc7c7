/*
 * Tests SysConfig, which keeps SysConfigValues behind snapshots. load reads sys.xml from file_path
 * and falls back to defaults for missing or unreadable input, while update edits the values
 * directly. Two tables, kIntDefaults and kTextDefaults, tie each key under /sys to its field and
 * its default. One loop uses them to check the defaults, another to check that each key is read
 * from its own path. Later tests reload on one thread while another reads snapshots, to show that
 * readers see only whole configurations and that a held snapshot keeps its values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/xml_doc.h"
#include "base/SysConfig.h"
#include "tests/harness/TestSupport.h"

using orvik::test::TempDir;
using orvik::test::write_file;

namespace {

// Loads a record from the given sys.xml text ("" for no file at all).
void set_path(SysConfig& cfg, const std::string& path) {
    // file_path is a fixed char array: snprintf cuts an overlong path to fit and always ends it
    // with a terminator.
    cfg.update([&](SysConfigValues& v) { snprintf(v.file_path, sizeof(v.file_path), "%s", path.c_str()); });
}

// dir is declared first so the directory exists before config and outlives it. The file is written
// only when xml is non-empty, and cfg is the snapshot taken right after the one load.
struct Loaded {
    TempDir dir;
    SysConfig config;
    SysConfig::Snapshot cfg;
    explicit Loaded(const std::string& xml, int first = 1) {
        std::string path = dir.file("sys.xml");
        if (!xml.empty()) write_file(path, xml);
        set_path(config, path);
        config.load(first);
        cfg = config.snapshot();
    }
};

// Pairs a key below /sys with a pointer to the int field it fills and with that field's default.
struct IntDefault {
    const char* key;
    int SysConfigValues::*field;
    int value;
};

// video/format appears twice, once for video_format and once for video_format2, since both are
// read from that one key.
const IntDefault kIntDefaults[] = {
    {"talk/building", &SysConfigValues::talk_building, 1}, {"talk/unit", &SysConfigValues::talk_unit, 1},
    {"talk/floor", &SysConfigValues::talk_floor, 11}, {"talk/family", &SysConfigValues::talk_family, 11},
    {"talk/dcode", &SysConfigValues::talk_dcode, 0}, {"talk/cms_enable", &SysConfigValues::talk_cms_enable, 0},
    {"talk/timeout", &SysConfigValues::talk_timeout, 300}, {"talk/orvik_display", &SysConfigValues::talk_orvik_display, 1},
    {"talk/ring_code", &SysConfigValues::talk_ring_code, 180}, {"talk/net", &SysConfigValues::talk_net, 1},
    {"talk/rtsp_light", &SysConfigValues::talk_rtsp_light, 0}, {"talk/avpf", &SysConfigValues::talk_avpf, 1},
    {"sip/enable", &SysConfigValues::sip_enable, 0}, {"sip/host2id", &SysConfigValues::sip_host2id, 1},
    {"sip/transport", &SysConfigValues::sip_transport, 0}, {"sip/expires", &SysConfigValues::sip_expires, 3600},
    {"sip/dns_srv", &SysConfigValues::sip_dns_srv, 0}, {"stun/port", &SysConfigValues::stun_port, 5060},
    {"panel/mode", &SysConfigValues::panel_mode, 0}, {"panel/index", &SysConfigValues::panel_index, 1},
    {"volume/talk", &SysConfigValues::volume_talk, 0}, {"volume/music", &SysConfigValues::volume_music, 1},
    {"payload/h264", &SysConfigValues::payload_h264, 102}, {"payload/h265", &SysConfigValues::payload_h265, 98},
    {"video/format", &SysConfigValues::video_format, 2}, {"video/format", &SysConfigValues::video_format2, 2},
    {"feed/max", &SysConfigValues::feed_max, 0}, {"motion/enable", &SysConfigValues::motion_enable, 0},
    {"motion/start/x", &SysConfigValues::motion_start_x, 0}, {"motion/start/y", &SysConfigValues::motion_start_y, 0},
    {"motion/end/x", &SysConfigValues::motion_end_x, 1920}, {"motion/end/y", &SysConfigValues::motion_end_y, 1080},
    {"motion/timeout", &SysConfigValues::motion_timeout, 60}, {"motion/sensitivity", &SysConfigValues::motion_sensitivity, 0},
    {"qrcode/enable", &SysConfigValues::qrcode_enable, 0}, {"rtsp/code", &SysConfigValues::rtsp_code, 264},
    {"rtp_port/video", &SysConfigValues::rtp_port_video, 6200}, {"rtp_port/audio", &SysConfigValues::rtp_port_audio, 6000},
    {"special/no_telephone", &SysConfigValues::special_no_telephone, 0},
};

// The text fields are arrays of different sizes, so each is reached through an accessor rather
// than a member pointer. size is the array's size, and it decides how much of a text fits.
struct TextDefault {
    const char* key;
    const char* (*field)(const SysConfigValues&);
    size_t size;
    const char* value;
};

// A lambda that captures nothing converts to the function pointer TextDefault needs. sizeof on the
// member gives its capacity, the terminator included.
#define TEXT_FIELD(key, member, def) \
    {key, [](const SysConfigValues& c) -> const char* { return c.member; }, sizeof(SysConfigValues::member), def}

const TextDefault kTextDefaults[] = {
    TEXT_FIELD("talk/sync", talk_sync, "790358"),
    TEXT_FIELD("talk/server", talk_server, "192.168.68.1"),
    TEXT_FIELD("talk/passwd", talk_passwd, "790358"),
    TEXT_FIELD("talk/name", talk_name, ""),
    TEXT_FIELD("sip/proxy", sip_proxy, "sip:192.168.68.1"),
    TEXT_FIELD("sip/realm", sip_realm, "192.168.68.1"),
    TEXT_FIELD("sip/user", sip_user, "100"),
    TEXT_FIELD("sip/passwd", sip_passwd, "790358"),
    TEXT_FIELD("sip/userid", sip_userid, ""),
    TEXT_FIELD("sip/multicast", sip_multicast, "224.0.2.1:50001"),
    TEXT_FIELD("sip/outbound", sip_outbound, ""),
    TEXT_FIELD("stun/ip", stun_ip, "192.168.68.1"),
};

}  // namespace

TEST(SysConfig, ConstructorHoldsZerosNotDefaults) {
    SysConfig config;
    // A fresh SysConfig holds zeros except panel_index at 1 and the default file path; the other
    // defaults appear only after load.
    SysConfig::Snapshot cfg = config.snapshot();
    EXPECT_EQ(cfg->rtp_port_audio, 0);
    EXPECT_EQ(cfg->talk_timeout, 0);
    EXPECT_EQ(cfg->panel_index, 1);
    EXPECT_STREQ(cfg->talk_server, "");
    EXPECT_STREQ(cfg->file_path, "/orvik/cfg/sys.xml");
}

TEST(SysConfig, EveryKeyTakesItsDefaultWithoutFileOrWithBrokenFile) {
    // Cases: no file, truncated XML, text that is not XML, and a root other than sys. The last
    // shows that keys are read only under the sys root.
    for (const char* xml : {"", "<sys><talk>", "not xml at all", "<other><talk><unit>7</unit></talk></other>"}) {
        SCOPED_TRACE(xml);
        Loaded l(xml);
        for (const IntDefault& d : kIntDefaults) EXPECT_EQ(l.cfg.get()->*d.field, d.value) << d.key;
        for (const TextDefault& d : kTextDefaults) EXPECT_STREQ(d.field(*l.cfg), d.value) << d.key;
        for (const std::string& url : l.cfg->feed_url) EXPECT_EQ(url, "");
    }
}

TEST(SysConfig, EveryKeyIsReadFromItsPath) {
    // Every key gets a value unlike its default: its row number + 1000, or "v-<name>".
    xml_doc doc;
    // Row i gets 1000 + i, so each expected value points back to its row. Because video/format is
    // written twice, the key keeps the value from the later row.
    for (size_t i = 0; i < sizeof(kIntDefaults) / sizeof(kIntDefaults[0]); ++i)
        doc.set_int(("/sys/" + std::string(kIntDefaults[i].key)).c_str(), 1000 + (int)i);
    for (const TextDefault& d : kTextDefaults) {
        std::string key = d.key;
        doc.set_text(("/sys/" + key).c_str(), ("v-" + key.substr(key.find('/') + 1)).c_str());
    }
    Loaded l(doc.text());
    for (size_t i = 0; i < sizeof(kIntDefaults) / sizeof(kIntDefaults[0]); ++i) {
        const IntDefault& d = kIntDefaults[i];
        int expect = 1000 + (int)i;
        // Both video formats come from the one key, written last by the second row.
        if (d.field == &SysConfigValues::video_format) expect += 1;
        EXPECT_EQ(l.cfg.get()->*d.field, expect) << d.key;
    }
    for (const TextDefault& d : kTextDefaults) {
        std::string key = d.key;
        std::string want = "v-" + key.substr(key.find('/') + 1);
        // The expected text is cut to size - 1 characters, the room left beside the terminator.
        want.resize(std::min(want.size(), d.size - 1));
        EXPECT_EQ(d.field(*l.cfg), want) << d.key;
    }
}

TEST(SysConfig, OverlongTextsAreCutToTheirFields) {
    std::string long_text(300, 'x');
    std::string xml = "<sys><talk><sync>" + long_text + "</sync><server>" + long_text + "</server><name>" +
                      long_text + "</name></talk><sip><proxy>" + long_text + "</proxy><user>" + long_text +
                      "</user></sip><stun><ip>" + long_text + "</ip></stun></sys>";
    Loaded l(xml);
    // Each cut is the field's size minus one: 15 characters for talk_sync means a 16-byte array,
    // and 127 for talk_name a 128-byte one.
    EXPECT_EQ(std::string(l.cfg->talk_sync), long_text.substr(0, 15));
    EXPECT_EQ(std::string(l.cfg->talk_server), long_text.substr(0, 31));
    EXPECT_EQ(std::string(l.cfg->talk_name), long_text.substr(0, 127));
    EXPECT_EQ(std::string(l.cfg->sip_proxy), long_text.substr(0, 63));
    EXPECT_EQ(std::string(l.cfg->sip_user), long_text.substr(0, 31));
    EXPECT_EQ(std::string(l.cfg->stun_ip), long_text.substr(0, 19));
    // The neighbours of the cut fields are untouched.
    EXPECT_STREQ(l.cfg->talk_passwd, "790358");
    EXPECT_STREQ(l.cfg->sip_realm, "192.168.68.1");
    EXPECT_EQ(l.cfg->talk_cms_enable, 0);
    EXPECT_EQ(l.cfg->stun_port, 5060);
}

TEST(SysConfig, IntegerWithoutLeadingDigitsReadsZeroNotDefault) {
    Loaded l("<sys><talk><timeout>abc</timeout><floor>12th</floor><unit></unit></talk></sys>");
    // abc has no leading digits, so 0 replaces the default of 300, while 12th reads as 12.
    EXPECT_EQ(l.cfg->talk_timeout, 0);
    EXPECT_EQ(l.cfg->talk_floor, 12);
    EXPECT_EQ(l.cfg->talk_unit, 1);  // empty element: no value, so the default
}

TEST(SysConfig, FeedUrlsFollowTheCount) {
    const std::string urls = "<url0>a</url0><url1>b</url1><url2>c</url2><url3>d</url3>";
    struct Case {
        const char* max;
        const char* expect[4];
    } cases[] = {
        {"0", {"old0", "old1", "old2", "old3"}},
        {"2", {"a", "b", "old2", "old3"}},
        {"4", {"a", "b", "c", "d"}},
        {"9", {"a", "b", "c", "d"}},
        {"-1", {"old0", "old1", "old2", "old3"}},
    };
    // feed/max sets how many url elements are read. 2 replaces the first two, values above four
    // stop at four, and 0 or a negative value leaves every old value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        TempDir dir;
        SysConfig cfg;
        set_path(cfg, dir.file("sys.xml"));
        // The old values are set through update before load, so any url that is not read still
        // shows as old followed by its index.
        cfg.update([](SysConfigValues& v) {
            for (int i = 0; i < 4; ++i) v.feed_url[i] = "old" + std::to_string(i);
        });
        write_file(dir.file("sys.xml"), std::string("<sys><feed><max>") + c.max + "</max>" + urls + "</feed></sys>");
        cfg.load(0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(cfg.snapshot()->feed_url[i], c.expect[i]) << i;
    }
}

TEST(SysConfig, ReloadReplacesValuesAndKeepsBothVideoFormatsEqual) {
    TempDir dir;
    SysConfig cfg;
    set_path(cfg, dir.file("sys.xml"));
    write_file(dir.file("sys.xml"), "<sys><video><format>3</format></video><talk><server>10.0.0.1</server></talk></sys>");
    cfg.load(1);
    // first is held across the reload, and its record must stay as it was.
    const SysConfig::Snapshot first = cfg.snapshot();
    EXPECT_EQ(first->video_format, 3);
    EXPECT_EQ(first->video_format2, 3);
    write_file(dir.file("sys.xml"), "<sys><video><format>1</format></video></sys>");
    cfg.load(0);
    const SysConfig::Snapshot second = cfg.snapshot();
    EXPECT_EQ(second->video_format, 1);
    EXPECT_EQ(second->video_format2, 1);
    // A reload resets keys absent from the new file to their defaults rather than keeping earlier
    // values; only the first file set talk_server.
    EXPECT_STREQ(second->talk_server, "192.168.68.1");
    // A snapshot taken before the reload still holds the configuration it was taken from.
    EXPECT_EQ(first->video_format, 3);
    EXPECT_STREQ(first->talk_server, "10.0.0.1");
}

TEST(SysConfig, VersionFromBuildDate) {
    struct Case {
        const char* date;
        const char* version;
    } cases[] = {
        {"Dec  3 2025", "1.6.0 20251203"}, {"Mar 14 2026", "1.6.0 20260314"}, {"jan 31 2024", "1.6.0 20240131"},
        {"Sep 01 2030", "1.6.0 20300901"}, {"Foo  3 2025", "1.6.0 err"},      {"", "1.6.0 err"},
        {"December 3 2025", "1.6.0 err"},
    };
    for (const Case& c : cases) {
        char out[128];
        // format_version turns a date in the __DATE__ layout into "1.6.0 YYYYMMDD", so "Dec  3
        // 2025" gives 20251203. Month names match without regard to case, a single-digit day may
        // be padded with a space or a zero, and an unknown or full month name gives "err".
        SysConfig::format_version(c.date, out, sizeof(out));
        EXPECT_STREQ(out, c.version) << c.date;
    }
    // The product's date is the day its own file was compiled, which may be a day before or
    // after this test's (a build across midnight, or an incremental one): judge the form and
    // keep the date within a day of ours.
    char ours[128];
    SysConfig::format_version(__DATE__, ours, sizeof(ours));
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The count must be 3: a fourth conversion would mean characters follow the date.
    ASSERT_EQ(sscanf(SysConfig::version(), "1.6.0 %4d%2d%2d%c", &y, &m, &d, &tail), 3) << SysConfig::version();
    std::tm built{};
    built.tm_year = y - 1900;
    built.tm_mon = m - 1;
    built.tm_mday = d;
    // The time is set to noon to keep the day away from midnight. A date that does not exist would
    // be normalised by timegm and move tm_mon, which the check below detects.
    built.tm_hour = 12;
    int oy = 0, om = 0, od = 0;
    ASSERT_EQ(sscanf(ours, "1.6.0 %4d%2d%2d", &oy, &om, &od), 3);
    std::tm test{};
    test.tm_year = oy - 1900;
    test.tm_mon = om - 1;
    test.tm_mday = od;
    test.tm_hour = 12;
    const std::time_t a = timegm(&built), b = timegm(&test);
    EXPECT_EQ(built.tm_mon, m - 1) << "not a calendar date: " << SysConfig::version();
    // At most 24 hours between the two dates, which allows for a build across midnight.
    EXPECT_LE(std::llabs(static_cast<long long>(a - b)), 24LL * 3600) << SysConfig::version() << " vs " << ours;
}

// --- reloads while other threads read ---------------------------------------------------------

namespace {

// Two configurations that differ in every field the check reads, texts of different lengths.
struct Variant {
    std::string server, passwd, name, proxy;
    int building, audio_port;

    // Builds a sys.xml holding this variant's talk, sip and rtp_port values.
    std::string xml() const {
        return "<sys><talk><server>" + server + "</server><passwd>" + passwd + "</passwd><name>" + name +
               "</name><building>" + std::to_string(building) + "</building></talk><sip><proxy>" + proxy +
               "</proxy></sip><rtp_port><audio>" + std::to_string(audio_port) + "</audio></rtp_port></sys>";
    }
    // True only when all six fields equal this variant, so a mix of the two variants matches
    // neither.
    bool matches(const SysConfigValues& v) const {
        return server == v.talk_server && passwd == v.talk_passwd && name == v.talk_name && proxy == v.sip_proxy &&
               building == v.talk_building && audio_port == v.rtp_port_audio;
    }
};

// The two variants' texts differ in length, and the second name fills all 127 characters. A reader
// that caught a record halfway through a copy would mix the two and match neither.
const Variant kVariants[2] = {
    {"10.0.0.1", "a", std::string(20, 'a'), "sip:10.0.0.1", 1, 6000},
    {"server-b.example.internal.lan", "secret-of-b-27-characters..", std::string(127, 'b'),
     "sip:proxy-b.example.internal.lan:5062", 2, 7000},
};

// Reloads the two variants in turn, the file changed before each reload.
class Reloader {
public:
    // The thread starts in the member initialiser. done_ is declared before thread_, so it is
    // built before the thread can store to it.
    Reloader(SysConfig& cfg, const std::string& path, int reloads)
        : thread_([this, &cfg, path, reloads] {
              for (int i = 0; i < reloads; ++i) {
                  write_file(path, kVariants[i % 2].xml());
                  cfg.load(0);
                  // done_ counts finished reloads, and the reader loops until it reaches the
                  // total.
                  done_.store(i + 1);
              }
          }) {}
    // Joining in the destructor ties the thread's lifetime to the scope that owns the Reloader.
    ~Reloader() { thread_.join(); }
    int done() const { return done_.load(); }

private:
    std::atomic<int> done_{0};
    std::thread thread_;
};

}  // namespace

TEST(SysConfig, ReaderSeesOnlyWholeConfigurationsWhileReloadsRun) {
    constexpr int kReloads = 2000;
    TempDir dir;
    SysConfig cfg;
    set_path(cfg, dir.file("sys.xml"));
    write_file(dir.file("sys.xml"), kVariants[0].xml());
    cfg.load(1);

    long seen[2] = {0, 0}, torn = 0;
    std::string first_torn;
    {
        Reloader reloader(cfg, dir.file("sys.xml"), kReloads);
        // Snapshots are taken as fast as possible until the reloader finishes, and each must match
        // one variant exactly.
        while (reloader.done() < kReloads) {
            const SysConfig::Snapshot v = cfg.snapshot();
            if (kVariants[0].matches(*v)) {
                ++seen[0];
            } else if (kVariants[1].matches(*v)) {
                ++seen[1];
            } else if (torn++ == 0) {
                first_torn = std::string(v->talk_server) + " / " + v->talk_passwd + " / " + v->sip_proxy + " / " +
                             std::to_string(v->talk_building) + " / " + std::to_string(v->rtp_port_audio);
            }
        }
    }
    EXPECT_EQ(0, torn) << "first mixed configuration: " << first_torn;
    // The reader ran through the reloads, not only before or after them.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    // The last of 2000 reloads has index 1999, which is odd, so variant 1 is the one left loaded.
    EXPECT_TRUE(kVariants[1].matches(*cfg.snapshot()));
}

TEST(SysConfig, TextsOfAHeldSnapshotOutliveLaterReloads) {
    TempDir dir;
    SysConfig cfg;
    set_path(cfg, dir.file("sys.xml"));
    write_file(dir.file("sys.xml"), kVariants[1].xml());
    cfg.load(1);

    const SysConfig::Snapshot held = cfg.snapshot();
    // Raw pointers into the held record. They must stay valid and unchanged through the 50 reloads
    // that follow.
    const char* server = held->talk_server;
    const char* name = held->talk_name;
    { Reloader reloader(cfg, dir.file("sys.xml"), 50); }
    // Published records were replaced 50 times; the held one and its texts are as they were.
    EXPECT_EQ(kVariants[1].server, server);
    EXPECT_EQ(kVariants[1].name, name);
    EXPECT_TRUE(kVariants[1].matches(*held));
    EXPECT_TRUE(kVariants[1].matches(*cfg.snapshot()));  // 50 reloads end on variant 1
}

TEST(SysConfig, UpdatesFromSeveralThreadsAreNotLost) {
    SysConfig cfg;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            // Four threads each increment talk_timeout 500 times through update. The total of
            // 2000, counted from the constructor's 0, holds only if no increment is lost.
            for (int i = 0; i < kEach; ++i) cfg.update([](SysConfigValues& v) { ++v.talk_timeout; });
        });
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(kThreads * kEach, cfg.snapshot()->talk_timeout);
}
