// HTTP/2 protocol errors against the real binary, over h2c and over TLS with
// ALPN "h2": each case's frames go out in one write (over TLS, one record per
// frame) and again in separate writes a few milliseconds apart, and the
// server's error (RFC 9113) must come without an answer to the broken stream
// ahead of it. An answer is given only once the stream has ended, and every
// byte of a read is judged before any answer goes out. Whatever ALPN agreed,
// the client's first bytes choose the protocol.
#include <gtest/gtest.h>

#include <thread>

#include "h2_frames.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using namespace h2;

class Http2Errors : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        db_ = new TestDatabase();
        plain_ = ServerProcess::start({{"QEL_DATABASE_URL", db_->url()}}).release();
        const std::string& dir = tls_material();
        tls_ = ServerProcess::start({{"QEL_DATABASE_URL", db_->url()},
                                     {"QEL_TLS_CERT", dir + "/server.pem"},
                                     {"QEL_TLS_KEY", dir + "/server.key"},
                                     {"QEL_CLIENT_CA", dir + "/ca.pem"}})
                   .release();
    }
    static void TearDownTestSuite() {
        delete tls_;
        delete plain_;
        delete db_;
    }
    static unsigned short port(Transport t) { return t == Transport::h2c ? plain_->port() : tls_->port(); }

    static TestDatabase* db_;
    static ServerProcess* plain_;
    static ServerProcess* tls_;
};

TestDatabase* Http2Errors::db_ = nullptr;
ServerProcess* Http2Errors::plain_ = nullptr;
ServerProcess* Http2Errors::tls_ = nullptr;

const Transport transports[] = {Transport::h2c, Transport::tls};

// Sends `frames` in one write (over TLS, a record each), or one write each
// 5 ms apart.
void send(Client& client, const std::vector<std::string>& frames, bool together) {
    if (together) {
        client.write_together(frames);
        return;
    }
    for (const auto& f : frames) {
        client.write(f);
        std::this_thread::sleep_for(5ms);
    }
}

struct Case {
    std::string name;  // and the section of RFC 9113
    std::vector<std::string> frames;
    std::uint32_t stream;  // the request whose answer must not come first
    std::uint32_t code;    // the error expected
    // RST_STREAM on `stream` will do; otherwise only GOAWAY (or a close).
    bool stream_error;
    // The request was complete before the faulty frame came: answering it is
    // then right when the frames arrive apart.
    bool complete_before_fault = false;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"DATA on a stream the client reset (5.1)",
         {headers(1, request("GET", "/health"), false), rst_stream(1, cancel), data(1, "x", true)},
         1,
         stream_closed,
         true},
        {"HEADERS on a stream the client reset (5.1)",
         {headers(1, request("GET", "/health"), false), rst_stream(1, cancel), headers(1, {{"x-late", "1"}}, true)},
         1,
         stream_closed,
         true},
        {"a stream id smaller than the previous one (5.1.1)",
         {headers(5, request("GET", "/health"), true), headers(3, request("GET", "/health"), true)},
         5,
         protocol_error,
         false,
         true},
        {"WINDOW_UPDATE with increment 0 on a stream (6.9)",
         {headers(1, request("GET", "/health"), false), window_update(1, 0)},
         1,
         protocol_error,
         true},
        {"a stream's window raised past 2^31-1 (6.9.1)",
         {headers(1, request("GET", "/health"), false), window_update(1, 0x7fffffff), window_update(1, 0x7fffffff)},
         1,
         flow_control_error,
         true},
        {"a second HEADERS without END_STREAM (8.1)",
         {headers(1, request("GET", "/health"), false), headers(1, {{"x-trailer", "1"}}, false)},
         1,
         protocol_error,
         true},
        {"a pseudo-header field in trailers (8.1.2.1)",
         {headers(1, request("GET", "/health"), false), headers(1, {{":method", "GET"}}, true)},
         1,
         protocol_error,
         true},
    };
    return all;
}

TEST_F(Http2Errors, ProtocolErrorsComeBeforeAnyAnswer) {
    for (auto transport : transports) {
        for (const auto& c : cases()) {
            for (bool together : {true, false}) {
                SCOPED_TRACE(name(transport) + ": " + c.name + (together ? ", one write" : ", separate writes"));
                Client client(transport, port(transport));
                client.open();
                send(client, c.frames, together);
                auto read = client.read_until([&](const Frame& f) {
                    if (f.type == goaway_frame) return true;
                    return c.stream_error && f.type == rst_stream_frame && f.stream == c.stream;
                });
                std::string seen;
                for (const auto& f : read.frames) seen += describe(f) + "\n";
                EXPECT_TRUE(read.done || read.closed) << "no error, no close; the server sent:\n" << seen;
                if (read.done) {
                    EXPECT_EQ(read.frames.back().error_code(), c.code) << seen;
                }
                if (!(c.complete_before_fault && !together)) {
                    for (const auto& f : read.frames) EXPECT_FALSE(f.answers(c.stream)) << "answered first:\n" << seen;
                }
            }
        }
    }
}

