// Application messages of a whole unit against SIPp inside its sandbox: MESSAGE requests
// routed to the user interface and answered with the envelope, and the unit's own MESSAGEs
// whose answers come back to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "tests/harness/Unit.h"

using namespace std::chrono_literals;
using orvik::test::Unit;
using orvik::test::read_file;
using orvik::test::write_file;

namespace {

// Drives one sandboxed unit with SIPp scenarios written under the unit's root and run inside its
// namespace, then reads SIPp's message trace to check the unit's SIP answers and requests. The
// fixture starts the unit and waits for its SIP loop. Before each run, ui_script swaps the fake
// interface's canned replies, and sipp writes a fresh scenario and trace file, so messages() reads
// only the latest run. The interface's recordings pile up across cases in one test, so checks take
// a count before a run and read only what came after it through ui_since.
constexpr const char* kUnitIp = "192.168.68.90";  // the sandbox's eth0
// The default port of sipp(), so a URI built from it names the SIPp peer as it runs by default.
constexpr const char* kPeerPort = "5090";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bodies of the requests recorded for path since `skip` of them.
std::vector<std::string> ui_since(const Unit& u, const std::string& path, size_t skip) {
    std::vector<std::string> out;
    // seen counts every matching request, skipped ones included, so passing an earlier size() as
    // skip returns only the newer ones; e.g. four records on the path and skip 3 return just the
    // fourth.
    size_t seen = 0;
    for (const auto& r : u.ui_requests())
        if (r.path == path && seen++ >= skip) out.push_back(r.body);
    return out;
}

// One Unit per test plus the SIPp process peer_ that sipp() fills by default; seq_ numbers every
// scenario, trace and script file, so no run reads another run's files.
class MessageRouting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(unit_.start()) << unit_.output();
        // The tests start sending only once the SIP loop runs, waiting up to 10 s for it, so the
        // first MESSAGE meets a running loop.
        ASSERT_TRUE(orvik::test::wait_until([&] { return unit_.sip_loop_runs(); }, 10000ms))
            << unit_.output();
    }

    // Replaces the fake user interface's answers (written beside and renamed).
    void ui_script(const std::string& rules) {
        // The rules go to a uniquely named file that is then renamed over ui.script, so the script
        // is replaced in one step and the interface never reads a half-written file; an empty
        // rules string still replaces the earlier ones.
        std::string tmp = unit_.root() + "/ui.script.tmp" + std::to_string(++seq_);
        write_file(tmp, rules);
        std::rename(tmp.c_str(), (unit_.root() + "/ui.script").c_str());
    }

    // Runs SIPp inside the unit with a scenario text, from ip:port; its exit status. The
    // exchanged messages are in messages(). With wait_for_port it is left running in peer
    // once its port is open.
    int sipp(const std::string& scenario, const std::vector<std::string>& extra, bool wait_for_port = false,
             const std::string& ip = kUnitIp, int port = 5090, orvik::test::Process* peer = nullptr) {
        // With no peer given, the run goes into peer_ and replaces the previous process handle
        // there.
        if (!peer) peer = &peer_;
        std::string tag = std::to_string(++seq_);
        std::string file = unit_.root() + "/scenario" + tag + ".xml";
        write_file(file, scenario);
        // message_file_ is reset on every call, so messages() shows the latest run, even one still
        // going when wait_for_port returned.
        message_file_ = unit_.root() + "/messages" + tag + ".log";
        // extra comes last: its options override these.
        std::vector<std::string> argv{"sipp", "-sf", file, "-i", ip, "-p", std::to_string(port), "-m", "1", "-timeout",
                                      "15s", "-timeout_error", "-nostdin", "-trace_msg", "-message_file", message_file_};
        // With -m 1, SIPp ends after one call, and -timeout_error turns the 15 s timeout into a
        // failing exit status; extra usually adds the unit's address as the remote host.
        argv.insert(argv.end(), extra.begin(), extra.end());
        *peer = unit_.run_inside(argv, unit_.root() + "/sipp" + tag + ".out");
        // In this mode the caller waits on the process itself, because the scenario is a server
        // that ends only after the unit has sent to it.
        if (wait_for_port) {
            // /proc/net/udp names the port in hex: 5090 is 13E2.
            char hex[16];
            // The colon and the trailing space bound the four hex digits, so only a port field of
            // exactly this value matches and not a longer number.
            snprintf(hex, sizeof hex, ":%04X ", port);
            // grep runs inside the unit's namespace because /proc/net/udp lists only the sockets
            // of the reading process's network namespace; a timeout here is recorded as a failure,
            // but the function still returns 0.
            EXPECT_TRUE(orvik::test::wait_until(
                [&] { return unit_.run_inside({"grep", "-q", hex, "/proc/net/udp"}).wait(5000ms) == 0; }, 5000ms));
            return 0;
        }
        // Waits up to 20 s, longer than SIPp's own 15 s timeout, and returns the exit status.
        return peer->wait(20000ms);
    }
    std::string messages() const { return read_file(message_file_); }

    Unit unit_;
    orvik::test::Process peer_;
    std::string message_file_;
    // Shared by ui_script and sipp, so every file name gets its own number within the test.
    int seq_ = 0;
};

