// HTTP/1 framing over raw sockets: requests whose body length is uncertain or
// whose head cannot be read get one answer and the connection closes; whatever
// follows on it is never taken for a second request. Heads that never complete
// end the connection after the head time limit.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "test_server.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

class Raw {
public:
    explicit Raw(unsigned short port) : socket_(ctx_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void write(std::string_view bytes) {
        boost::system::error_code ec;  // the server may already have closed
        asio::write(socket_, asio::buffer(bytes), ec);
    }
    void close_send() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }
    // Everything until the server closes the connection (or resets it).
    std::string read_to_end() {
        std::string all;
        boost::system::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(all), ec);
        return all;
    }

private:
    asio::io_context ctx_;
    tcp::socket socket_;
};

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A second request hidden in the body: a server that misreads the framing
// answers it too.
const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Framing, UncertainBodyLengthsAreRefusedAndTheConnectionCloses) {
    TestServer server;
    struct Case {
        std::string transfer_encoding;  // the header lines
        std::string status;
    };
    const Case cases[] = {
        {"Transfer-Encoding: gzip\r\n", "400"},
        {"Transfer-Encoding: identity\r\n", "400"},
        {"Transfer-Encoding: xchunked\r\n", "400"},
        {"Transfer-Encoding: chunked, identity\r\n", "400"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "400"},
        {"Transfer-Encoding: chunked, chunked\r\n", "400"},
        {"Transfer-Encoding: \r\n", "400"},
        {"Transfer-Encoding: gzip, chunked\r\n", "501"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400"},
    };
    for (const auto& c : cases) {
        Raw client(server.port());
        client.write("POST /ignore HTTP/1.1\r\nHost: x\r\n" + c.transfer_encoding + "\r\n" + smuggled);
        client.close_send();
        const std::string answer = client.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << c.transfer_encoding << answer;
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.transfer_encoding << answer;
        EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
    }
    // A final chunked coding is served as before.
    Raw chunked(server.port());
    chunked.write(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.read_to_end().starts_with("HTTP/1.1 200 "));
}

// RFC 9110 section 10.1.1: "100 Continue" goes to an HTTP/1.1 client that
// asks for it, once its body is wanted; an HTTP/1.0 client's expectation is
// ignored, since it knows no interim answers.
TEST(Framing, OnlyAnHttp11ClientIsToldToContinue) {
    TestServer server;
    for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
        Raw client(server.port());
        client.write("POST /echo " + version +
                     "\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                     "Expect: 100-continue\r\nConnection: close\r\n\r\n{}");
        const std::string answer = client.read_to_end();
        const bool continues = version == "HTTP/1.1";
        EXPECT_EQ(count_of(answer, " 100 Continue\r\n"), continues ? 1u : 0u) << version << ": " << answer;
        const std::size_t final_at = continues ? std::string("HTTP/1.1 100 Continue\r\n\r\n").size() : 0;
        EXPECT_EQ(answer.compare(final_at, 13, version + " 200 "), 0) << version << ": " << answer;
    }
}

constexpr char nul_field[] = "GET /health HTTP/1.1\r\nHost: x\0y\r\n\r\n";

TEST(Framing, HeadsThatCannotBeReadAreAnsweredThenClosed) {
    TestServer server;
    std::string many_fields;
    for (int i = 0; i < 2000; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
    struct Case {
        std::string name;
        std::string head;
        std::string status;
    };
    const Case cases[] = {
        {"8 KB query", "GET /health?q=" + std::string(8200, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
        {"64 KB field", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65536, 'b') + "\r\n\r\n", "431"},
        {"2000 fields", "GET /health HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", "431"},
        {"bad method", "G(T /health HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
        {"field without colon", "GET /health HTTP/1.1\r\nHost x\r\n\r\n", "400"},
        {"NUL in a field", std::string(nul_field, sizeof nul_field - 1), "400"},
        {"bad version", "GET /health HTTP/9.x\r\nHost: x\r\n\r\n", "400"},
    };
    for (const auto& c : cases) {
        Raw client(server.port());
        client.write(c.head + smuggled);
        client.close_send();
        const std::string answer = client.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << c.name << ": " << answer.substr(0, 200);
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.name;
        EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << c.name;
    }
    HttpRequest r;
    r.url = server.url("/health");
    EXPECT_EQ(send(r).status, 200);
}

// RFC 9112 section 3.2: an HTTP/1.1 request without a Host field, and any
// request with two or with an invalid value, is refused and the connection
// closes; HTTP/1.0 without one is served. A target in absolute form is served
// by the path it holds.
TEST(Framing, HostFieldsAndTheAbsoluteForm) {
    TestServer server;
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    Raw plain(server.port());
    plain.write("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string health = plain.read_to_end();
    ASSERT_TRUE(health.starts_with("HTTP/1.1 200 ")) << health;
    const std::string health_body = health.substr(health.find("\r\n\r\n"));

    struct Case {
        std::string name;
        std::string head;
        std::string answer;  // how the only answer begins
    };
    const Case cases[] = {
        {"1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"1.1 with two", "GET /health HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
        {"1.1 with a space in it", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 "},
        {"1.1 with a path in it", "GET /health HTTP/1.1\r\nHost: x/health\r\n\r\n", "HTTP/1.1 400 "},
        {"1.0 with two", "GET /health HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 "},
        {"absolute form without Host", "GET http://" + authority + "/health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
        {"absolute form", "GET http://" + authority + "/health HTTP/1.1\r\nHost: " + authority + "\r\n\r\n",
         "HTTP/1.1 200 "},
        {"absolute form, 1.0 without Host", "GET http://" + authority + "/health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
    };
    for (const auto& c : cases) {
        Raw client(server.port());
        // A second request follows the first: it is answered only when the first
        // was served and kept the connection open.
        client.write(c.head + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        client.close_send();
        const std::string answer = client.read_to_end();
        EXPECT_TRUE(answer.starts_with(c.answer)) << c.name << ": " << answer.substr(0, 200);
        const bool refused = c.answer.ends_with(" 400 ");
        const bool kept = c.answer.starts_with("HTTP/1.1") && !refused;
        EXPECT_EQ(count_of(answer, "HTTP/1."), kept ? 2u : 1u) << c.name << ": " << answer;
        if (refused) {
            EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n"), health_body.size()), health_body) << c.name;
        }
    }

    // The body of a request in absolute form is read as for any other.
    Raw echo(server.port());
    echo.write("POST http://" + authority +
               "/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
               "Connection: close\r\n\r\n{}");
    const std::string echoed = echo.read_to_end();
    EXPECT_TRUE(echoed.starts_with("HTTP/1.1 200 ")) << echoed;
    EXPECT_TRUE(echoed.ends_with("\r\n\r\n2")) << echoed;
}

TEST(Framing, HeadsNotCompleteInTimeEndTheConnection) {
    server::PlainLimits limits;
    limits.head = 300ms;
    TestServer server(std::chrono::milliseconds{15'000}, TestServer::Stop::signal, limits);
    const auto start = std::chrono::steady_clock::now();
    Raw silent(server.port());
    Raw trickle(server.port());
    trickle.write("GET /health HTTP/1.1\r\n");
    Raw kept(server.port());
    kept.write("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    std::thread dribble([&] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(50ms);
            trickle.write("X");  // a byte at a time does not extend the limit
        }
    });
    EXPECT_EQ(silent.read_to_end(), "");
    const std::string idle_answer = kept.read_to_end();  // closed after the keep-alive wait
    EXPECT_TRUE(idle_answer.starts_with("HTTP/1.1 200 ")) << idle_answer;
    EXPECT_EQ(count_of(idle_answer, "HTTP/1.1 "), 1u);
    dribble.join();
    EXPECT_EQ(trickle.read_to_end(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // A request that arrives in time is served, and so is the next within the limit.
    Raw client(server.port());
    client.write("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(150ms);
    client.write("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(count_of(client.read_to_end(), "HTTP/1.1 200 "), 2u);
}

// A keep-alive connection idle for longer than a moment ends its task and
// parks. The head limit still runs from the end of its last answer, and its
// next request is served however it arrives.
TEST(Framing, ParkedConnectionsKeepTheHeadLimitAndServeOn) {
    server::PlainLimits limits;
    limits.head = 4000ms;
    TestServer server(std::chrono::milliseconds{15'000}, TestServer::Stop::signal, limits);
    const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // the next request, written with pauses after 2.5 s
        std::size_t answers;
    };
    const std::vector<Case> cases = {
        {"whole", {last}, 2},
        {"in pieces", {last.substr(0, 3), last.substr(3, 20), last.substr(23)}, 2},
        {"begun but never complete", {last.substr(0, 3)}, 1},
        {"never", {}, 1},
    };
    std::vector<std::unique_ptr<Raw>> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        clients.push_back(std::make_unique<Raw>(server.port()));
        clients.back()->write(get);
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < cases.size(); ++i)
        writers.emplace_back([&, i] {
            // Parked by then (after one to two seconds idle); the pieces end
            // well before the limit (4 s after the first answer).
            std::this_thread::sleep_for(2500ms);
            for (const auto& piece : cases[i].pieces) {
                clients[i]->write(piece);
                std::this_thread::sleep_for(300ms);
            }
        });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string answers = clients[i]->read_to_end();
        EXPECT_EQ(count_of(answers, "HTTP/1.1 200 "), cases[i].answers) << answers;
        EXPECT_EQ(count_of(answers, "HTTP/1.1 "), cases[i].answers) << answers;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
    for (auto& writer : writers) writer.join();
}

TEST(HeadLimit, ARequestPastItsDeadlineGets504AndTheConnectionServesOn) {
    // One timer keeps both limits of a connection; each is kept whether it is
    // the shorter or the longer of the two.
    for (auto [deadline, head] : {std::pair{200ms, 2000ms}, std::pair{200ms, 100ms}}) {
        SCOPED_TRACE(std::to_string(deadline.count()) + " ms deadline, " + std::to_string(head.count()) + " ms head");
        server::PlainLimits limits;
        limits.head = head;
        TestServer server(deadline, TestServer::Stop::signal, limits);
        Raw client(server.port());
        const auto start = std::chrono::steady_clock::now();
        client.write("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
        client.write("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        client.write("GET /sleep HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string answers = client.read_to_end();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(count_of(answers, "HTTP/1.1 504 "), 2u) << answers;
        EXPECT_EQ(count_of(answers, "HTTP/1.1 200 "), 1u) << answers;
        EXPECT_LT(answers.find("HTTP/1.1 504 "), answers.find("HTTP/1.1 200 ")) << answers;
        EXPECT_EQ(count_of(answers, R"({"error":"request_timeout"})"), 2u) << answers;
        EXPECT_GE(took, 2 * deadline);
        EXPECT_LT(took, 2 * deadline + 1500ms);
    }
}

}  // namespace
}  // namespace qel::test
