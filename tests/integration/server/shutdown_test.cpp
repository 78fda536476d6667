/*
 * Tests how serving ends once shut_down is called. With nothing open it ends at once, and idle,
 * parked or silent connections are closed straight away. A request in progress over HTTP/1.1 or
 * HTTP/2 is answered first, and the server ends only after that drain. RawClient holds plain
 * sockets open in exact states, and /hold with gate().open decides when the held answer may go
 * out, so ended_cleanly can be checked both before and after it.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "core/layers.hpp"
#include "h2_client.hpp"
#include "support/http_client.hpp"
#include "test_server.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A raw client connection, to hold it open idle or mid-request.
class RawClient {
public:
    // Blocking connect to the loopback port; the socket's own io_context is never run, since every
    // call is synchronous.
    explicit RawClient(unsigned short port) : socket_(ctx_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Everything until the server closes the connection.
    std::string read_to_end() {
        std::string all;
        boost::system::error_code ec;
        // Reads until the server closes; the end-of-file error is expected and dropped, so
        // whatever arrived is returned.
        asio::read(socket_, asio::dynamic_buffer(all), ec);
        return all;
    }

private:
    asio::io_context ctx_;
    tcp::socket socket_;
};

// Keep-alive by default under HTTP/1.1, so the connection stays open after the answer.
constexpr std::string_view get_health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view get_hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Shutdown, WithNoConnectionServingEndsAtOnce) {
    TestServer server;
    server.shut_down();
    EXPECT_TRUE(server.ended_cleanly(5s));
}

TEST(Shutdown, CtrlCEndsServing) {
    TestServer server(core::request_deadline, TestServer::Stop::interrupt);
    HttpRequest r;
    r.url = server.url("/health");
    // A SIGINT raised before serving installs its handler would take the default action and end
    // the whole test process.
    ASSERT_EQ(send(r).status, 200);  // serving (and its interrupt handler) is up
    server.shut_down();
    EXPECT_TRUE(server.ended_cleanly(5s));
}

TEST(Shutdown, IdleConnectionsCloseAtOnce) {
    TestServer server;
    RawClient keep_alive(server.port());
    keep_alive.write(get_health);
    RawClient unknown_protocol(server.port());
    // A lone first byte, so the server has not yet settled which protocol the connection speaks.
    unknown_protocol.write("P");
    RawClient silent(server.port());
    HttpRequest h2;
    h2.url = server.url("/health");
    h2.version = HttpVersion::http2_prior_knowledge;
    ASSERT_EQ(send(h2).status, 200);

    server.shut_down();
    EXPECT_TRUE(server.ended_cleanly(5s));
    std::string answered = keep_alive.read_to_end();
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n")) << answered;
    // Idle or undecided connections are closed without a byte written.
    EXPECT_EQ(unknown_protocol.read_to_end(), "");
    EXPECT_EQ(silent.read_to_end(), "");
}

TEST(Shutdown, Http1RequestInProgressIsAnsweredFirst) {
    TestServer server;
    RawClient client(server.port());
    client.write(get_hold);
    ASSERT_TRUE(eventually([] { return core::free_admission_permits() == core::admission_permits - 1; }));
    server.shut_down();
    // The held request keeps serving alive past 200 ms.
    EXPECT_FALSE(server.ended_cleanly(200ms));  // still draining
    gate().open(1);
    std::string answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The answer written during shutdown tells the client that the connection ends.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nheld")) << answer;
    EXPECT_TRUE(server.ended_cleanly(5s));
}

// Keep-alive connections idle long enough have ended their tasks and parked:
// shutdown still closes them at once, and one woken by a request before it
// answers that request first.
TEST(Shutdown, ParkedConnectionsCloseAtOnceAndWokenOnesAnswerFirst) {
    TestServer server;
    RawClient parked(server.port());
    parked.write(get_health);
    RawClient woken(server.port());
    woken.write(get_health);
    // 2.5 s covers the one to two seconds of idling that parks both connections.
    std::this_thread::sleep_for(2500ms);  // idle for one to two seconds parks them
    woken.write(get_hold);
    ASSERT_TRUE(eventually([] { return core::free_admission_permits() == core::admission_permits - 1; }));
    server.shut_down();
    const std::string closed = parked.read_to_end();  // while the drain still waits for the other
    EXPECT_TRUE(closed.starts_with("HTTP/1.1 200 OK\r\n")) << closed;
    // Exactly one response, the health answer from before shutdown.
    EXPECT_EQ(closed.find("HTTP/1.1", 1), std::string::npos) << closed;
    EXPECT_FALSE(server.ended_cleanly(0ms));
    gate().open(1);
    const std::string answers = woken.read_to_end();
    // The second response on woken is the held one, the first being its earlier health answer.
    const auto second = answers.find("HTTP/1.1 200 OK\r\n", 1);
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_NE(answers.find("Connection: close\r\n", second), std::string::npos) << answers;
    EXPECT_TRUE(answers.ends_with("\r\n\r\nheld")) << answers;
    EXPECT_TRUE(server.ended_cleanly(5s));
}

TEST(Shutdown, Http2StreamsInProgressFinish) {
    TestServer server;
    HttpRequest hold;
    hold.url = server.url("/hold");
    hold.version = HttpVersion::http2_prior_knowledge;
    auto answers = std::async(std::launch::async, [&] {
        return send_on_one_h2_connection(server.port(), {hold, hold});
    });
    // Both streams of the one connection hold a permit each.
    ASSERT_TRUE(eventually([] { return core::free_admission_permits() == core::admission_permits - 2; }));
    server.shut_down();
    EXPECT_FALSE(server.ended_cleanly(200ms));
    gate().open(2);
    for (const auto& r : answers.get()) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "held");
    }
    EXPECT_TRUE(server.ended_cleanly(5s));
}

}  // namespace
}  // namespace qel::test
