// fake-ui and omsg-send against each other, in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/harness/FakeUi.h"
#include "tests/harness/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using orvik::test::build_path;
using orvik::test::FakeUi;
using orvik::test::Process;
using orvik::test::read_file;
using orvik::test::TempDir;

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(orvik::test::enter_private_network()) << "needs root"; }
};
// As with the SIP tests, every test here needs the private namespace; failing to enter it fails
// the global setup.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

struct SendResult {
    int exit_status;
    std::string output;
};

// Runs omsg-send through the shell so the body can come from a pipe.
SendResult omsg_send(const std::string& args) {
    // Output goes to a temp file read back after the process exits, so the result holds everything
    // omsg-send printed.
    TempDir dir;
    std::string out = dir.file("out");
    // Running through the shell lets the args carry quoting and redirections such as "- < file".
    Process p({"/bin/sh", "-c", build_path("tools/omsg-send") + " " + args}, out);
    // Waits up to 5 seconds for omsg-send to exit.
    int status = p.wait(5000ms);
    return {status, read_file(out)};
}

class FakeUiPeer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ui.start()); }
    // 9804 is passed as an extra port, through which /media/player/stop is answered in
    // ScriptRulesChooseTheAnswer.
    FakeUi ui{{9804}};
};

TEST_F(FakeUiPeer, DefaultAnswerAndRecord) {
    SendResult r = omsg_send("/ui/talk/stop '<params><id>1</id></params>'");
    EXPECT_EQ(0, r.exit_status);
    // With no script, every request gets a 200 with no body, printed as the bare code and a
    // newline.
    EXPECT_EQ("200\n", r.output);
    auto bodies = ui.wait_for("/ui/talk/stop", 1000ms);
    ASSERT_EQ(1u, bodies.size());
    EXPECT_EQ("<params><id>1</id></params>", bodies[0]);
    // The summary line on standard output names the path.
    EXPECT_NE(std::string::npos, read_file(ui.output_file()).find("/ui/talk/stop"));
}

TEST_F(FakeUiPeer, ScriptRulesChooseTheAnswer) {
    TempDir dir;
    ASSERT_TRUE(orvik::test::write_file(dir.file("dnd.xml"), "<params><dnd>1</dnd><code>486</code></params>"));
    // Rules are tried top to bottom and the first match wins; "*" matches any suffix, "body=@"
    // takes the body from a file, and the rest of a body= line is kept as written, spaces
    // included.
    ASSERT_TRUE(ui.set_script("# answers\n"
                              "/ui/dnd 200 body=@" + dir.file("dnd.xml") + "\n"
                              "/ui/msg/special/req 404\n"
                              "/ui/msg/* 200 body=<params><r>prefix</r></params>\n"
                              "/ui/msg/special/req 200\n"  // never reached: first match wins
                              "/ui/text 200 body=two words  and spaces\n"
                              "/media/player/stop 202\n"));
    struct Case {
        const char* path;
        const char* output;
    } cases[] = {
        {"/ui/dnd", "200\n<params><dnd>1</dnd><code>486</code></params>"},
        {"/ui/msg/special/req", "404\n"},
        {"/ui/msg/other", "200\n<params><r>prefix</r></params>"},
        {"/ui/text", "200\ntwo words  and spaces"},
        {"/ui/unscripted", "200\n"},
        {"/media/player/stop", "202\n"},  // the extra port
    };
    for (const Case& c : cases) {
        SendResult r = omsg_send(std::string(c.path) + " x");
        EXPECT_EQ(0, r.exit_status) << c.path;
        EXPECT_EQ(c.output, r.output) << c.path;
    }
    // The request sent on the extra port is recorded like any other.
    EXPECT_EQ(1u, ui.bodies("/media/player/stop").size());
}

TEST_F(FakeUiPeer, SilentAndSlowAnswersAreNoReply) {
    // "silent" records the request but sends no answer; "delay=" holds the answer back, here 600
    // and 100.
    ASSERT_TRUE(ui.set_script("/ui/silent 200 silent\n/ui/slow 200 delay=600\n/ui/quick 200 delay=100\n"));
    struct Case {
        const char* path;
        int status;
        const char* output;
    } cases[] = {
        {"/ui/quick", 0, "200\n"},
        {"/ui/silent", 1, "-1\n"},
        {"/ui/slow", 1, "-1\n"},  // past the client's 400 ms
    };
    for (const Case& c : cases) {
        SendResult r = omsg_send(c.path);
        EXPECT_EQ(c.status, r.exit_status) << c.path;
        EXPECT_EQ(c.output, r.output) << c.path;
    }
    // Silent requests are still recorded.
    EXPECT_EQ(1u, ui.bodies("/ui/silent").size());
}

TEST_F(FakeUiPeer, ScriptChangesTakeEffectMidRun) {
    ASSERT_TRUE(ui.set_script("/ui/sip/result 200 body=first\n"));
    EXPECT_EQ("200\nfirst", omsg_send("/ui/sip/result x").output);
    ASSERT_TRUE(ui.set_script("/ui/sip/result 400 body=second\n"));
    EXPECT_EQ("400\nsecond", omsg_send("/ui/sip/result x").output);
    // An empty script goes back to the default answer.
    ASSERT_TRUE(ui.set_script(""));
    EXPECT_EQ("200\n", omsg_send("/ui/sip/result x").output);
}

TEST_F(FakeUiPeer, BodiesSurviveTheRecordExactly) {
    TempDir dir;
    std::string body = "line one\n\"quoted\" \\ back\ttab <x a='1'/>";
    ASSERT_TRUE(orvik::test::write_file(dir.file("body"), body));
    // "-" makes omsg-send read its body from standard input, so the file reaches it unchanged
    // through the shell.
    SendResult r = omsg_send("/ui/webapi/request - < " + dir.file("body"));
    EXPECT_EQ(0, r.exit_status);
    EXPECT_EQ(0, omsg_send("/ui/empty").exit_status);

    auto reqs = ui.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/ui/webapi/request", reqs[0].path);
    EXPECT_EQ(body, reqs[0].body);
    EXPECT_EQ("/ui/empty", reqs[1].path);
    // A request with no body argument is still recorded as having a body, and that body is empty.
    EXPECT_TRUE(reqs[1].has_body);
    EXPECT_EQ("", reqs[1].body);

    // clear() empties the record, and later requests are recorded again from scratch.
    ui.clear();
    EXPECT_TRUE(ui.requests().empty());
    EXPECT_EQ(0, omsg_send("/ui/after").exit_status);
    EXPECT_EQ(1u, ui.wait_for("/ui/after", 1000ms).size());
}

TEST_F(FakeUiPeer, UnknownServiceSendsNothing) {
    SendResult r = omsg_send("/nvs/status x");
    EXPECT_EQ(1, r.exit_status);
    // Only the last three characters are compared, since omsg-send may print other text before the
    // "-1\n"; short output is compared whole.
    EXPECT_EQ("-1\n", r.output.substr(r.output.size() >= 3 ? r.output.size() - 3 : 0));
    EXPECT_TRUE(ui.requests().empty());
}

TEST(FakeUiStart, BusyPortIsAnError) {
    FakeUi first;
    ASSERT_TRUE(first.start());
    FakeUi second;
    // Both instances use the default ports, so the second start must fail within 2 seconds instead
    // of succeeding or hanging.
    EXPECT_FALSE(second.start(2000ms));
}

}  // namespace
