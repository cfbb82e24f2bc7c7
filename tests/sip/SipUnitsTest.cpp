// Whole units (voipd with the fake user interface, each in its own sandbox) driven through
// "/talk": the call routes one by one, the extra targets of a call against SIPp, and calls
// between two units on one virtual LAN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/harness/PortProbe.h"
#include "tests/harness/SippPeers.h"
#include "tests/harness/Unit.h"
#include "tests/harness/UnitPeerLanTest.h"
#include "tools/sandbox_unit.h"

using namespace std::chrono_literals;
using orvik::test::Unit;
using orvik::test::UnitConfig;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> paths(const Unit& u) {
    std::vector<std::string> out;
    for (const auto& r : u.ui_requests()) out.push_back(r.path);
    return out;
}

// One unit for the whole table: every row leaves it idle.
class TalkRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unit_ = new Unit;
        ASSERT_TRUE(unit_->start()) << unit_->output();
    }
    static void TearDownTestSuite() {
        delete unit_;
        unit_ = nullptr;
    }
    static Unit* unit_;
};
Unit* TalkRoutes::unit_ = nullptr;

struct RouteCase {
    const char* path;
    const char* body;
    int code;
    const char* reply_has;  // "" nothing to look for
    const char* output_has;
};

TEST_F(TalkRoutes, AnswerAndActWithoutACall) {
    ASSERT_TRUE(unit_->running());
    const RouteCase cases[] = {
        // The receive thread registered under its name, once (the unit has had "/talk/run" from nobody else).
        {"/talk/run", "", 200, "", " - orvik_msg_thread - "},
        {"/talk/active", "", 200, "<data>0</data>", ""},
        {"/talk/audio/active", "", 200, "<data>0</data>", ""},
        {"/talk/version", "", 200, "<version>1.6.0 ", ""},
        // Conditions that do not hold: answered 200, nothing happens.
        {"/talk/start", "<params><ex>1</ex></params>", 200, "", ""},
        {"/talk/stop", "", 200, "", ""},
        {"/talk/reject", "<params><code>603</code></params>", 200, "", ""},
        {"/talk/send_dtmf", "<params><dtmf>12</dtmf></params>", 200, "", ""},
        {"/talk/sip/call", "<params><type>0</type></params>", 200, "", ""},
        {"/talk/handset", "<params><mode>1</mode></params>", 200, "", ""},
        {"/talk/volume", "", 200, "", ""},
        {"/talk/mute", "<params><mode>1</mode><enable>1</enable></params>", 200, "", ""},
        {"/talk/audio/ext/stop", "", 200, "", ""},
        {"/talk/setid", "", 200, "", ""},
        // Only the value given changes; the others keep theirs.
        {"/talk/audio/test", "<params><ao_vol>33</ao_vol></params>", 200, "",
         "orvik_audio_test ai_vol = 60, ai_gain=22\norvik_audio_test ao_vol = 33, ao_gain=21\n"},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.path);
        orvik::test::OmsgReply reply = unit_->send(c.path, c.body);
        EXPECT_EQ(c.code, reply.code);
        if (*c.reply_has) { EXPECT_TRUE(has(reply.body, c.reply_has)) << reply.body; }
        if (*c.output_has) {
            EXPECT_TRUE(orvik::test::wait_until([&] { return has(unit_->output(), c.output_has); }, 2000ms))
                << unit_->output();
        }
    }
    std::this_thread::sleep_for(300ms);
    for (const std::string& p : paths(*unit_))
        EXPECT_FALSE(p.rfind("/ui/talk", 0) == 0 || p.rfind("/ui/sip", 0) == 0) << "a call notice without a call: " << p;
    EXPECT_TRUE(has(unit_->send("/talk/active").body, "<data>0</data>"));
    EXPECT_TRUE(unit_->running());
}

// The extra targets that "/talk/sip/call" names ring beside its target, in slot order; they
// belong to that call only, so the next call that names none rings its target alone. One SIPp
// callee answers for every target, so what it received is what the unit rang, in order.
class ExtraTargets : public orvik::test::UnitPeerLanTest<> {
protected:
    ExtraTargets() : UnitPeerLanTest("orvik-xtr", "10.81.0") {}

