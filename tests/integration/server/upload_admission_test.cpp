// Admission of uploads against the real binary: a request takes its permit
// when its head arrives, over HTTP/1.1 and over HTTP/2 alike, so uploads whose
// bodies are still arriving hold every permit, and other requests are refused
// with 429 until one of them lets go. Each held upload still ends in 504 once
// its 15 seconds have passed.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "h2_frames.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"
#include "test_server.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t permits = 64;
constexpr auto deadline = 15s;
// How late after its deadline an answer may still count as given "at" it.
constexpr auto lateness = 3s;

enum class Protocol { http1_1, h2c };

std::string name(Protocol p) { return p == Protocol::http1_1 ? "Http11" : "H2c"; }

// How a held upload lets go of its permit.
enum class Release { answered, reset, closed };

std::string name(Release r) {
    switch (r) {
        case Release::answered: return "its body completed and answered";
        case Release::reset: return "its stream reset";
        case Release::closed: return "its connection closed";
    }
    return {};
}

// POST /api/v1/tickets declaring 100 bytes of body, of which 10 are sent.
const std::string body = R"({"title":")" + std::string(88, 'x') + R"("})";
constexpr std::size_t sent_first = 10;

class Upload {
public:
    Upload(Protocol protocol, unsigned short port) : protocol_(protocol), client_(h2::Transport::h2c, port) {
        sent_ = Clock::now();
        if (protocol_ == Protocol::http1_1) {
            // The handler reads the body first, and asks for it with 100 Continue.
            client_.write(
                "POST /api/v1/tickets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n" +
                body.substr(0, sent_first));
            return;
        }
        client_.open();
        const h2::Fields fields = {{"content-type", "application/json"}, {"content-length", "100"}};
        // A PING after the head and the first bytes: its acknowledgement says
        // the server has handled what came before it.
        client_.write(h2::headers(1, h2::request("POST", "/api/v1/tickets", fields), false) +
                      h2::data(1, body.substr(0, sent_first), false) +
                      h2::frame(h2::ping_frame, 0, 0, std::string(8, 'p')));
    }

    // Waits until the server has taken the upload's head without answering it.
    bool taken() {
        bool ok = false;
        if (protocol_ == Protocol::http1_1) {
            ok = client_.read_raw(10s, "\r\n\r\n") == "HTTP/1.1 100 Continue\r\n\r\n";
        } else {
            auto read = client_.read_until(
                [](const h2::Frame& f) { return f.type == h2::ping_frame && (f.flags & h2::end_stream); }, 10s);
            ok = read.done &&
                 std::none_of(read.frames.begin(), read.frames.end(), [](const h2::Frame& f) { return f.answers(1); });
        }
        taken_ = Clock::now();
        return ok;
    }

    // The status of the answer, or nothing when none came within `limit`.
    std::optional<int> answer(std::chrono::milliseconds limit) {
        if (protocol_ == Protocol::h2c) {
            auto read = client_.read_until([](const h2::Frame& f) { return f.answers(1) && f.status; }, limit);
            if (!read.done) return std::nullopt;
            return read.frames.back().status;
        }
        received_ += client_.read_raw(limit, "\r\n\r\n");
        if (!received_.starts_with("HTTP/1.1 ") || received_.find("\r\n\r\n") == std::string::npos) return std::nullopt;
        return std::atoi(received_.c_str() + 9);
    }

    void release(Release how) {
        switch (how) {
            case Release::answered: {
                const std::string rest = body.substr(sent_first);
                client_.write(protocol_ == Protocol::h2c ? h2::data(1, rest, true) : rest);
                const auto status = answer(5s);
                ASSERT_TRUE(status);
                EXPECT_GE(*status, 400);  // no credentials
                EXPECT_LT(*status, 500);
                EXPECT_NE(*status, 429);
                return;
            }
            case Release::reset: client_.write(h2::rst_stream(1, h2::cancel)); return;
            case Release::closed: client_.close(); return;
        }
    }

    Clock::time_point sent() const { return sent_; }
    Clock::time_point taken_at() const { return taken_; }

private:
    Protocol protocol_;
    h2::Client client_;
    Clock::time_point sent_;
    Clock::time_point taken_;
    std::string received_;  // HTTP/1.1: what came after the 100 Continue
};

struct Row {
    Protocol upload;
    Protocol probe;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << name(row.upload) << " uploads, " << name(row.probe) << " probes";
}

class UploadAdmission : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { db_ = new TestDatabase(); }
    static void TearDownTestSuite() { delete db_; }

    HttpResponse probe(unsigned short port, std::string_view path) const {
        HttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
        r.version = GetParam().probe == Protocol::h2c ? HttpVersion::http2_prior_knowledge : HttpVersion::http1_1;
        r.timeout_ms = 5'000;
        return send(r);
    }

    static inline TestDatabase* db_ = nullptr;
};

void expect_refusal(const HttpResponse& r) {
    EXPECT_EQ(r.status, 429) << r.error;
    EXPECT_EQ(r.body, R"({"error":"admission_capacity"})");
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
}

TEST_P(UploadAdmission, StalledUploadsHoldEveryPermitUntilTheirDeadline) {
    const Row row = GetParam();
    auto server = ServerProcess::start({{"QEL_DATABASE_URL", db_->url()}});
    const auto port = server->port();
    std::vector<std::unique_ptr<Upload>> held;
    for (std::size_t i = 0; i < permits; ++i) held.push_back(std::make_unique<Upload>(row.upload, port));
    for (auto& upload : held) ASSERT_TRUE(upload->taken());

    expect_refusal(probe(port, "/health"));
    expect_refusal(probe(port, "/nope"));  // an unknown path needs a permit too

    // Each way of letting go frees exactly one permit: a probe is served again,
    // and once a new upload holds that permit, probes are refused again.
    std::vector<Release> releases = {Release::answered, Release::closed};
    if (row.upload == Protocol::h2c) releases.insert(releases.begin() + 1, Release::reset);
    for (auto how : releases) {
        SCOPED_TRACE("released by " + name(how));
        held.front()->release(how);
        held.erase(held.begin());
        EXPECT_TRUE(eventually([&] { return probe(port, "/health").status == 200; }));
        held.push_back(std::make_unique<Upload>(row.upload, port));
        ASSERT_TRUE(held.back()->taken());
        expect_refusal(probe(port, "/health"));
        expect_refusal(probe(port, "/nope"));
    }

    // Nothing ends an upload before its time runs out (not a pool time-out,
    // not the connection), and then each one is answered 504.
    auto first = held.front()->sent();
    for (const auto& upload : held) first = std::min(first, upload->sent());
    std::this_thread::sleep_until(first + deadline - 500ms);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(held[i]->answer(1ms)) << "upload " << i;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto limit = held[i]->taken_at() + deadline + lateness - Clock::now();
        const auto status = held[i]->answer(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        EXPECT_EQ(status, 504) << "upload " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, UploadAdmission,
                         ::testing::Values(Row{Protocol::http1_1, Protocol::http1_1},
                                           Row{Protocol::http1_1, Protocol::h2c}, Row{Protocol::h2c, Protocol::http1_1},
                                           Row{Protocol::h2c, Protocol::h2c}),
                         [](const auto& info) {
                             return name(info.param.upload) + "Uploads" + name(info.param.probe) + "Probes";
                         });

}  // namespace
}  // namespace qel::test
