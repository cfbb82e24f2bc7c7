// The router's handlers called as the SIP thread calls them, with the fake user interface
// in a private network namespace: the message centre's look-up answer and the forwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/omsg.h"
#include "base/xml_doc.h"
#include "daemon/Globals.h"
#include "daemon/MsgRouter.h"
#include "tests/harness/FakeUi.h"
#include "tests/harness/TestSupport.h"
#include "tests/lan/PrivateUiEnvironment.h"

using namespace std::chrono_literals;

namespace {

using orvik::test::g_ui;

// Calls MsgRouter handlers directly through g_msg_router.find, the way the SIP thread calls them,
// and checks the globals they write and the requests the fake user interface records. The global
// environment registered here gives every test that interface in a private network namespace. Each
// SetUp clears g_forward_urls, the two flags, and the interface's script and recordings, so no
// test sees another's state.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new orvik::test::PrivateUiEnvironment);

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns -100 when no handler is registered for path; otherwise it returns the handler's result
// for a fixed sender URI, with reply as the handler's output buffer.
int call_route(const char* path, const std::string& body, int is_response, char* reply) {
    app_handler h = g_msg_router.find(path);
    if (!h) return -100;
    xml_doc doc(body.c_str());
    return h("sip:2001@10.0.0.2:5060", doc, reply, is_response);
}

class Router : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroing leaves found, count and every URL empty, the state before any look-up answer.
        memset(&g_forward_urls, 0, sizeof g_forward_urls);
        g_brimol = g_nalvo = 0;
        g_ui->set_script("");
        g_ui->clear();
    }
    void TearDown() override { g_brimol = g_nalvo = 0; }
    char reply_[MsgRouter::kReplySize] = {};
};

TEST_F(Router, CentreAnswerFillsTheTargetsOnce) {
    std::string answer =
        "<params><event_url>/msg/talk/query</event_url><url_2>sip:1022222@10.0.0.5:5060</url_2>"
        "<url_5>sip:1022223@10.0.0.6:5060</url_5><resultCode>200</resultCode></params>";
    EXPECT_EQ(0, call_route("/msg/talk/query", answer, 1, reply_));
    // The first url_N in the answer fills url and the later ones go to slave_urls, here url_2 and
    // then url_5.
    EXPECT_EQ(1, g_forward_urls.found);
    EXPECT_STREQ("sip:1022222@10.0.0.5:5060", g_forward_urls.url);
    ASSERT_EQ(1, g_forward_urls.count);
    EXPECT_STREQ("sip:1022223@10.0.0.6:5060", g_forward_urls.slave_urls[0]);
    auto notices = g_ui->wait_for("/ui/sip/query", 5000ms);
    ASSERT_EQ(1u, notices.size());
    EXPECT_TRUE(has(notices[0], "<url>sip:1022222@10.0.0.5:5060</url>")) << notices[0];

    // Taken already: a second answer changes nothing until a LAN look-up clears the record.
    call_route("/msg/talk/query", "<params><url_0>sip:1099999@10.0.0.9</url_0></params>", 1, reply_);
    EXPECT_STREQ("sip:1022222@10.0.0.5:5060", g_forward_urls.url);
    EXPECT_EQ(1, g_forward_urls.count);
}

TEST_F(Router, CentreAnswersThatGiveNoTarget) {
    struct Case {
        const char* name;
        int brimol;
        std::string body;
        int is_response;
    } cases[] = {
        {"no url", 0, "<params><resultCode>200</resultCode></params>", 1},
        {"only a url too long to keep", 0, "<params><url_0>sip:1@" + std::string(70, 'h') + "</url_0></params>", 1},
        {"brand marker missing", 1, "<params><url_0>sip:1022222@10.0.0.5</url_0></params>", 1},
        {"a request, not an answer", 0, "<params><url_0>sip:1022222@10.0.0.5</url_0></params>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_brimol = c.brimol;
        // Each of these answers still returns 0, so only found shows that nothing was taken.
        EXPECT_EQ(0, call_route("/msg/talk/query", c.body, c.is_response, reply_));
        EXPECT_EQ(0, g_forward_urls.found);
    }
}

TEST_F(Router, ForwardsThatOneDatagramCannotCarryAreRefused) {
    std::string small = "<params><event_url>/elev/permit</event_url><floor>3</floor></params>";
    EXPECT_EQ(0, call_route("/elev/permit", small, 0, reply_));
    auto got = g_ui->wait_for("/ui/r290/elev/permit", 5000ms);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(has(got[0], "<floor>3</floor>"));

    // A floor of OMSG_BUFFER_SIZE characters alone goes beyond one datagram, so the forward has to
    // fail with a non-zero result.
    std::string large = "<params><event_url>/elev/permit</event_url><floor>" + std::string(OMSG_BUFFER_SIZE, '3') +
                        "</floor></params>";
    EXPECT_NE(0, call_route("/elev/permit", large, 0, reply_));
    // Responses are never forwarded, whatever their size.
    EXPECT_EQ(0, call_route("/elev/permit", large, 1, reply_));
}

TEST_F(Router, LockSensorReplyIsTheBaseOfTheAnswer) {
    g_ui->set_script("/ui/r290/lock/sensor 200 body=<params><state>1</state></params>");
    EXPECT_EQ(0, call_route("/lock/sensor", "", 0, reply_));
    EXPECT_TRUE(has(reply_, "<state>1</state>")) << reply_;

    // A state longer than the whole reply buffer: the handler has to fail and still leave the last
    // byte zero, so the reply stays a terminated string.
    std::string big = "<params><state>" + std::string(MsgRouter::kReplySize, '1') + "</state></params>";
    orvik::test::TempDir dir;
    orvik::test::write_file(dir.file("big"), big);
    g_ui->set_script("/ui/r290/lock/sensor 200 body=@" + dir.file("big"));
    // A fresh zeroed buffer instead of reply_, so the last-byte check sees only what this call
    // wrote.
    char reply[MsgRouter::kReplySize] = {};
    EXPECT_NE(0, call_route("/lock/sensor", "", 0, reply));
    EXPECT_EQ(0, reply[MsgRouter::kReplySize - 1]);
}

}  // namespace