    // The INVITEs the callee received whose X-User-Header names `call`: their request lines.
    std::vector<std::string> invites(const std::string& call) const {
        std::vector<std::string> out;
        for (const std::string& m : callee_.received(0, "INVITE "))
            if (has(m, "X-User-Header: " + call + "\r")) out.push_back(m.substr(0, m.find('\r')));
        return out;
    }
    size_t cancels() const { return callee_.received(0, "CANCEL ").size(); }
    // Ends the ringing call; once the callee has its CANCELs, it has everything sent before.
    void stop_call(size_t cancels_expected) {
        ASSERT_EQ(200, unit_->send("/talk/stop").code);
        ASSERT_TRUE(orvik::test::wait_until([&] { return cancels() >= cancels_expected; }, 10000ms))
            << callee_.log(0);
    }

    orvik::test::SippPeers callee_{dir_};
};

TEST_F(ExtraTargets, RingBesideTheTargetForOneCallOnly) {
    UnitConfig cfg;
    cfg.netns = lan_.unit_ns;
    unit_ = std::make_unique<Unit>(cfg);
    ASSERT_TRUE(unit_->start()) << unit_->output();
    ASSERT_TRUE(orvik::test::wait_until([&] { return unit_->sip_loop_runs(); }, 10000ms))
        << unit_->output();
    orvik::test::Process& sipp = callee_.start(
        {"sipp", "-sf", orvik::test::source_path("tests/sip/scenarios/uas_ring_cancel.xml"), "-i", "10.81.0.3", "-p",
         "5062", "-nostdin"},
        {"ip", "netns", "exec", lan_.peer_ns});
    ASSERT_TRUE(orvik::test::wait_until([&] { return orvik::test::udp_bound(sipp.pid(), 5062); }, 5000ms));

    // The first and the last slot, with the target between them in the request.
    ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><eUrl9>sip:109@10.81.0.3:5062</eUrl9>"
                                                 "<url>sip:100@10.81.0.3:5062</url><user_header>first</user_header>"
                                                 "<eUrl0>sip:101@10.81.0.3:5062</eUrl0></params>")
                       .code);
    ASSERT_TRUE(orvik::test::wait_until([&] { return invites("first").size() >= 3; }, 10000ms))
        << callee_.log(0);
    // Every fork rings before the call ends, so each one is cancelled.
    ASSERT_GE(unit_->wait_for_ui("/ui/sip/ringing", 5000ms, 3).size(), 3u) << unit_->output();
    stop_call(3);
    EXPECT_EQ((std::vector<std::string>{"INVITE sip:100@10.81.0.3:5062 SIP/2.0",
                                        "INVITE sip:101@10.81.0.3:5062 SIP/2.0",
                                        "INVITE sip:109@10.81.0.3:5062 SIP/2.0"}),
              invites("first"));

    ASSERT_EQ(200, unit_->send("/talk/sip/call", "<params><url>sip:100@10.81.0.3:5062</url>"
                                                 "<user_header>second</user_header></params>")
                       .code);
    ASSERT_TRUE(orvik::test::wait_until([&] { return !invites("second").empty(); }, 10000ms))
        << callee_.log(0);
    ASSERT_GE(unit_->wait_for_ui("/ui/sip/ringing", 5000ms, 4).size(), 4u) << unit_->output();
    stop_call(4);
    EXPECT_EQ(std::vector<std::string>{"INVITE sip:100@10.81.0.3:5062 SIP/2.0"}, invites("second"));
    EXPECT_EQ(3u, invites("first").size());
    EXPECT_TRUE(unit_->running());
}

