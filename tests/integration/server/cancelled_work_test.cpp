// A client that leaves cancels its database work: a ticket creation waits on
// its idempotency key's lock, which another session holds; the client hangs up
// (HTTP/1.1 closes, plain or TLS; HTTP/2 resets the stream or closes the
// connection, h2c or TLS) and the server's backend must leave the lock wait
// long before the statement timeout (5 s) would end it, without having
// committed anything.
#include <unistd.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h2_frames.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every request and the later retry send this body, and each Content-Length is computed from its
// size.
const std::string ticket_body = R"({"subject":"printer","body":"toner"})";

// Two server processes share one test database: one serves plain HTTP (HTTP/1.1 and h2c), the
// other TLS with a client CA. The operator is made first so its token exists before any request is
// built.
class CancelledWork : public ::testing::Test {
protected:
    void SetUp() override {
        op = make_operator(db, {"tickets:write"});
        plain = ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
        const std::string& dir = h2::tls_material();
        tls = ServerProcess::start({{"QEL_DATABASE_URL", db.url()},
                                    {"QEL_TLS_CERT", dir + "/server.pem"},
                                    {"QEL_TLS_KEY", dir + "/server.key"},
                                    {"QEL_CLIENT_CA", dir + "/ca.pem"}});
    }

    // The server's sessions in this database that wait for a lock.
    int waiting_for_a_lock() {
        // This runs through the superuser connection and counts only qel_app sessions in this
        // test's database whose wait event type is Lock.
        return std::stoi(db.superuser().scalar(
            "SELECT count(*) FROM pg_stat_activity WHERE usename = 'qel_app' AND wait_event_type = 'Lock' AND "
            "datname = '" +
            db.name() + "'"));
    }

