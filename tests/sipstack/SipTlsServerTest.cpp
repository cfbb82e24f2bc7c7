// Outgoing TLS against openssl's own server with a private CA made here: which certificate
// files are trusted, when the server name is sent, and how fast a refused handshake fails
// the registration that waited on it.
#include "tests/harness/TestSupport.h"
#include "tests/sipstack/SipPeer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace orvik::sip;
using namespace orvik::sip::test;
using orvik::test::Process;
using orvik::test::read_file;

namespace {

constexpr const char* registrar_name = "registrar.test";

bool run(const std::vector<std::string>& argv, const std::string& log) {
    Process p(argv, log);
    return p.wait(std::chrono::seconds(20)) == 0;
}

// A root and a server certificate it signed for the name and for 127.0.0.1, and a second
// root that signed nothing here.
class TlsRegistrar : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(orvik::test::enter_private_network()) << "needs root";
        std::string log = dir.file("openssl.log");
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto req = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = {"openssl", "req"};
            argv.insert(argv.end(), ec.begin(), ec.end());
            argv.insert(argv.end(), args.begin(), args.end());
            return run(argv, log);
        };
        ASSERT_TRUE(req({"-x509", "-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem"), "-subj",
                         "/CN=Door Test Root", "-days", "2"}));
        ASSERT_TRUE(req({"-x509", "-keyout", dir.file("other.key"), "-out", dir.file("other.pem"),
                         "-subj", "/CN=Unrelated Root", "-days", "2"}));
        ASSERT_TRUE(req({"-keyout", dir.file("srv.key"), "-out", dir.file("srv.csr"), "-subj",
                         std::string("/CN=") + registrar_name}));
        ASSERT_TRUE(orvik::test::write_file(
            dir.file("ext"), std::string("subjectAltName=DNS:") + registrar_name + ",IP:127.0.0.1\n"));
        ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", dir.file("srv.csr"), "-CA", dir.file("ca.pem"),
                         "-CAkey", dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("srv.pem"),
                         "-days", "2", "-extfile", dir.file("ext")},
                        log))
            << read_file(log);
        ASSERT_EQ(0, mkdir(dir.file("certs").c_str(), 0755));
    }

    // openssl s_server on 5061; its input is a pipe this test holds open, so it never sees
    // the end of its input and stays up.
    void start_server() {
        ASSERT_EQ(0, mkfifo(dir.file("in").c_str(), 0600));
        hold_ = open(dir.file("in").c_str(), O_RDWR);
        ASSERT_GE(hold_, 0);
        server_.start({"sh", "-c", "exec openssl s_server -accept 127.0.0.1:5061 -cert " + dir.file("srv.pem") +
                                       " -key " + dir.file("srv.key") + " -tlsextdebug < " + dir.file("in")},
                      dir.file("server.out"));
        ASSERT_TRUE(orvik::test::wait_until(
            [&] { return server_output().find("ACCEPT") != std::string::npos; }, std::chrono::seconds(10)));
    }
    std::string server_output() { return read_file(dir.file("server.out")); }

    void start_unit() {
        SipTlsOptions o;
        o.root_dir = dir.file("certs");
        us.ctx.set_tls_options(o);
        ASSERT_EQ(0, us.ctx.listen(SipProtocol::tls, "127.0.0.1", 0));
        us.ctx.add_dns_cache(registrar_name, "127.0.0.1");
    }

    int send_register(const std::string& registrar_host) {
        orvik::sip::MessagePtr reg;
        std::string from = std::string("sip:1011111@") + registrar_name;
        std::string registrar = "sip:" + registrar_host + ";transport=tls";
        int rid = us.ctx.register_build_initial_register(from.c_str(), registrar.c_str(), nullptr, 60, &reg);
        if (rid < 0 || us.ctx.register_send_register(rid, std::move(reg)) < 0) return -1;
        return rid;
    }

    // openssl's server serves one client in its life here: a new one for the next.
    void restart_server() {
        server_.stop();
        server_ = Process();
        if (hold_ >= 0) close(hold_);
        hold_ = -1;
        unlink(dir.file("in").c_str());
        unlink(dir.file("server.out").c_str());
        start_server();
    }

    // True once the server has the REGISTER, i.e. the handshake went through.
    bool server_got_register() { return server_got_register(us); }
    bool server_got_register(SipPeer& unit) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            unit.pump(5);
            if (server_output().find("REGISTER sip:") != std::string::npos) return true;
        }
        return false;
    }

    void TearDown() override {
        server_.stop();
        if (hold_ >= 0) close(hold_);
    }

    orvik::test::TempDir dir;
    SipPeer us;
    Process server_;
    int hold_ = -1;
};

