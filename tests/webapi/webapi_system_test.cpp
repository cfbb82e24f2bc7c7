// webapi under a real web server: lighttpd runs it through mod_cgi, curl is the client and
// fake-ui answers "/ui/webapi/request". The process has its own network and mount
// namespaces, so port 9801 and the device paths /var and /orvik are the test's own.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/harness/FakeUi.h"
#include "tests/harness/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::test::read_file;
using orvik::test::write_file;

namespace {

// The port that lighttpd binds on the loopback address. It is used in the server configuration and
// in every URL.
const int kHttpPort = 8080;
// The path under which fake-ui records forwarded requests and answers them according to its
// script.
const char kService[] = "/ui/webapi/request";
const char kTrying[] = "{\"result\":\"100\", \"text\":\"Trying\"}";
const char kInternalError[] = "{\"result\":\"500\", \"text\":\"Internal Error\"}";

// Owns a parsed cJSON tree through a unique_ptr with cJSON_Delete as its deleter. root is null
// when the text does not parse, and expect_own_reply checks for that.
struct Json {
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str()), cJSON_Delete) {}
    const cJSON* get(const char* name) const { return cJSON_GetObjectItemCaseSensitive(root.get(), name); }
    std::string print(const cJSON* item) const {
        char* t = cJSON_PrintUnformatted(item);
        // An item that prints to nothing yields an empty string. The printed text is released with
        // cJSON_free.
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    }
    // The "data" member, unformatted, for exact comparisons.
    std::string data() const { return print(get("data")); }
    std::unique_ptr<cJSON, void (*)(cJSON*)> root;
};

// One curl result: the HTTP status, the raw header block, the body, and the wall time of the whole
// curl run.
struct Response {
    int status = 0;
    std::string headers;
    std::string body;
    std::chrono::milliseconds took{0};
};

// Tries one TCP connection to the loopback port; success means lighttpd is listening. The socket
// is closed either way, because the port is polled over and over.
bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Everything the tests share: the directories behind /var and /orvik, fake-ui, lighttpd.
struct Stage {
    orvik::test::TempDir work;  // lighttpd's files and the curl output
    orvik::test::TempDir var;
    orvik::test::TempDir orvik;
    orvik::test::TempDir outside;  // a place no upload may reach
    orvik::test::FakeUi ui;
    orvik::test::Process httpd;
    std::string error;

    bool start() {
        // The namespaces are entered first, so the port and the /var and /orvik mounts are private
        // before fake-ui or lighttpd start.
        if (!orvik::test::enter_private_network()) return fail("no private network (needs root)");
        if (!orvik::test::enter_private_mounts(var.path(), orvik.path())) return fail("no private mounts");
        fs::create_directories(work.file("www"));
        fs::create_directories(work.file("tmp"));
        // lighttpd runs webapi.cgi from the document root, and that file is a link to the built
        // gateway.
        fs::create_symlink(orvik::test::build_path("webapi/webapi"), work.file("www/webapi.cgi"));
        // The rewrite maps /api/<anything> to /webapi.cgi and keeps the query, so /api/x?a=1
        // becomes /webapi.cgi?a=1. cgi.assign with an empty program runs .cgi files directly.
        std::string conf = "server.document-root = \"" + work.file("www") + "\"\n" +
                           "server.bind = \"127.0.0.1\"\n"
                           "server.port = " + std::to_string(kHttpPort) + "\n" +
                           "server.errorlog = \"" + work.file("error.log") + "\"\n" +
                           "server.upload-dirs = ( \"" + work.file("tmp") + "\" )\n" +
                           "server.modules = ( \"mod_rewrite\", \"mod_cgi\" )\n"
                           "url.rewrite-once = ( \"^/api/([^?]*)([?].*)?$\" => \"/webapi.cgi$2\" )\n"
                           "cgi.assign = ( \".cgi\" => \"\" )\n";
        write_file(work.file("lighttpd.conf"), conf);
        // fake-ui starts before lighttpd, so the very first request already finds the service.
        if (!ui.start()) return fail("fake-ui did not start");
        if (!httpd.start({"/usr/sbin/lighttpd", "-D", "-f", work.file("lighttpd.conf")}, work.file("lighttpd.out")))
            return fail("lighttpd did not start");
        // The port is polled for up to 5 s. On timeout, both lighttpd logs are put into the error.
        if (!orvik::test::wait_until([] { return port_open(kHttpPort); }, 5000ms))
            return fail("lighttpd is not listening: " + read_file(work.file("lighttpd.out")) +
                        read_file(work.file("error.log")));
        return true;
    }
    // Records the reason and returns false, so each step of start can end with return fail(...).
    bool fail(const std::string& why) {
        error = why;
        return false;
    }