// One MESSAGE with body, From `from` and the top Via's sent-by `via`; `answer` is what the
// scenario then receives.
std::string message_scenario(const std::string& body, const std::string& answer,
                             const std::string& from = "sip:2001@[local_ip]:[local_port]",
                             const std::string& via = "[local_ip]:[local_port]") {
    // The bracketed fields are SIPp keywords filled in at send time, [len] being the body's
    // length; retrans 500 resends the MESSAGE over UDP until an answer comes. from and via are
    // spliced in raw, so a sender can claim another's identity in From and Via while sending from
    // its own address.
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="message to the unit">
  <send retrans="500"><![CDATA[
      MESSAGE sip:1011111@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] )" + via + R"(;branch=[branch]
      From: <)" + from + R"(>;tag=[pid]SIPpTag00[call_number]
      To: <sip:1011111@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 MESSAGE
      Max-Forwards: 70
      Content-Type: text/plain
      Content-Length: [len]

)" + body + R"(
  ]]></send>
  )" + answer + R"(
</scenario>
)";
}

std::string uac_message(const std::string& body, int status) {
    // The scenario then accepts only this status, so a different answer fails the run and with it
    // the caller's ASSERT_EQ(0, ...).
    return message_scenario(body, "<recv response=\"" + std::to_string(status) + "\"/>");
}

