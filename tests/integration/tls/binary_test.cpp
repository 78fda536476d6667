// The real binary in TLS mode, with curl and openssl s_client as independent
// clients: protocols by ALPN and without, client certificates, protocol
// versions, the start-up messages of the TLS material, Ctrl-C, and an accept
// loop that survives running out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "material.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

Environment tls_env(const TestDatabase& db, const std::string& cert, const std::string& key, const std::string& ca) {
    return {{"QEL_DATABASE_URL", db.url()},
            {"QEL_TLS_CERT", material().path(cert)},
            {"QEL_TLS_KEY", material().path(key)},
            {"QEL_CLIENT_CA", material().path(ca)}};
}

class TlsBinary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db_ = new TestDatabase();
        server_ = ServerProcess::start(tls_env(*db_, "server.pem", "server.key", "ca.pem")).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete db_;
    }
    static unsigned short port() { return server_->port(); }
    static HttpResponse health(HttpVersion version, const std::string& client = "") {
        HttpRequest r;
        r.url = "https://127.0.0.1:" + std::to_string(port()) + "/health";
        r.version = version;
        r.tls = tls_options(client);
        r.timeout_ms = 5'000;
        return send(r);
    }
    static inline TestDatabase* db_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
};

bool answered(const std::string& out) { return out.find("HTTP/1.1 200 OK") != std::string::npos; }

TEST_F(TlsBinary, HealthOverHttp2AndHttp11) {
    for (const std::string client : {"", "client"}) {
        auto h2 = health(HttpVersion::http2_prior_knowledge, client);
        EXPECT_EQ(h2.status, 200) << h2.error;
        EXPECT_EQ(h2.http_version, 2);
        auto h1 = health(HttpVersion::http1_1, client);
        EXPECT_EQ(h1.status, 200) << h1.error;
        EXPECT_EQ(h1.http_version, 11);
    }
}

// Whatever ALPN agreed (h2, http/1.1, both offered, or nothing), the client's
// first bytes choose the protocol: an HTTP/1.1 request gets an HTTP/1.1 answer,
// and the HTTP/2 connection preface gets HTTP/2.
TEST_F(TlsBinary, TheFirstBytesChooseTheProtocolWhateverAlpnAgreed) {
    struct Case {
        std::string args;
        std::string negotiated;
    };
    for (const auto& c : {Case{"-alpn h2", "ALPN protocol: h2"}, Case{"-alpn http/1.1", "ALPN protocol: http/1.1"},
                          Case{"-alpn h2,http/1.1", "ALPN protocol: h2"}, Case{"", "No ALPN negotiated"}}) {
        std::string out = s_client(port(), c.args);
        EXPECT_NE(out.find(c.negotiated), std::string::npos) << c.args << "\n" << out;
        EXPECT_TRUE(answered(out)) << c.args << "\n" << out;
    }
    // The curl command offers "h2" and, with it agreed, sends the preface: served as HTTP/2.
    const std::string curl = shell_output("curl -sS -v --http2 --max-time 10 --cacert '" + material().path("ca.pem") +
                                          "' https://127.0.0.1:" + std::to_string(port()) + "/health");
    EXPECT_NE(curl.find("ALPN: server accepted h2"), std::string::npos) << curl;
    EXPECT_NE(curl.find("< HTTP/2 200"), std::string::npos) << curl;
}