    // Runs curl with args against the server; path is appended to the base URL.
    Response curl(const std::string& path, std::vector<std::string> args = {}) {
        // Old output files are removed, so a curl run that writes nothing cannot leave an earlier
        // response behind to be read.
        fs::remove(work.file("headers"));
        fs::remove(work.file("body"));
        // -o and -D put the body and the headers in files. -w prints the status code on curl's
        // standard output, which is captured in curl.out.
        std::vector<std::string> argv{"curl", "-s", "-S", "-o", work.file("body"), "-D", work.file("headers"),
                                      "-w", "%{http_code}", "--max-time", "60"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(kHttpPort) + path);
        auto t0 = std::chrono::steady_clock::now();
        orvik::test::Process p(argv, work.file("curl.out"));
        // The wait allows 10 s more than curl's own --max-time of 60 s.
        p.wait(70000ms);
        Response r;
        r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        r.headers = read_file(work.file("headers"));
        r.body = read_file(work.file("body"));
        std::string code = read_file(work.file("curl.out"));
        fs::remove(work.file("curl.out"));
        // The status is read from the last three characters of curl.out, so "404" gives 404. An
        // empty file gives 0.
        r.status = atoi(code.substr(code.size() > 3 ? code.size() - 3 : 0).c_str());
        return r;
    }
};

// Set by main after the stage has started, and cleared before the stage ends. Tests fail at once
// while it is null.
Stage* stage = nullptr;

class WebApi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stage) << "stage not set up";
        // Each test starts with no recorded requests and an empty script.
        stage->ui.clear();
        stage->ui.set_script("");
    }
    // webapi's standard error goes to lighttpd's: a sanitizer report there fails the test.
    void TearDown() override {
        // The logs are read whole and are never truncated, so a report from one test also fails
        // every test after it.
        std::string log = read_file(stage->work.file("lighttpd.out")) + read_file(stage->work.file("error.log"));
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    Response curl(const std::string& path, std::vector<std::string> args = {}) {
        return stage->curl(path, std::move(args));
    }
    // The one request fake-ui got, as JSON.
    Json forwarded() {
        // Waits up to 2 s for requests to the service and expects exactly one. With none, the
        // empty text gives a Json whose root is null.
        auto bodies = stage->ui.wait_for(kService, 2000ms);
        EXPECT_EQ(bodies.size(), 1u);
        return Json(bodies.empty() ? "" : bodies.back());
    }
    // Counts without waiting. Callers that expect nothing either sleep first or rely on webapi
    // having already ended.
    size_t forwarded_count() { return stage->ui.bodies(kService).size(); }
    // Writes the content into the work directory and returns its path, for curl to send.
    std::string file(const char* name, const std::string& content) {
        std::string p = stage->work.file(name);
        write_file(p, content);
        return p;
    }
    std::string sha256(const std::string& path) {
        std::string out = stage->work.file("sha.out");
        fs::remove(out);
        orvik::test::Process p({"sha256sum", path}, out);
        p.wait(10000ms);
        std::string line = read_file(out);
        // sha256sum prints the hash, a space and the path; only the part before the first space is
        // kept.
        return line.substr(0, line.find(' '));
    }
    // A fixed seed gives the same bytes on every run, so a failure repeats.
    static std::string random_bytes(size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }
    // Own error object of the gateway: status and message.
    static void expect_own_reply(const Response& r, int status, const char* message) {
        // Checks a reply the gateway made itself: the HTTP status and the code match, the message
        // is the given one, the timestamp is within 10 s of now, and data is an empty object.
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << r.headers;
        Json j(r.body);
        ASSERT_TRUE(j.root) << r.body;
        EXPECT_EQ(cJSON_GetNumberValue(j.get("code")), status);
        EXPECT_STREQ(cJSON_GetStringValue(j.get("message")), message);
        EXPECT_NEAR(cJSON_GetNumberValue(j.get("timestamp")), static_cast<double>(time(nullptr)), 10);
        EXPECT_EQ(j.data(), "{}");
    }
};