// Each case sends one MESSAGE under its own interface script, checks the answer with the expected
// status, and where ui_path is set checks for exactly one new interface request.
TEST_F(MessageRouting, RequestsAreRoutedAndAnsweredWithTheEnvelope) {
    std::string big_reply = "<params><blob>" + std::string(5000, 'x') + "</blob></params>";
    // The script rule body=@file reads this 5000-byte reply for the oversized case, which then
    // expects 480 and no run of x in the answer.
    write_file(unit_.root() + "/big_reply.xml", big_reply);
    // answer_has lists parts the answer must contain, answer_lacks one part it must not contain
    // (empty checks nothing), and ui_has a part of the single new interface request on ui_path.
    struct Case {
        const char* name;
        std::string body;
        std::string script;  // the user interface's answers
        int status;
        std::vector<std::string> answer_has;
        std::string answer_lacks;
        const char* ui_path;  // "" none looked for
        std::string ui_has;
    } cases[] = {
        {"permit by app and event", "<params><app>elev</app><event>permit</event><floor>2</floor></params>", "", 200,
         {"Content-Type: text/xml", "<app>elev</app>", "<event>permit</event>", "<event_url>/elev/permit</event_url>",
          "<resultCode>200</resultCode>"},
         "", "/ui/r290/elev/permit", "<floor>2</floor>"},
        {"permit by event_url", "<params><event_url>/elev/permit</event_url><app>elev</app><event>x</event></params>",
         "", 200, {"<event_url>/elev/permit</event_url>", "<resultCode>200</resultCode>"}, "<app>",
         "/ui/r290/elev/permit", "<event>x</event>"},
        {"unlock from a unit in no call", "<params><app>talk</app><event>unlock</event><index>2</index></params>", "",
         480, {"<app>talk</app>", "<event>unlock</event>", "<event_url>/talk/unlock</event_url>",
          "<resultCode>480</resultCode>"}, "", "", ""},
        {"elevator join carries the peer", "<params><event_url>/elev/join</event_url></params>", "", 200,
         {"<resultCode>200</resultCode>"}, "", "/ui/r290/elev/join",
         std::string("<url>sip:2001@") + kUnitIp + ":" + kPeerPort + "</url>"},
        {"no such route", "<params><event_url>/no/such</event_url></params>", "", 200,
         {"<event_url>/no/such</event_url>", "<resultCode>200</resultCode>"}, "", "", ""},
        {"not xml", "open the door", "", 200, {"<resultCode>200</resultCode>"}, "", "", ""},
        {"special relayed", "<params><event_url>/special/door</event_url>  <raw>1</raw></params>",
         "/ui/msg/special/req 200 body=<params><door>7</door></params>", 200,
         {"<door>7</door>", "<event_url>/special/door</event_url>", "<resultCode>200</resultCode>"}, "",
         "/ui/msg/special/req", "</event_url>  <raw>1</raw>"},
        {"special without an interface", "<params><event_url>/special/door</event_url></params>",
         "/ui/msg/special/req 200 silent", 480, {"<resultCode>480</resultCode>"}, "", "", ""},
        {"special refused", "<params><event_url>/special/door</event_url></params>", "/ui/msg/special/req 400", 480,
         {"<resultCode>480</resultCode>"}, "", "", ""},
        {"special reply larger than the answer", "<params><event_url>/special/door</event_url></params>",
         "/ui/msg/special/req 200 body=@" + unit_.root() + "/big_reply.xml", 480, {"<resultCode>480</resultCode>"},
         "xxxxxxxx", "", ""},
        {"slave registration without a host", "<params><app>slave</app><event>register</event></params>", "", 480,
         {"<event_url>/slave/register</event_url>", "<resultCode>480</resultCode>"}, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_script(c.script);
        // The count taken before the run lets ui_since skip records left by earlier cases on the
        // same path, such as the two permit cases.
        size_t before = *c.ui_path ? ui_since(unit_, c.ui_path, 0).size() : 0;
        ASSERT_EQ(0, sipp(uac_message(c.body, c.status), {std::string(kUnitIp) + ":5060"})) << messages();
        std::string log = messages();
        // rfind takes the last status line with the expected code, and the checks read from there
        // to the end of the trace, so parts of the MESSAGE body sent earlier cannot satisfy them.
        size_t answer = log.rfind("SIP/2.0 " + std::to_string(c.status));
        ASSERT_NE(std::string::npos, answer) << log;
        std::string text = log.substr(answer);
        for (const std::string& part : c.answer_has) EXPECT_TRUE(has(text, part)) << part << "\n" << text;
        if (!c.answer_lacks.empty()) { EXPECT_FALSE(has(text, c.answer_lacks)) << text; }
        if (*c.ui_path) {
            auto got = ui_since(unit_, c.ui_path, before);
            // Exactly one new record is required: none means the route did not reach the
            // interface, and two mean it was delivered twice.
            ASSERT_EQ(1u, got.size());
            EXPECT_TRUE(has(got[0], c.ui_has)) << got[0];
        }
    }
    // The unit has to survive every case, the non-XML and oversized ones included.
    EXPECT_TRUE(unit_.running());
}

TEST_F(MessageRouting, OwnMessagesCarryTheUnitIdentityAndTheirAnswersComeBack) {
    // The [last_...] fields copy the received MESSAGE's headers, so the unit can match the 200 to
    // its request; the To tag is added as a SIP answer requires.
    const std::string uas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="take one message">
  <recv request="MESSAGE"/>
  <send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Type: text/xml
      Content-Length: [len]

<params><event_url>/special/ack</event_url><seen>1</seen></params>
  ]]></send>