// The root as an installer leaves it: a plain file of any name, or only a hashed link.
TEST_F(TlsRegistrar, EveryCertificateFileInTheDirectoryIsTrusted) {
    std::string hash_out = dir.file("hash.txt");
    ASSERT_TRUE(run({"openssl", "x509", "-hash", "-noout", "-in", dir.file("ca.pem")}, hash_out));
    const std::string hashed = dir.file("certs/" + read_file(hash_out).substr(0, 8) + ".0");
    const std::string plain = dir.file("certs/door-root.crt");
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "hashed link" : "plain file");
        unlink(plain.c_str());
        unlink(hashed.c_str());
        if (as_link) ASSERT_EQ(0, symlink(dir.file("ca.pem").c_str(), hashed.c_str()));
        else ASSERT_TRUE(orvik::test::write_file(plain, read_file(dir.file("ca.pem"))));
        restart_server();
        SipPeer unit;  // a fresh unit loads the directory as it is now
        SipTlsOptions o;
        o.root_dir = dir.file("certs");
        unit.ctx.set_tls_options(o);
        ASSERT_EQ(0, unit.ctx.listen(SipProtocol::tls, "127.0.0.1", 0));
        orvik::sip::MessagePtr reg;
        int rid = unit.ctx.register_build_initial_register(
            "sip:1011111@127.0.0.1", "sip:127.0.0.1;transport=tls", nullptr, 60, &reg);
        ASSERT_GT(rid, 0);
        ASSERT_EQ(0, unit.ctx.register_send_register(rid, std::move(reg)));
        EXPECT_TRUE(server_got_register(unit)) << server_output();
        EXPECT_FALSE(expect_event(unit, registration_failure, {}, 100));
    }
}

TEST_F(TlsRegistrar, ServerNameIsSentForANameAndNeverForAnAddress) {
    ASSERT_TRUE(orvik::test::write_file(dir.file("certs/door-root.pem"), read_file(dir.file("ca.pem"))));
    start_server();
    start_unit();
    ASSERT_GT(send_register("127.0.0.1"), 0);
    ASSERT_TRUE(server_got_register()) << server_output();
    EXPECT_EQ(std::string::npos, server_output().find("\"server name\"")) << server_output();

    restart_server();
    us.ctx.reset_transports();
    ASSERT_GT(send_register(registrar_name), 0);
    ASSERT_TRUE(server_got_register()) << server_output();
    EXPECT_NE(std::string::npos, server_output().find("\"server name\"")) << server_output();
}

TEST_F(TlsRegistrar, UnknownCertificateAuthorityFailsTheRegistrationAtOnceWithTheReason) {
    ASSERT_TRUE(orvik::test::write_file(dir.file("certs/unrelated.pem"), read_file(dir.file("other.pem"))));
    start_server();
    start_unit();
    testing::internal::CaptureStderr();
    auto sent = std::chrono::steady_clock::now();
    int rid = send_register(registrar_name);
    auto failure = expect_event(us, registration_failure, {}, 5000);
    auto took = std::chrono::steady_clock::now() - sent;
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_GT(rid, 0);
    ASSERT_TRUE(failure) << "no failure within 5 s";
    EXPECT_EQ(rid, failure->rid);
    // Well before the 32 s a transaction would wait for an answer.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_NE(std::string::npos, log.find("unable to get local issuer certificate")) << log;
    EXPECT_EQ(std::string::npos, server_output().find("REGISTER sip:"));
}

}  // namespace