TEST_F(WebApi, GetWithQueryIsForwardedAndTheReplyRelayedVerbatim) {
    const std::string reply = "{\"code\": 404, \"message\":\"no such thing\" , \"n\":[1,2]}";
    // fake-ui answers the service with HTTP 200 and this body. The body's odd spacing must reach
    // the client unchanged.
    stage->ui.set_script(std::string(kService) + " 200 body=" + reply);
    Response r = curl("/api/x?a=1&username=u&password=p&b=x+y%21");
    // The HTTP status is taken from the code in the reply.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, reply);
    EXPECT_NE(r.headers.find("Cache-Control: no-cache,no-store"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    Json req = forwarded();
    // The uri is forwarded as it was sent, still encoded. data holds the decoded query without
    // username and password.
    EXPECT_STREQ(cJSON_GetStringValue(req.get("uri")), "/api/x?a=1&username=u&password=p&b=x+y%21");
    EXPECT_STREQ(cJSON_GetStringValue(req.get("method")), "GET");
    EXPECT_EQ(req.data(), "{\"a\":\"1\",\"b\":\"x y!\"}");
}

TEST_F(WebApi, ServiceRepliesBecomeTheResponse) {
    const struct {
        const char* what;
        const char* rule;  // after the service path
        int status;
        const char* relayed;  // the body relayed as it is, or NULL for an own reply
        const char* message;
    } cases[] = {
        {"code as HTTP status", "200 body={\"code\":201,\"x\":1}", 201, "{\"code\":201,\"x\":1}", nullptr},
        {"code looked up without case", "200 body={\"CODE\":409}", 409, "{\"CODE\":409}", nullptr},
        {"code not a number", "200 body={\"code\":\"abc\"}", 200, "{\"code\":\"abc\"}", nullptr},
        {"code zero", "200 body={\"code\":0}", 200, "{\"code\":0}", nullptr},
        {"code out of range", "200 body={\"code\":700}", 502, nullptr, "The service response status is invalid"},
        {"code too small", "200 body={\"code\":42}", 502, nullptr, "The service response status is invalid"},
        {"no body", "200", 200, nullptr, "OK"},
        {"not JSON", "200 body=hello", 500, nullptr, "The service response format is incorrect"},
        {"JSON without code", "200 body={\"status\":1}", 500, nullptr, "The service response format is incorrect"},
        {"service refuses", "400 body={\"code\":200}", 501, nullptr, "Service operation not supported"},
    };
    // Codes 201 and 409 become the HTTP status, whatever the case of the key. A code that is not a
    // number, or is 0, leaves the status at 200, and 700 or 42 gives 502. No body gives the
    // gateway's own 200 OK. A body that is not JSON, or has no code, gives 500. A service answer
    // other than 200 gives 501.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stage->ui.set_script(std::string(kService) + " " + c.rule);
        Response r = curl("/api/status");
        if (c.relayed) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.relayed);
        } else {
            expect_own_reply(r, c.status, c.message);
        }
    }
}

TEST_F(WebApi, SilentServiceGives501AfterTheWait) {
    stage->ui.set_script(std::string(kService) + " 200 silent");
    Response r = curl("/api/slow");
    expect_own_reply(r, 501, "Service operation not supported");
    // The gateway's own 501 comes only after the reply wait, so the run takes at least 380 ms but
    // well under 3 s. The request was still sent exactly once.
    EXPECT_GE(r.took, 380ms);
    EXPECT_LT(r.took, 3000ms);
    EXPECT_EQ(forwarded_count(), 1u);
}

TEST_F(WebApi, FormBodyKeysAreAllSent) {
    // The query supplies c=3 and username=q; the form body supplies username, password and b.
    Response r = curl("/api/login?c=3&username=q", {"-d", "username=u&password=p&b=2+2"});
    expect_own_reply(r, 200, "OK");
    Json req = forwarded();
    EXPECT_STREQ(cJSON_GetStringValue(req.get("method")), "POST");
    // data lists the query keys first, then the form keys. The body's username and password are
    // sent, while the query's username q is not.
    EXPECT_EQ(req.data(), "{\"c\":\"3\",\"b\":\"2 2\",\"password\":\"p\",\"username\":\"u\"}");
}