</scenario>
)";
    // The unit's own address with port 5090, where sipp(uas, {}, true) listens by default.
    std::string to = std::string("sip:2001@") + kUnitIp + ":" + kPeerPort;
    struct Case {
        const char* path;
        std::string body;
        std::vector<std::string> message_has;
    } cases[] = {
        {"/talk/elev/appoint", "<params><to>" + to + "</to><floor>4</floor><app>mine</app></params>",
         {"Content-Type: text/plain", "<app>elev</app>", "<event>appoint</event>",
          "<event_url>/elev/appoint</event_url>", "<floor>4</floor>"}},
        {"/talk/sip/sendto", "<params><to>" + to + "</to><data><door><n>5</n></door></data></params>",
         {"Content-Type: text/plain", "<door>", "<n>5</n>"}},
    };
    // Counts the acks expected at /ui/msg/special/ack across cases, since the recordings are not
    // cleared between them.
    size_t acks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Started first and waited on by its port, so the server listens before the unit sends.
        sipp(uas, {}, true);
        ASSERT_EQ(200, unit_.send(c.path, c.body).code);
        // The server ends after its one exchange; status 0 means it received a MESSAGE and sent
        // its answer.
        ASSERT_EQ(0, peer_.wait(20000ms)) << messages();
        std::string log = messages();
        // Searching for the request line skips SIPp's own status lines in the trace.
        size_t at = log.find("MESSAGE sip:2001@");
        ASSERT_NE(std::string::npos, at) << log;
        std::string request = log.substr(at);
        // Either From form is accepted, with or without angle brackets; both must name the unit's
        // id at its address on 5060.
        EXPECT_TRUE(has(request, std::string("From: <sip:1011111@") + kUnitIp + ":5060>") ||
                    has(request, std::string("From: sip:1011111@") + kUnitIp + ":5060"))
            << request;
        for (const std::string& part : c.message_has) EXPECT_TRUE(has(request, part)) << part << "\n" << request;
        // The answer's body names a "/special/" event: it goes to the user interface.
        auto got = unit_.wait_for_ui("/ui/msg/special/ack", 5000ms, ++acks);
        // The third argument ++acks makes the wait last until that many records exist, so the
        // second case waits for its own ack, and got.back() is the newest one.
        ASSERT_EQ(acks, got.size());
        EXPECT_TRUE(has(got.back(), "<seen>1</seen>")) << got.back();
    }
}