// A request is answered once its stream has ended: HEADERS without
// END_STREAM get nothing until the (empty) DATA that ends the stream, and the
// connection's other requests are served meanwhile.
TEST_F(Http2Errors, ARequestIsAnsweredWhenItsStreamHasEnded) {
    for (auto transport : transports) {
        SCOPED_TRACE(name(transport));
        Client client(transport, port(transport));
        client.open();
        client.write(headers(1, request("GET", "/health"), false));
        client.write(headers(3, request("GET", "/health"), true));
        auto first = client.read_until([](const Frame& f) { return f.stream == 3 && (f.flags & end_stream); });
        ASSERT_TRUE(first.done);
        for (const auto& f : first.frames) EXPECT_FALSE(f.answers(1)) << describe(f);
        client.write(data(1, "", true));
        auto second = client.read_until([](const Frame& f) { return f.answers(1) && f.status; });
        ASSERT_TRUE(second.done);
        EXPECT_EQ(second.frames.back().status, 200);
    }
}

// What is answered before a body ends: a declared length past the route's
// limit at once, a body without one as soon as it passes the limit.
TEST_F(Http2Errors, BodiesPastTheLimitAreRefusedBeforeTheirStreamEnds) {
    const Fields json = {{"content-type", "application/json"}};
    for (auto transport : transports) {
        SCOPED_TRACE(name(transport));
        Client client(transport, port(transport));
        client.open();
        Fields declared = json;
        declared.emplace_back("content-length", "100000");
        client.write(headers(1, request("POST", "/api/v1/tickets", declared), false));
        auto first = client.read_until([](const Frame& f) { return f.answers(1) && f.status; });
        ASSERT_TRUE(first.done);
        EXPECT_EQ(first.frames.back().status, 413);
        // 30,000 bytes past the 24,576 the route takes, in frames of the default size.
        client.write(headers(3, request("POST", "/api/v1/tickets", json), false) +
                     data(3, std::string(15'000, ' '), false) + data(3, std::string(15'000, ' '), false));
        auto second = client.read_until([](const Frame& f) { return f.answers(3) && f.status; });
        ASSERT_TRUE(second.done);
        EXPECT_EQ(second.frames.back().status, 413);
    }
}

// A stream error (here a window past 2^31-1) resets that stream alone: the
// connection's next request is answered.
TEST_F(Http2Errors, AStreamErrorLeavesTheConnectionServing) {
    for (auto transport : transports) {
        SCOPED_TRACE(name(transport));
        Client client(transport, port(transport));
        client.open();
        client.write(headers(1, request("GET", "/health"), false) + window_update(1, 0x7fffffff));
        auto reset = client.read_until([](const Frame& f) { return f.type == rst_stream_frame; });
        std::string seen;
        for (const auto& f : reset.frames) seen += describe(f) + "\n";
        ASSERT_TRUE(reset.done) << seen;
        EXPECT_EQ(reset.frames.back().error_code(), flow_control_error);
        client.write(headers(3, request("GET", "/health"), true));
        auto next = client.read_until([](const Frame& f) { return f.answers(3) && f.status; });
        ASSERT_TRUE(next.done);
        EXPECT_EQ(next.frames.back().status, 200);
    }
}

// The client's first bytes choose the protocol, over TLS after ALPN "h2" as
// over h2c: an HTTP/1.1 request is answered in HTTP/1.1, and bytes that begin
// like the connection preface but are not it are a malformed HTTP/1.1 request
// (400, and the connection closes).
TEST_F(Http2Errors, AfterAlpnH2TheFirstBytesStillChooseTheProtocol) {
    struct Case {
        std::string sent;
        std::string status_line;
    };
    const Case cases[] = {
        {"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 "},
        {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (auto transport : transports) {
        for (bool together : {true, false}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(name(transport) + ": " + c.sent + (together ? " (one write)" : " (byte by byte)"));
                Client client(transport, port(transport));
                if (together) {
                    client.write(c.sent);
                } else {
                    for (char byte : c.sent) client.write(std::string(1, byte));
                }
                const std::string got = client.read_raw(3s);
                EXPECT_TRUE(got.starts_with(c.status_line)) << got;
                EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
            }
        }
    }
}

}  // namespace
}  // namespace qel::test