TEST_F(WebApi, JsonBodyIsMergedOverTheQuery) {
    const struct {
        const char* what;
        const char* body;
        const char* data;
    } cases[] = {
        {"members replace query strings", "{\"a\": 1, \"b\": {\"c\": 2}, \"d\": [true]}",
         "{\"a\":1,\"z\":\"q\",\"b\":{\"c\":2},\"d\":[true]}"},
        {"later object kept against a repeated object", "{\"o\": {\"x\": 1}, \"o\": {\"y\": 2}}",
         "{\"a\":\"x\",\"z\":\"q\",\"o\":{\"x\":1}}"},
        {"bad JSON adds nothing", "{\"a\": ", "{\"a\":\"x\",\"z\":\"q\"}"},
        {"top level not an object", "[1,2]", "{\"a\":\"x\",\"z\":\"q\"}"},
    };
    // The JSON body is merged into the query data. Its members replace query strings, keep their
    // own types and come after the query keys. With a repeated object key, only the first object
    // is kept. JSON that does not parse, or is not an object, adds nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, because forwarded expects exactly one request.
        stage->ui.clear();
        Response r = curl("/api/j?a=x&z=q", {"-H", "Content-Type: application/json; charset=utf-8",
                                             "--data-binary", c.body});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(forwarded().data(), c.data);
    }
}

TEST_F(WebApi, WholeUploadIsStoredAndItsPathSent) {
    // 300 KiB of random bytes exercise the binary path, and the stored copy is compared by hash.
    const std::string content = random_bytes(300 * 1024, 1);
    std::string src = file("photo.src", content);
    Response r = curl("/api/upload?kind=pic",
                      {"-F", "title=hello", "-F", "file=@" + src + ";filename=a.bin"});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sha256(stage->var.file("a.bin")), sha256(src));
    // The file part itself is not forwarded. data gets the other fields, with the stored path,
    // /var/a.bin, last.
    EXPECT_EQ(forwarded().data(), "{\"kind\":\"pic\",\"title\":\"hello\",\"resource_path\":\"/var/a.bin\"}");
}

TEST_F(WebApi, SlicedUploadAnswersTryingUntilTheLastSlice) {
    const std::string content = random_bytes(100 * 1024 + 17, 2);
    std::string src = file("sliced.src", content);
    // The cut points split 102417 bytes into slices of 40000, 40000 and 22417 bytes.
    const size_t cut[] = {0, 40000, 80000, content.size()};
    for (int cur = 1; cur <= 3; ++cur) {
        SCOPED_TRACE(cur);
        std::string slice = file("slice", content.substr(cut[cur - 1], cut[cur] - cut[cur - 1]));
        Response r = curl("/api/upload", {"-F", "all_slice=3", "-F", "cur_slice=" + std::to_string(cur), "-F",
                                          "file=@" + slice + ";filename=b.bin"});
        EXPECT_EQ(r.status, 200);
        if (cur < 3) {
            EXPECT_EQ(r.body, kTrying);
            EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos);
            // Nothing reaches the service until the last slice.
            EXPECT_EQ(forwarded_count(), 0u);
        }
    }
    EXPECT_EQ(sha256(stage->var.file("b.bin")), sha256(src));
    // After the last slice, the service gets the slice fields and the path of the joined file.
    EXPECT_EQ(forwarded().data(), "{\"all_slice\":\"3\",\"cur_slice\":\"3\",\"resource_path\":\"/var/b.bin\"}");
}