TEST_F(TlsBinary, UnknownAlpnAndTls11AreRefusedInTheHandshake) {
    std::string unknown = s_client(port(), "-alpn spdy/3");
    EXPECT_FALSE(answered(unknown)) << unknown;
    EXPECT_NE(unknown.find("no application protocol"), std::string::npos) << unknown;

    // The client's own floor lowered so that it really offers TLS 1.1.
    std::string old = s_client(port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    EXPECT_FALSE(answered(old)) << old;
    EXPECT_NE(old.find("protocol version"), std::string::npos) << old;
    EXPECT_TRUE(answered(s_client(port(), "-tls1_2")));
    EXPECT_TRUE(answered(s_client(port(), "-tls1_3")));
}

TEST_F(TlsBinary, ClientCertificates) {
    const auto& m = material();
    EXPECT_TRUE(answered(s_client(port(), "-cert " + m.path("client.pem") + " -key " + m.path("client.key"))));
    std::string foreign = s_client(port(), "-cert " + m.path("intruder.pem") + " -key " + m.path("intruder.key"));
    EXPECT_FALSE(answered(foreign)) << foreign;
    EXPECT_NE(foreign.find("alert"), std::string::npos) << foreign;
    EXPECT_TRUE(answered(s_client(port(), "")));  // no certificate: admitted

    EXPECT_EQ(health(HttpVersion::http1_1, "client").status, 200);
    EXPECT_EQ(health(HttpVersion::http1_1, "intruder").status, 0);
    EXPECT_EQ(health(HttpVersion::http2_prior_knowledge, "intruder").status, 0);
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t open = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++open;
    return open;
}

TEST_F(TlsBinary, RunningOutOfDescriptorsDoesNotEndServing) {
    const pid_t pid = server_->process().pid();
    // The listening line comes before serving has opened all it needs (the
    // Ctrl-C handler's pipe among them): counted earlier, the limit would starve
    // start-up rather than accept. An answer proves serving runs; the count is
    // then taken once the answered connection's socket is gone, so it holds no
    // descriptor that is about to be freed.
    ASSERT_EQ(health(HttpVersion::http1_1).status, 200);
    std::size_t open = open_descriptors(pid);
    for (int settled = 0, tries = 0; settled < 3 && tries < 100; ++tries) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = open_descriptors(pid);
        settled = now == open ? settled + 1 : 0;
        open = now;
    }
    struct rlimit before {};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    // No descriptor left for an accepted connection: accept fails with EMFILE.
    struct rlimit starved = before;
    starved.rlim_cur = open;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);
    boost::asio::io_context io;
    auto waiting = connect_tcp(io, port());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(server_->process().running()) << server_->process().err();

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(health(HttpVersion::http1_1).status, 200);
    EXPECT_EQ(server_->process().err().find("TLS listener failed"), std::string::npos);
}

TEST_F(TlsBinary, CtrlCWithNoConnectionExitsWithZero) {
    TestDatabase db;
    auto server = ServerProcess::start(tls_env(db, "server.pem", "server.key", "ca.pem"));
    HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(server->port()) + "/health";
    r.tls = tls_options();
    ASSERT_EQ(send(r).status, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->stop(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(server->process().err().find("qel-control-plane:"), std::string::npos);
}

TEST(TlsStartup, MaterialMessagesAndIncompleteSettings) {
    TestDatabase db;
    struct Case {
        Environment env;
        std::string message;
    };
    const Case cases[] = {
        {tls_env(db, "no-such.pem", "server.key", "ca.pem"), "cannot read TLS material"},
        {tls_env(db, "client.pem", "server.key", "ca.pem"), "invalid TLS key/certificate pair"},
        {tls_env(db, "server.pem", "server.key", "server.key"), "empty client CA bundle"},
        {{{"QEL_DATABASE_URL", db.url()},
          {"QEL_TLS_CERT", material().path("server.pem")},
          {"QEL_TLS_KEY", material().path("server.key")}},
         "TLS requires certificate, key and client CA together"},
        {{{"QEL_DATABASE_URL", db.url()}, {"QEL_CLIENT_CA", material().path("ca.pem")}},
         "TLS requires certificate, key and client CA together"},
    };
    for (const auto& c : cases) {
        auto r = run_server(c.env, 10s);
        EXPECT_EQ(r.err, "qel-control-plane: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exit_code, 2) << c.message;
    }
}

}  // namespace
}  // namespace qel::test