// Door, family and centre events are taken only from who sends them: the far end of the call
// (not a stranger that writes its From and Via), the unit's registered extension unit, the
// talk server's host (its message centre, with no talk account in use). Everybody else is
// answered 480 and reaches nothing; events anybody may send pass from everybody.
TEST_F(MessageRouting, EventsAreTakenOnlyFromTheirSenders) {
    // Each address is added as a /32 on lo inside the unit's namespace, so SIPp can send from it
    // as a separate source.
    const std::string kFar = "192.168.68.91", kStranger = "192.168.68.92", kFamily = "192.168.68.93",
                      kServer = "192.168.68.1";  // /sys/talk/server as the unit has it by default
    for (const std::string& ip : {kFar, kStranger, kFamily, kServer})
        ASSERT_EQ(0, unit_.run_inside({"ip", "addr", "add", ip + "/32", "dev", "lo"}).wait(5000ms)) << ip;
    // family_uri carries this unit's own id at the family address, the identity its extension unit
    // registers with.
    const std::string far_uri = "sip:2001@" + kFar + ":5091", family_uri = "sip:1011111@" + kFamily + ":5093";

    // The class of sender an event is taken from; anyone marks events that every sender may send,
    // and Sender::is tells which class a sender belongs to.
    enum Who { anyone, call_peer, family, server };
    struct Event {
        const char* name;
        std::string body;
        const char* ui_path;  // "" none
        Who who;
    } events[] = {
        {"/talk/unlock", "<params><event_url>/talk/unlock</event_url><index>1</index></params>", "/ui/r290/unlock",
         call_peer},
        {"talk unlock", "<params><app>talk</app><event>unlock</event><index>2</index></params>", "/ui/r290/unlock",
         call_peer},
        {"/talk/vi/switch", "<params><event_url>/talk/vi/switch</event_url><mode>0</mode></params>", "", call_peer},
        {"/slave/security", "<params><event_url>/slave/security</event_url></params>", "/ui/security/conf", family},
        {"/slave/smart_control", "<params><event_url>/slave/smart_control</event_url></params>", "/ui/smart/control",
         family},
        {"/slave/mcu_io", "<params><event_url>/slave/mcu_io</event_url></params>", "/ui/security/io", family},
        {"/msg/access/card", "<params><event_url>/msg/access/card</event_url></params>", "/ui/center/card", server},
        {"/msg/push/text", "<params><event_url>/msg/push/text</event_url></params>", "/ui/center/text", server},
        {"/elev/permit", "<params><event_url>/elev/permit</event_url></params>", "/ui/r290/elev/permit", anyone},
    };
    struct Sender {
        const char* name;
        std::string ip;
        int port;
        std::string from, via;  // "" SIPp's own
        Who is;
    };
    // The far end sends from 5092 because its call's SIPp server holds 5091 for the whole test.
    const Sender far{"far end", kFar, 5092, far_uri, "", call_peer};
    // "copies far From+Via" writes the far end's From and Via but sends from the stranger's
    // address, so it must be treated like the stranger.
    std::vector<Sender> in_call = {
        {"family", kFamily, 5093, family_uri, "", family},
        far,
        {"stranger", kStranger, 5092, "", "", anyone},
        {"copies far From+Via", kStranger, 5092, far_uri, kFar + ":5092", anyone},
        {"talk server", kServer, 9060, "sip:msg@" + kServer + ":9060", "", server},
    };
    // After the call the same far-end identity counts as anyone, so only events open to every
    // sender should pass.
    Sender after = far;
    after.name = "far end, call over";
    after.is = anyone;

    // One row per event and one column per sender; each cell holds the code and, for events with
    // an interface path, " ui" or " --" for reached or not, e.g. "480 --".
    std::vector<std::vector<std::string>> table(std::size(events));
    std::vector<std::string> columns;
    auto send_all = [&](const Sender& who) {
        SCOPED_TRACE(who.name);
        columns.push_back(who.name);
        for (size_t i = 0; i < std::size(events); ++i) {
            const Event& e = events[i];
            SCOPED_TRACE(e.name);
            size_t before = *e.ui_path ? ui_since(unit_, e.ui_path, 0).size() : 0;
            // Either answer is accepted: an optional 200 jumps to label 1, otherwise a 480 must
            // come; the actual code is then read from the trace.
            std::string answer = "<recv response=\"200\" optional=\"true\" next=\"1\"/><recv response=\"480\"/><label id=\"1\"/>";
            std::string scenario = who.from.empty() ? message_scenario(e.body, answer)
                                   : who.via.empty() ? message_scenario(e.body, answer, who.from)
                                                     : message_scenario(e.body, answer, who.from, who.via);
            int rc = sipp(scenario, {std::string(kUnitIp) + ":5060"}, false, who.ip, who.port);
            std::string log = messages();
            size_t at = log.rfind("SIP/2.0 ");
            // atoi reads the number after the 8 characters of "SIP/2.0 "; a failed run or a
            // missing status gives -1, which matches neither expectation.
            int code = rc == 0 && at != std::string::npos ? atoi(log.c_str() + at + 8) : -1;
            bool entitled = e.who == anyone || e.who == who.is;
            EXPECT_EQ(entitled ? 200 : 480, code) << log;
            bool reached = false;
            if (*e.ui_path) {
                // An entitled event is waited for up to 5 s, until one new record exists; for the
                // others the count is checked at once.
                if (entitled) unit_.wait_for_ui(e.ui_path, 5000ms, before + 1);
                reached = ui_since(unit_, e.ui_path, before).size() > 0;
                EXPECT_EQ(entitled, reached);
            }
            table[i].push_back(std::to_string(code) + (*e.ui_path ? (reached ? " ui" : " --") : ""));
        }
    };

    // The far end answers, then speaks (ffmpeg's tone to the unit's audio port): an answered
    // call without audio ends after 20 s.
    const std::string uas = read_file(orvik::test::source_path("tests/sip/scenarios/uas_answer.xml"));
    // Kept apart from peer_, which each send_all run replaces, so the call's server stays alive
    // through every send.
    orvik::test::Process far_end;
    // -mp 6300 sets SIPp's media port, and the 180 s timeout covers the whole table.
    sipp(uas, {"-mp", "6300", "-timeout", "180s"}, true, kFar, 5091, &far_end);
    ASSERT_EQ(200, unit_.send("/talk/sip/call", "<params><url>" + far_uri + "</url></params>").code);
    // /ui/talk/play is taken as the sign that the call is answered before the tone and the sends
    // begin.
    ASSERT_EQ(1u, unit_.wait_for_ui("/ui/talk/play", 10000ms).size()) << unit_.output();
    // A 150 s tone sent as RTP from the far address to the unit's port 6000 keeps the answered
    // call from ending for lack of audio.
    orvik::test::Process voice = unit_.run_inside(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
         "sine=frequency=600:sample_rate=8000", "-t", "150", "-ac", "1", "-c:a", "pcm_mulaw", "-f", "rtp",
         std::string("rtp://") + kUnitIp + ":6000?localaddr=" + kFar + "&localrtpport=6100"},
        unit_.root() + "/ffmpeg.out");

    // The extension unit registers with its own address, then sends at once: its slot lasts
    // 40 s without heartbeats.
    std::string registration = "<params><app>slave</app><event>register</event><id>1011111</id><sync>790358</sync>"
                               "<dcode>1</dcode><url>" + family_uri + "</url></params>";
    // The registration has to be answered 200 before the table, so the family column meets a
    // registered extension unit.
    ASSERT_EQ(0, sipp(message_scenario(registration, "<recv response=\"200\"/>", family_uri), {std::string(kUnitIp) + ":5060"},
                      false, kFamily, 5093))
        << messages();
    for (const Sender& s : in_call) send_all(s);
    // No /ui/talk/stop yet means every in-call column was taken while the call was still live.
    EXPECT_TRUE(ui_since(unit_, "/ui/talk/stop", 0).empty()) << "the call ended early";

    ASSERT_EQ(200, unit_.send("/talk/stop").code);
    // The unit ends the call, the far end's server must then exit cleanly, and the tone stops
    // before the last column runs.
    EXPECT_EQ(0, far_end.wait(20000ms));
    voice.stop();
    send_all(after);

    std::string printed = "event \\ sender";
    for (const std::string& c : columns) printed += " | " + c;
    for (size_t i = 0; i < std::size(events); ++i) {
        printed += std::string("\n") + events[i].name;
        for (const std::string& cell : table[i]) printed += " | " + cell;
    }
    // The table is only printed to the log and asserts nothing.
    std::printf("%s\n", printed.c_str());
    EXPECT_TRUE(unit_.running());
}

}  // namespace