// Uploads of one name at the same time: each stores through a file of its own, so the name
// ends with one whole content, never a mix, and nothing half-written stays behind.
TEST_F(WebApi, UploadsOfOneNameAtOnceEndWithOneWholeContent) {
    constexpr int kClients = 4;
    std::vector<std::string> sums;
    std::vector<std::string> sources;
    // The sizes are 2 MiB, 3 MiB + 7, 4 MiB + 14 and 5 MiB + 21 bytes.
    for (int i = 0; i < kClients; ++i) {
        // Sizes differ, so a shorter content written over a longer one would leave a mixed tail.
        std::string content = random_bytes((2 + size_t(i)) * 1024 * 1024 + 7 * size_t(i), 10 + unsigned(i));
        sources.push_back(file(("same" + std::to_string(i) + ".src").c_str(), content));
        sums.push_back(sha256(sources.back()));
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // All four curl processes are created before the first one is waited on, so their uploads
        // overlap. Each writes its status code to its own file.
        std::vector<orvik::test::Process> clients;
        for (int i = 0; i < kClients; ++i) {
            std::string out = stage->work.file("same" + std::to_string(round) + "-" + std::to_string(i) + ".out");
            clients.emplace_back(std::vector<std::string>{"curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}",
                                                          "--max-time", "60", "-F",
                                                          "file=@" + sources[size_t(i)] + ";filename=same.bin",
                                                          "http://127.0.0.1:" + std::to_string(kHttpPort) + "/api/upload"},
                                 out);
        }
        for (int i = 0; i < kClients; ++i) {
            EXPECT_EQ(clients[size_t(i)].wait(70000ms), 0);
            EXPECT_EQ(read_file(stage->work.file("same" + std::to_string(round) + "-" + std::to_string(i) + ".out")),
                      "200")
                << "client " << i;
        }
        // The stored file must hash to one of the four sources.
        std::string got = sha256(stage->var.file("same.bin"));
        EXPECT_NE(std::find(sums.begin(), sums.end(), got), sums.end()) << "the stored file is a mix";
        // After each round, no entry in var may have .same.bin in its name.
        for (const auto& entry : fs::directory_iterator(stage->var.path())) {
            std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".same.bin"), std::string::npos) << "left behind: " << name;
        }
    }
}

TEST_F(WebApi, SliceOutOfOrderIsRefused) {
    std::string slice = file("slice", "data");
    Response r = curl("/api/upload", {"-F", "all_slice=3", "-F", "cur_slice=2", "-F",
                                      "file=@" + slice + ";filename=c.bin"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kInternalError);
    EXPECT_FALSE(fs::exists(stage->var.file("c.bin")));
    EXPECT_EQ(forwarded_count(), 0u);
}

TEST_F(WebApi, UploadsCannotLeaveVar) {
    std::string src = file("evil.src", "evil");
    // A client path keeps only its last component and lands in /var.
    Response r = curl("/api/upload", {"-F", "file=@" + src + ";filename=../../orvik/evil1"});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_file(stage->var.file("evil1")), "evil");
    EXPECT_EQ(forwarded().data(), "{\"resource_path\":\"/var/evil1\"}");

    // Each dir points outside var: the outside directory, /orvik given absolute or relative, a
    // path climbing out of /var, and a sibling that shares its prefix. Every one is refused with
    // 500, and nothing is forwarded.
    const std::vector<std::string> dirs = {stage->outside.path(), "/orvik", "../orvik", "/var/../orvik", "/var2"};
    for (const std::string& dir : dirs) {
        SCOPED_TRACE(dir);
        stage->ui.clear();
        Response bad = curl("/api/upload", {"-F", "dir=" + dir, "-F", "file=@" + src + ";filename=evil2"});
        EXPECT_EQ(bad.status, 500);
        EXPECT_EQ(bad.body, kInternalError);
        EXPECT_EQ(forwarded_count(), 0u);
    }
    // Neither the outside directory nor /orvik got a file, and evil2 was not stored in var either.
    EXPECT_TRUE(fs::is_empty(stage->outside.path()));
    EXPECT_TRUE(fs::is_empty(stage->orvik.path()));
    EXPECT_FALSE(fs::exists(stage->var.file("evil2")));
}

TEST_F(WebApi, MalformedMultipartKeepsTheGoodFields) {
    const struct {
        const char* what;
        std::string body;
        const char* data;
    } cases[] = {
        {"part without name",
         "--B\r\nContent-Disposition: form-data; id=\"x\"\r\n\r\nv\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"ok\"\r\n\r\n1\r\n--B--\r\n",
         "{\"q\":\"1\",\"ok\":\"1\"}"},
        {"part without header end",
         "--B\r\nContent-Disposition: form-data; name=\"ok\"\r\n\r\n1\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"bad\"\r\n--B--\r\n",
         "{\"q\":\"1\",\"ok\":\"1\"}"},
        // Without a closing delimiter the last 4 bytes are still taken for one.
        {"cut short", "--B\r\nContent-Disposition: form-data; name=\"ok\"\r\n\r\n12345678",
         "{\"q\":\"1\",\"ok\":\"1234\"}"},
        {"no delimiter at all", "just some text", "{\"q\":\"1\"}"},
    };
    // In each row, the fields that decode well reach the service together with q=1 from the query.
    // A body with no delimiter at all leaves only q.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stage->ui.clear();
        std::string body = file("multipart.body", c.body);
        Response r = curl("/api/m?q=1", {"-H", "Content-Type: multipart/form-data; boundary=B",
                                         "--data-binary", "@" + body});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(forwarded().data(), c.data);
    }
}