// Strength of one frequency in 8 kHz 16-bit PCM (Goertzel), over the second half of the file
// so that the start of the call does not count.
double tone_power(const std::string& wav, double hz) {
    if (wav.size() < 44 + 3200) return 0;
    size_t n = (wav.size() - 44) / 2;
    const int16_t* pcm = reinterpret_cast<const int16_t*>(wav.data() + 44);
    double k = 2 * std::cos(2 * M_PI * hz / 8000), s1 = 0, s2 = 0;
    for (size_t i = n / 2; i < n; ++i) {
        double s0 = pcm[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(n / 2);
}

// Two units on one LAN; A calls B by address. Each microphone hears its own tone.
class TwoUnits : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tag = std::to_string(getpid());
        hub_ = "orvik-siphub-" + tag;
        a_ns_ = "orvik-sipa-" + tag;
        b_ns_ = "orvik-sipb-" + tag;
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, a_ns_, "10.77.0.2/24"));
        ASSERT_EQ(0, orvik::sandbox::lan_add(hub_, b_ns_, "10.77.0.3/24"));
        UnitConfig ca, cb;
        ca.netns = a_ns_;
        cb.netns = b_ns_;
        ca.env = a_env_;
        cb.env = b_env_;
        a_ = std::make_unique<Unit>(ca);
        b_ = std::make_unique<Unit>(cb);
        ASSERT_TRUE(a_->start()) << a_->output();
        ASSERT_TRUE(b_->start()) << b_->output();
        // "/talk" answers before the SIP stacks are up; the SIP loop runs once start-up is over.
        for (Unit* u : {a_.get(), b_.get()})
            ASSERT_TRUE(orvik::test::wait_until([u] { return u->sip_loop_runs(); }, 10000ms))
                << u->output();
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        orvik::sandbox::lan_del(hub_, {a_ns_, b_ns_});
    }
    void call_b() {
        ASSERT_EQ(200, a_->send("/talk/sip/call", "<params><url>sip:1011111@10.77.0.3</url></params>").code);
        auto start = b_->wait_for_ui("/ui/talk/start", 5000ms);
        ASSERT_EQ(1u, start.size()) << b_->output();
        EXPECT_TRUE(has(start[0], "<host>1011111</host>")) << start[0];
        EXPECT_TRUE(has(start[0], "<ip>10.77.0.2</ip>"));
        ASSERT_EQ(1u, a_->wait_for_ui("/ui/sip/ringing", 5000ms).size());
    }
    void answer_b() {
        ASSERT_EQ(200, b_->send("/talk/start").code);
        ASSERT_EQ(1u, a_->wait_for_ui("/ui/talk/play", 5000ms).size()) << a_->output();
        for (Unit* u : {a_.get(), b_.get()}) {
            ASSERT_TRUE(orvik::test::wait_until(
                [u] { return has(u->send("/talk/audio/active").body, "<data>1</data>"); }, 3000ms));
        }
    }
    std::vector<std::string> a_env_{"ORVIK_AUDIO_MIC=tone:1000:-10", "ORVIK_AUDIO_SPK=wav:/var/speaker.wav"};
    std::vector<std::string> b_env_{"ORVIK_AUDIO_MIC=tone:600:-10", "ORVIK_AUDIO_SPK=wav:/var/speaker.wav"};
    std::string hub_, a_ns_, b_ns_;
    std::unique_ptr<Unit> a_, b_;
};