    // Polls until `waiting_for_a_lock()` is `n`; the time it took, or nothing
    // when `limit` passed first.
    std::optional<std::chrono::milliseconds> until_waiting(int n, std::chrono::milliseconds limit) {
        // The check runs before the deadline test, so a match found on the last poll still counts.
        // Each poll is one query, about every 5 ms.
        const auto start = Clock::now();
        for (;;) {
            if (waiting_for_a_lock() == n)
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (Clock::now() - start > limit) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Content-Length matches the body, so the server can read the whole request and reach the
    // database before the client hangs up.
    std::string http1_request(const std::string& key) const {
        return "POST /api/v1/tickets HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               "Authorization: Bearer " +
               op.token + "\r\nIdempotency-Key: " + key + "\r\nContent-Length: " + std::to_string(ticket_body.size()) +
               "\r\n\r\n" + ticket_body;
    }

    std::string h2_request(std::uint32_t stream, const std::string& key) const {
        auto fields = h2::request("POST", "/api/v1/tickets",
                                  {{"content-type", "application/json"},
                                   {"authorization", "Bearer " + op.token},
                                   {"idempotency-key", key},
                                   {"content-length", std::to_string(ticket_body.size())}});
        // HEADERS goes without END_STREAM and the DATA frame ends the stream, so stream 1 is
        // complete from the client's side.
        return h2::headers(stream, fields, false) + h2::data(stream, ticket_body, true);
    }

    TestDatabase db;
    Operator op;
    std::unique_ptr<ServerProcess> plain;
    std::unique_ptr<ServerProcess> tls;
};

// This connects to the IPv4 loopback and throws if the connect fails.
int connect_plain(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return fd;
}

// A request under way: what the server sent on it so far (for a failure's
// message), and the client's hang-up.
struct Leaving {
    // This is called only when the request never reached the lock wait, to put the server's output
    // into the failure message.
    std::function<std::string()> sent;
    std::function<void()> hang_up;
};

// The predicate never matches, so this reads for the full 200 ms and lists every frame that
// arrived, one per line.
std::string frames_text(h2::Client& client) {
    std::string text;
    for (const auto& f : client.read_until([](const h2::Frame&) { return false; }, 200ms).frames)
        text += describe(f) + "\n";
    return text;
}

TEST_F(CancelledWork, AClientThatLeavesEndsItsStatementAndCommitsNothing) {
    struct Case {
        std::string name;
        std::function<Leaving(const std::string& key)> start;
    };
    // Two HTTP/1.1 cases come first; the loop below adds a reset case and a close case for each of
    // h2c and TLS, six cases in all.
    std::vector<Case> cases = {
        {"HTTP/1.1 closes",
         [&](const std::string& key) {
             int fd = connect_plain(plain->port());
             const std::string request = http1_request(key);
             ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
             // MSG_DONTWAIT keeps failure reporting from blocking. No data or an error gives an
             // empty string.
             auto sent = [fd] {
                 char buffer[4096];
                 ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                 return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
             };
             return Leaving{sent, [fd] { ::close(fd); }};
         }},
        {"HTTP/1.1 over TLS closes",
         [&](const std::string& key) {
             auto client = std::make_shared<h2::Client>(h2::Transport::tls, tls->port(), "http/1.1");
             client->write(http1_request(key));
             return Leaving{[client] { return client->read_raw(200ms); }, [client] { client->close(); }};
         }},
    };
    for (auto transport : {h2::Transport::h2c, h2::Transport::tls}) {
        const unsigned short port = transport == h2::Transport::h2c ? plain->port() : tls->port();
        cases.push_back({name(transport) + " resets the stream", [this, transport, port](const std::string& key) {
                             auto client = std::make_shared<h2::Client>(transport, port);
                             client->open();
                             client->write(h2_request(1, key));
                             auto hang_up = [client] {
                                 // Only stream 1 is cancelled. A GET on stream 3 then checks that
                                 // the connection still serves after the reset.
                                 client->write(h2::rst_stream(1, h2::cancel));
                                 // The connection serves on.
                                 client->write(h2::headers(3, h2::request("GET", "/health"), true));
                                 auto next =
                                     client->read_until([](const h2::Frame& f) { return f.answers(3) && f.status; });
                                 EXPECT_TRUE(next.done);
                                 if (next.done) {
                                     EXPECT_EQ(next.frames.back().status, 200);
                                 }
                             };
                             return Leaving{[client] { return frames_text(*client); }, hang_up};
                         }});
        cases.push_back({name(transport) + " closes the connection", [this, transport, port](const std::string& key) {
                             auto client = std::make_shared<h2::Client>(transport, port);
                             client->open();
                             client->write(h2_request(1, key));
                             return Leaving{[client] { return frames_text(*client); }, [client] { client->close(); }};
                         }});
    }

    // This separate session holds each case's advisory lock while the server's request waits on
    // it.
    Sql blocker(db.conninfo("postgres"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char key[37];
        // The key is 36 characters plus NUL, so it fits 37 bytes. The counter makes each case's
        // key distinct, e.g. the first ends in 000000000001 and the second in 000000000002.
        std::snprintf(key, sizeof key, "5f0c1a7e-3b2d-4c8e-9a61-%012d", ++n);
        // The lock is taken on the same key and seed as the request's. If the server's lock
        // differed, the request would not wait and the assertion below would fail.
        blocker.exec(std::string("SELECT pg_advisory_lock(hashtextextended('") + key + "',6106))");
        auto leaving = c.start(key);
        // ASSERT ends the whole test here, since hanging up a request that never waited would
        // prove nothing.
        ASSERT_TRUE(until_waiting(1, 5s)) << "the request never waited for the key's lock; the server sent:\n"
                                          << leaving.sent();
        // The time is taken just before the hang-up, so the logged delay covers only the server's
        // reaction.
        const auto left = Clock::now();
        leaving.hang_up();
        // A functional bound: the statement timeout alone would end the wait after 5 s.
        auto after = until_waiting(0, 2s);
        EXPECT_TRUE(after) << "the backend still waits for the lock";
        if (after)
            std::cout << "[          ] " << c.name << ": the backend left the lock wait "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left).count()
                      << " ms after the hang-up\n";
        // Releasing the lock lets the retry below take it without waiting.
        blocker.exec(std::string("SELECT pg_advisory_unlock(hashtextextended('") + key + "',6106))");

        // Nothing was committed: the same request now creates the ticket.
        HttpRequest again;
        again.method = "POST";
        again.url = plain->base_url() + "/api/v1/tickets";
        again.body = ticket_body;
        again.headers = {
            {"content-type", "application/json"}, {"authorization", "Bearer " + op.token}, {"idempotency-key", key}};
        // The retry goes to the plain server with the same key. A 201 shows that the abandoned
        // request left no committed result under that key.
        auto created = send(again);
        EXPECT_EQ(created.status, 201) << created.body;
    }
    // Each case adds exactly one ticket through its retry, so with six cases six tickets are
    // expected. Any ticket committed by an abandoned request would raise the count.
    EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM tickets"), std::to_string(cases.size()));
    // Every pooled connection came back clean.
    EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM pg_stat_activity WHERE usename = 'qel_app' AND state = "
                                    "'idle in transaction' AND datname = '" +
                                    db.name() + "'"),
              "0");
}

}  // namespace
}  // namespace qel::test