TEST_F(WebApi, UnknownMethodIsNotForwarded) {
    Response r = curl("/api/x?a=1", {"-X", "PATCH", "-d", "a=2"});
    // PATCH gets the gateway's own 501, even with a body.
    expect_own_reply(r, 501, "That method is not implemented.");
    // The count does not wait, so a short pause gives any stray request time to arrive.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(forwarded_count(), 0u);
}

// A method that needs a body, sent without one, ends webapi with status 1 and no output:
// the web server answers with its own error and the user interface never acts on it.
TEST_F(WebApi, BodilessRequestsAreNotForwarded) {
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"DELETE", {"-X", "DELETE"}},
        {"DELETE with length 0", {"-X", "DELETE", "-H", "Content-Length: 0"}},
        {"POST with length 0", {"-X", "POST", "-H", "Content-Length: 0"}},
        {"PUT with an empty body", {"-X", "PUT", "-d", ""}},
        {"unknown method", {"-X", "PATCH"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = curl("/api/item?id=7", c.args);
        // This 500 comes from the web server: its body has no code member, so it is not a reply of
        // the gateway.
        EXPECT_EQ(r.status, 500) << r.headers << r.body;
        EXPECT_EQ(r.body.find("\"code\""), std::string::npos) << r.body;
    }
    // webapi has ended before curl has its answer: anything it sent is recorded by now.
    EXPECT_EQ(forwarded_count(), 0u);
    // The same DELETE with a body goes through, so the refusals above are the missing body's.
    Response r = curl("/api/item?id=7", {"-X", "DELETE", "-d", "why=old"});
    // The gateway gives its own 200 OK after the request is sent, and data holds both the query's
    // id and the body's field.
    expect_own_reply(r, 200, "OK");
    Json req = forwarded();
    EXPECT_STREQ(cJSON_GetStringValue(req.get("method")), "DELETE");
    EXPECT_EQ(req.data(), "{\"id\":\"7\",\"why\":\"old\"}");
    // Exactly one request arrived in total, so none of the refused ones reached the service.
    EXPECT_EQ(forwarded_count(), 1u);
}

TEST_F(WebApi, OversizedRequestsAreRefused) {
    // Above the body limit.
    std::string big = stage->work.file("big.body");
    {
        std::string chunk(1024 * 1024, 'a');
        std::string all;
        // 17 chunks of 1 MiB give 17825792 bytes, which is above the 16777216-byte body limit.
        for (int i = 0; i < 17; ++i) all += chunk;
        write_file(big, all);
    }
    Response r = curl("/api/big", {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + big});
    expect_own_reply(r, 413, "The request body is too large.");
    // Removed at once, since it is the largest file in the work directory.
    fs::remove(big);

    // Within the body limit, but too large for one message to the service.
    std::string json = "{\"blob\":\"" + std::string(40000, 'b') + "\"}";
    std::string body = file("json.body", json);
    r = curl("/api/big", {"-H", "Content-Type: application/json", "--data-binary", "@" + body});
    // A JSON body of about 40 KB passes the body limit, but is refused as too large for one
    // message to the service, and nothing is forwarded.
    expect_own_reply(r, 413, "The request is too large for the service.");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(forwarded_count(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases (ctest discovery) must not need root or start anything.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // The stage lives in main for the whole run. Tests reach it through the global pointer, which
    // is cleared before the stage is destroyed.
    Stage s;
    if (!s.start()) {
        // When the stage fails to start, no test runs and the reason is printed.
        fprintf(stderr, "webapi system test: %s\n", s.error.c_str());
        return 1;
    }
    stage = &s;
    int rc = RUN_ALL_TESTS();
    stage = nullptr;
    return rc;
}