// Strength of a tone in what a unit's speaker plays from now on: `settle` of playback is
// skipped (a change travels through the network and the jitter buffer), then `window` taken.
// The speaker file grows as it plays, 16 bytes a millisecond.
double tone_from_now(const Unit& u, double hz, std::chrono::milliseconds settle = 600ms,
                     std::chrono::milliseconds window = 1000ms) {
    const std::string file = u.var("speaker.wav");
    size_t mark = orvik::test::read_file(file).size() & ~size_t(1);
    size_t from = mark + size_t(settle.count()) * 16, to = from + size_t(window.count()) * 16;
    std::string wav;
    if (!orvik::test::wait_until([&] { return (wav = orvik::test::read_file(file)).size() >= to; }, 10000ms)) return -1;
    const int16_t* pcm = reinterpret_cast<const int16_t*>(wav.data() + from);
    size_t n = (to - from) / 2;
    double k = 2 * std::cos(2 * M_PI * hz / 8000), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s0 = pcm[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(n);
}

// A hears B's tone back through an echo path from its speaker to its microphone, so that
// whether A cancels its echo (handset mode off) shows at B's speaker.
class TwoUnitsWithEcho : public TwoUnits {
protected:
    TwoUnitsWithEcho() { a_env_.push_back("ORVIK_AUDIO_ECHO=40:-6"); }
};

// The audio routes act on the running call, each seen where a person would notice it: the
// speaker of the unit (volume), the far end's speaker (mute, handset), the call itself (setid).
TEST_F(TwoUnitsWithEcho, AudioRoutesChangeWhatTheUnitsHear) {
    call_b();
    answer_b();
    // Echo cancelling with its noise suppression wears a steady tone down over seconds:
    // both units start in handset mode, so the tones reach the far end as they are.
    const double echo_cancelled = tone_from_now(*b_, 600);  // B's own tone back from A, cancelled
    for (Unit* u : {a_.get(), b_.get()}) ASSERT_EQ(200, u->send("/talk/handset", "<params><mode>1</mode></params>").code);
    const double a_hears_b = tone_from_now(*a_, 600);   // B's tone on A's speaker
    const double b_hears_a = tone_from_now(*b_, 1000);  // A's tone on B's speaker
    ASSERT_GT(a_hears_b, 1e4);
    ASSERT_GT(b_hears_a, 1e4);

    struct Step {
        const char* what;
        const char* path;  // sent to A
        const char* body;
        char listener;  // whose speaker: 'a' or 'b'
        double hz;
        double reference;  // the power before any route was sent
        double low, high;  // the ratio now / reference must lie in [low, high]
    } steps[] = {
        // The attenuation shifts every decoded sample: 2 is a quarter, a sixteenth in power.
        {"volume 2", "/talk/volume", "<params><volume>2</volume></params>", 'a', 600, a_hears_b, 1 / 40.0, 1 / 6.0},
        {"volume absent", "/talk/volume", "", 'a', 600, a_hears_b, 0.5, 2},
        // Mute acts in mode 0 only.
        {"mute in mode 1", "/talk/mute", "<params><mode>1</mode><enable>1</enable></params>", 'b', 1000, b_hears_a,
         0.5, 2},
        {"mute in mode 0", "/talk/mute", "<params><mode>0</mode><enable>1</enable></params>", 'b', 1000, b_hears_a,
         0, 1e-3},
        {"unmute", "/talk/mute", "<params><mode>0</mode><enable>0</enable></params>", 'b', 1000, b_hears_a, 0.5, 2},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        ASSERT_EQ(200, a_->send(st.path, st.body).code);
        const Unit& listener = st.listener == 'a' ? *a_ : *b_;
        double ratio = tone_from_now(listener, st.hz) / st.reference;
        EXPECT_GE(ratio, st.low);
        EXPECT_LE(ratio, st.high);
    }

    // Handset mode bypasses A's echo canceller: B's own tone comes back from A, until
    // handset mode ends.
    const double echo_heard = tone_from_now(*b_, 600);
    EXPECT_GT(echo_heard, b_hears_a / 100);
    EXPECT_GT(echo_heard, 30 * echo_cancelled);
    ASSERT_EQ(200, a_->send("/talk/handset", "<params><mode>0</mode></params>").code);
    const double echo_again_cancelled = tone_from_now(*b_, 600, 1500ms);
    EXPECT_LT(echo_again_cancelled, echo_heard / 30);

    // A configuration file that limits the talk time changes nothing until "/talk/setid"
    // reloads it; then the call, answered seconds ago, ends.
    std::filesystem::create_directories(a_->orvik("cfg"));
    ASSERT_TRUE(orvik::test::write_file(a_->orvik("cfg/sys.xml"),
                                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<sys><talk><timeout>1</timeout></talk></sys>\n"));
    tone_from_now(*b_, 1000, 0ms, 1500ms);  // the call goes on meanwhile
    EXPECT_TRUE(a_->wait_for_ui("/ui/talk/stop", 10ms).empty());
    EXPECT_TRUE(has(a_->send("/talk/active").body, "<data>1</data>"));
    ASSERT_EQ(200, a_->send("/talk/setid").code);
    EXPECT_EQ(1u, a_->wait_for_ui("/ui/talk/stop", 5000ms).size()) << a_->output();
    EXPECT_EQ(1u, b_->wait_for_ui("/ui/talk/stop", 5000ms).size()) << b_->output();
    EXPECT_TRUE(has(a_->send("/talk/active").body, "<data>0</data>"));
}

TEST_F(TwoUnits, CallAnsweredThroughTalkStartAndEndedThroughTalkStop) {
    call_b();
    ASSERT_EQ(200, b_->send("/talk/start").code);
    auto play = a_->wait_for_ui("/ui/talk/play", 5000ms);
    ASSERT_EQ(1u, play.size()) << a_->output();
    EXPECT_TRUE(has(play[0], "<host>1011111</host>")) << play[0];
    EXPECT_TRUE(has(play[0], "<ip>10.77.0.3</ip>"));
    EXPECT_TRUE(has(a_->send("/talk/active").body, "<data>1</data>"));
    EXPECT_TRUE(has(b_->send("/talk/active").body, "<data>1</data>"));
    EXPECT_TRUE(orvik::test::wait_until([&] { return has(b_->send("/talk/audio/active").body, "<data>1</data>"); },
                                        3000ms));
    std::this_thread::sleep_for(2500ms);
    // Each speaker plays the far end's tone.
    std::string at_b = orvik::test::read_file(b_->var("speaker.wav"));
    std::string at_a = orvik::test::read_file(a_->var("speaker.wav"));
    EXPECT_GT(tone_power(at_b, 1000), 100 * tone_power(at_b, 600) + 1) << at_b.size() << " bytes at B";
    EXPECT_GT(tone_power(at_a, 600), 100 * tone_power(at_a, 1000) + 1) << at_a.size() << " bytes at A";

    // A second call while one exists is ignored.
    ASSERT_EQ(200, a_->send("/talk/sip/call", "<params><url>sip:1011111@10.77.0.3</url></params>").code);

    ASSERT_EQ(200, a_->send("/talk/stop").code);
    ASSERT_EQ(1u, a_->wait_for_ui("/ui/talk/stop", 5000ms).size());
    ASSERT_EQ(1u, b_->wait_for_ui("/ui/talk/stop", 5000ms).size()) << b_->output();
    EXPECT_TRUE(has(a_->send("/talk/active").body, "<data>0</data>"));
    EXPECT_TRUE(orvik::test::wait_until([&] { return has(b_->send("/talk/active").body, "<data>0</data>"); }, 3000ms));

    std::vector<std::string> want_a{"/ui/talk/host2id", "/ui/sip/result", "/ui/sip/ringing",
                                    "/ui/talk/host2id", "/ui/sip/result", "/ui/sip/ringing",
                                    "/ui/talk/play",    "/ui/talk/stop"};
    std::vector<std::string> want_b{"/ui/dnd", "/ui/talk/host2id", "/ui/talk/start", "/ui/sip/result",
                                    "/ui/talk/stop"};
    EXPECT_EQ(want_a, paths(*a_));
    EXPECT_EQ(want_b, paths(*b_));
    EXPECT_EQ(1u, b_->wait_for_ui("/ui/talk/start", 10ms).size()) << "no second INVITE reached B";
}

TEST_F(TwoUnits, RejectWithDeclineEndsTheCallerAndTellsTheCallee) {
    call_b();
    ASSERT_EQ(200, b_->send("/talk/reject", "<params><code>603</code></params>").code);
    auto results = a_->wait_for_ui("/ui/talk/stop", 5000ms);
    ASSERT_EQ(1u, results.size()) << a_->output();
    auto a_results = a_->wait_for_ui("/ui/sip/result", 10ms, 2);
    ASSERT_FALSE(a_results.empty());
    EXPECT_TRUE(has(a_results.back(), "<result>603</result>")) << a_results.back();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(b_->wait_for_ui("/ui/talk/stop", 10ms).empty()) << "a refusal sends no stop notice";
    EXPECT_TRUE(has(b_->send("/talk/active").body, "<data>0</data>"));
}

}  // namespace
