/*
 * Exercises admission and request deadlines against a live TestServer. /hold requests park at the
 * shared gate to occupy permits, probes then show what the server refuses while none are free, and
 * gate().open releases held requests so permits can be counted back. The deadline cases use
 * /sleep, which never answers by itself, so only the server's deadline or the client's departure
 * ends it. free_admission_permits is read from the test process, so checks poll or wait for the
 * count rather than assume when the server updates it.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/layers.hpp"
#include "h2_client.hpp"
#include "h2_frames.hpp"
#include "support/http_client.hpp"
#include "test_server.hpp"

namespace qel::test {
namespace {

using core::admission_permits;
using core::free_admission_permits;

// n identical copies of one request to `path`, so send_all can put them all in flight together.
std::vector<HttpRequest> many(const TestServer& server, std::string_view path, std::size_t n, HttpVersion version) {
    HttpRequest r;
    r.url = server.url(path);
    r.version = version;
    return std::vector<HttpRequest>(n, r);
}

// The shape of an admission refusal; cache-control must appear exactly once, so a doubled header
// also fails.
void expect_refusal(const HttpResponse& r) {
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"admission_capacity"})");
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header_count("cache-control"), 1u);
    EXPECT_EQ(r.header("cache-control"), "no-store");
}

TEST(Admission, The65thRequestInFlightIsRefusedAndAFreedPermitAdmitsTheNext) {
    TestServer server;
    ASSERT_EQ(free_admission_permits(), admission_permits);
    // All 64 permits are taken by /hold requests sent from another thread; they stay in flight
    // until the gate opens.
    auto held = std::async(std::launch::async,
                           [&] { return send_all(many(server, "/hold", admission_permits, HttpVersion::http1_1)); });
    ASSERT_TRUE(eventually([] { return free_admission_permits() == 0; }));

    HttpRequest probe;
    probe.url = server.url("/health");
    expect_refusal(send(probe));
    probe.url = server.url("/nowhere");  // an unknown path needs a permit too
    expect_refusal(send(probe));

    // Releases one held request; the refused probes never held a permit, so the free count goes
    // from 0 to exactly 1.
    gate().open(1);
    ASSERT_TRUE(eventually([] { return free_admission_permits() == 1; }));
    probe.url = server.url("/health");
    EXPECT_EQ(send(probe).status, 200);

    // The other 63 are released, and held.get() blocks until all 64 answers are back.
    gate().open(admission_permits - 1);
    for (const auto& r : held.get()) EXPECT_EQ(r.status, 200);
    EXPECT_EQ(free_admission_permits(), admission_permits);
}

// The streams of one connection take their permits in the order their heads
// arrive: the 65th is refused while the 64 before it wait at the gate, and
// that refusal is read before the gate opens, so no answer can free a permit
// for it first however slowly the server runs.
TEST(Admission, StreamsOfOneHttp2ConnectionShareThePermits) {
    TestServer server;
    h2::Client client(h2::Transport::h2c, server.port());
    client.open();
    std::vector<std::string> heads;
    // i runs from 0 to 64, giving 65 heads on the odd client stream ids 1, 3, ..., 129.
    for (std::uint32_t i = 0; i <= admission_permits; ++i)
        heads.push_back(h2::headers(1 + 2 * i, h2::request("GET", "/hold"), true));
    ASSERT_TRUE(client.write_together(heads));
    // The 65th head's stream: 1 + 2 * 64 = 129.
    const std::uint32_t last = 1 + 2 * static_cast<std::uint32_t>(admission_permits);

    std::string refusal;
    auto first = client.read_until(
        [&](const h2::Frame& f) {
            if (f.answers(last) && f.type == h2::data_frame) refusal += f.payload;
            return f.answers(last) && (f.flags & h2::end_stream);
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(first.done);
    // Only the refusal may answer yet, because the 64 earlier streams are still parked at the
    // gate.
    for (const auto& f : first.frames) {
        if (f.type != h2::headers_frame && f.type != h2::data_frame) continue;
        EXPECT_EQ(f.stream, last) << h2::describe(f);
        if (f.status) {
            EXPECT_EQ(*f.status, 429);
        }
    }
    EXPECT_EQ(refusal, R"({"error":"admission_capacity"})");
    EXPECT_EQ(free_admission_permits(), 0u);

    // Lets every held stream through; each answer ends with END_STREAM on its HEADERS or DATA,
    // counted below until all 64 have ended.
    gate().open(admission_permits);
    std::size_t ended = 0;
    auto rest = client.read_until(
        [&](const h2::Frame& f) {
            if (f.status) {
                EXPECT_EQ(*f.status, 200) << h2::describe(f);
            }
            if ((f.type == h2::headers_frame || f.type == h2::data_frame) && (f.flags & h2::end_stream)) ++ended;
            return ended == admission_permits;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(rest.done) << ended;
    EXPECT_TRUE(eventually([] { return free_admission_permits() == admission_permits; }));
}

TEST(Deadline, AHeldRequestGets504AndItsPermitBack) {
    // A 200 ms deadline, far shorter than /sleep's hour-long wait.
    TestServer server(std::chrono::milliseconds(200));
    for (auto version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        auto requests = many(server, "/sleep", 3, version);
        // Over HTTP/2 the three requests share one connection, so each stream times out on its
        // own.
        auto responses =
            version == HttpVersion::http1_1 ? send_all(requests) : send_on_one_h2_connection(server.port(), requests);
        for (const auto& r : responses) {
            EXPECT_EQ(r.status, 504) << r.error;
            EXPECT_EQ(r.body, R"({"error":"request_timeout"})");
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_EQ(r.header("cache-control"), "no-store");
        }
        // Given back before the answer was written.
        EXPECT_EQ(free_admission_permits(), admission_permits);
    }
}

// An HTTP/2 request is dispatched when its stream ends; one whose body stops
// short of its end gets the same 504 when its time runs out, and the
// connection serves on.
TEST(Deadline, AnHttp2RequestWhoseBodyNeverEndsGets504) {
    TestServer server(std::chrono::milliseconds(200));
    h2::Client client(h2::Transport::h2c, server.port());
    client.open();
    client.write(h2::headers(1, h2::request("POST", "/echo", {{"content-type", "application/json"}}), false) +
                 h2::data(1, "[1,", false));
    // Stops at the HEADERS frame of stream 1 that carries a status, which is then the last frame
    // read.
    auto answer = client.read_until([](const h2::Frame& f) { return f.answers(1) && f.status; });
    ASSERT_TRUE(answer.done);
    EXPECT_EQ(answer.frames.back().status, 504);
    // A new stream on the same connection shows that the timed-out one did not take the connection
    // down.
    client.write(h2::headers(3, h2::request("GET", "/health"), true));
    auto next = client.read_until([](const h2::Frame& f) { return f.answers(3) && f.status; });
    ASSERT_TRUE(next.done);
    EXPECT_EQ(next.frames.back().status, 200);
    EXPECT_EQ(free_admission_permits(), admission_permits);
}

TEST(Deadline, AClientThatGoesAwayGivesItsPermitBack) {
    TestServer server;
    for (auto version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        auto request = many(server, "/sleep", 1, version).front();
        // The client gives up after 300 ms while /sleep still waits; the permit comes back only
        // once the server sees the close, hence the polling.
        request.timeout_ms = 300;
        EXPECT_EQ(send(request).status, 0);  // gave up and closed the connection
        EXPECT_TRUE(eventually([] { return free_admission_permits() == admission_permits; }));
    }
}

}  // namespace
}  // namespace qel::test
