// Application messages of a whole unit against SIPp inside its sandbox: MESSAGE requests
// routed to the user interface and answered with the envelope, and the unit's own MESSAGEs
// whose answers come back to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/Unit.h"

using namespace std::chrono_literals;
using orvik::test::Unit;
using orvik::test::read_file;
using orvik::test::write_file;

namespace {

constexpr const char* kUnitIp = "192.168.68.90";  // the sandbox's eth0
constexpr const char* kPeerPort = "5090";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bodies of the requests recorded for path since `skip` of them.
std::vector<std::string> ui_since(const Unit& u, const std::string& path, size_t skip) {
    std::vector<std::string> out;
    size_t seen = 0;
    for (const auto& r : u.ui_requests())
        if (r.path == path && seen++ >= skip) out.push_back(r.body);
    return out;
}

class MessageRouting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(unit_.start()) << unit_.output();
        ASSERT_TRUE(orvik::test::wait_until([&] { return unit_.sip_loop_runs(); }, 10000ms))
            << unit_.output();
    }

    // Replaces the fake user interface's answers (written beside and renamed).
    void ui_script(const std::string& rules) {
        std::string tmp = unit_.root() + "/ui.script.tmp" + std::to_string(++seq_);
        write_file(tmp, rules);
        std::rename(tmp.c_str(), (unit_.root() + "/ui.script").c_str());
    }

    // Runs SIPp inside the unit with a scenario text; its exit status. The exchanged
    // messages are in messages().
    int sipp(const std::string& scenario, const std::vector<std::string>& extra, bool wait_for_port = false) {
        std::string tag = std::to_string(++seq_);
        std::string file = unit_.root() + "/scenario" + tag + ".xml";
        write_file(file, scenario);
        message_file_ = unit_.root() + "/messages" + tag + ".log";
        std::vector<std::string> argv{"sipp"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> rest{"-sf", file, "-i", kUnitIp, "-p", kPeerPort, "-m", "1", "-timeout", "15s",
                                      "-timeout_error", "-nostdin", "-trace_msg", "-message_file", message_file_};
        argv.insert(argv.end(), rest.begin(), rest.end());
        peer_ = unit_.run_inside(argv, unit_.root() + "/sipp" + tag + ".out");
        if (wait_for_port) {
            // 5090 is 13E2 in /proc/net/udp.
            EXPECT_TRUE(orvik::test::wait_until(
                [&] { return unit_.run_inside({"grep", "-q", ":13E2 ", "/proc/net/udp"}).wait(5000ms) == 0; }, 5000ms));
            return 0;
        }
        return peer_.wait(20000ms);
    }
    std::string messages() const { return read_file(message_file_); }

    Unit unit_;
    orvik::test::Process peer_;
    std::string message_file_;
    int seq_ = 0;
};

std::string uac_message(const std::string& body, int status) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="message to the unit">
  <send retrans="500"><![CDATA[
      MESSAGE sip:1011111@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:2001@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:1011111@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 MESSAGE
      Max-Forwards: 70
      Content-Type: text/plain
      Content-Length: [len]

)" + body + R"(
  ]]></send>
  <recv response=")" + std::to_string(status) + R"("/>
</scenario>
)";
}

TEST_F(MessageRouting, RequestsAreRoutedAndAnsweredWithTheEnvelope) {
    std::string big_reply = "<params><blob>" + std::string(5000, 'x') + "</blob></params>";
    write_file(unit_.root() + "/big_reply.xml", big_reply);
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
        {"unlock by app and event", "<params><app>talk</app><event>unlock</event><index>2</index></params>", "", 200,
         {"Content-Type: text/xml", "<app>talk</app>", "<event>unlock</event>", "<event_url>/talk/unlock</event_url>",
          "<resultCode>200</resultCode>"},
         "", "/ui/r290/unlock", "<index>2</index>"},
        {"unlock by event_url", "<params><event_url>/talk/unlock</event_url><app>talk</app><event>x</event></params>",
         "", 200, {"<event_url>/talk/unlock</event_url>", "<resultCode>200</resultCode>"}, "<app>", "/ui/r290/unlock",
         "<event>x</event>"},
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
        size_t before = *c.ui_path ? ui_since(unit_, c.ui_path, 0).size() : 0;
        ASSERT_EQ(0, sipp(uac_message(c.body, c.status), {std::string(kUnitIp) + ":5060"})) << messages();
        std::string log = messages();
        size_t answer = log.rfind("SIP/2.0 " + std::to_string(c.status));
        ASSERT_NE(std::string::npos, answer) << log;
        std::string text = log.substr(answer);
        for (const std::string& part : c.answer_has) EXPECT_TRUE(has(text, part)) << part << "\n" << text;
        if (!c.answer_lacks.empty()) { EXPECT_FALSE(has(text, c.answer_lacks)) << text; }
        if (*c.ui_path) {
            auto got = ui_since(unit_, c.ui_path, before);
            ASSERT_EQ(1u, got.size());
            EXPECT_TRUE(has(got[0], c.ui_has)) << got[0];
        }
    }
    EXPECT_TRUE(unit_.running());
}

TEST_F(MessageRouting, OwnMessagesCarryTheUnitIdentityAndTheirAnswersComeBack) {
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
    size_t acks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        sipp(uas, {}, true);
        ASSERT_EQ(200, unit_.send(c.path, c.body).code);
        ASSERT_EQ(0, peer_.wait(20000ms)) << messages();
        std::string log = messages();
        size_t at = log.find("MESSAGE sip:2001@");
        ASSERT_NE(std::string::npos, at) << log;
        std::string request = log.substr(at);
        EXPECT_TRUE(has(request, std::string("From: <sip:1011111@") + kUnitIp + ":5060>") ||
                    has(request, std::string("From: sip:1011111@") + kUnitIp + ":5060"))
            << request;
        for (const std::string& part : c.message_has) EXPECT_TRUE(has(request, part)) << part << "\n" << request;
        // The answer's body names a "/special/" event: it goes to the user interface.
        auto got = unit_.wait_for_ui("/ui/msg/special/ack", 5000ms, ++acks);
        ASSERT_EQ(acks, got.size());
        EXPECT_TRUE(has(got.back(), "<seen>1</seen>")) << got.back();
    }
}

}  // namespace
