// Ctrl-C to the real server while its database cannot be reached: the requests
// in progress are answered (503 or 504) and the process ends with code 0, when
// the database went away (its connections closed, new ones refused) and when
// it stopped answering (connections open but silent, a second wave of requests
// arriving after the first gave up); and under load with the database there.
// The server reaches the database through a relay in this process that can cut
// or freeze the path.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Forwards TCP connections from a port on 127.0.0.1 to the test cluster. Its
// descriptors are closed on exec: a server started from this process must not
// hold the listening socket open after the relay closed it.
class Relay {
public:
    enum class Mode { open, frozen, cut };

    Relay() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0)
            throw std::runtime_error("relay: cannot listen");
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: no pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stopping_ = true;
        wake();
        thread_.join();
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
        for (auto [a, b] : pairs_) ::close(a), ::close(b);
        for (int fd : held_) ::close(fd);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return port_; }
    // Nothing passes any more: relayed connections stay open but silent, and
    // new ones are taken and never answered.
    void freeze() { set(Mode::frozen); }
    // Every relayed connection is closed and new ones are refused.
    void cut() { set(Mode::cut); }

private:
    void set(Mode mode) {
        mode_ = mode;
        wake();
        // Applied by the relay's thread before this returns.
        std::unique_lock lock(mutex_);
        applied_.wait(lock, [&] { return applied_mode_ == mode; });
    }
    void wake() {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }

    static int connect_upstream() {
        const auto& cluster = Cluster::get();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(cluster.port)));
        ::inet_pton(AF_INET, cluster.host.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Copies what is readable on `from` to `to`; false when either side ended.
    static bool pass(int from, int to) {
        char buffer[16384];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += w;
        }
        return true;
    }

    void run() {
        while (!stopping_) {
            const Mode mode = mode_;
            if (mode != applied_mode_) {
                if (mode == Mode::cut) {
                    for (auto [a, b] : pairs_) ::close(a), ::close(b);
                    for (int fd : held_) ::close(fd);
                    pairs_.clear();
                    held_.clear();
                    ::close(listener_);
                    listener_ = -1;
                }
                std::lock_guard lock(mutex_);
                applied_mode_ = mode;
                applied_.notify_all();
            }
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
            if (listener_ >= 0) watched.push_back({listener_, POLLIN, 0});
            if (mode == Mode::open)
                for (auto [a, b] : pairs_) watched.push_back({a, POLLIN, 0}), watched.push_back({b, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), 1000) <= 0) continue;
            // The pairs `watched` holds; one accepted below waits for the next poll.
            const std::size_t polled = mode == Mode::open ? pairs_.size() : 0;
            if (watched[0].revents) {
                char drain[64];
                (void)!::read(wake_[0], drain, sizeof drain);
            }
            if (listener_ >= 0 && watched[1].revents) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0 && mode == Mode::open) {
                    const int upstream = connect_upstream();
                    if (upstream >= 0)
                        pairs_.emplace_back(client, upstream);
                    else
                        ::close(client);
                } else if (client >= 0) {
                    held_.push_back(client);
                }
            }
            if (mode != Mode::open) continue;
            const std::size_t first = listener_ >= 0 ? 2 : 1;
            std::vector<std::pair<int, int>> kept;
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                auto [a, b] = pairs_[i];
                bool alive = true;
                if (i < polled && watched[first + 2 * i].revents) alive = pass(a, b);
                if (alive && i < polled && watched[first + 2 * i + 1].revents) alive = pass(b, a);
                if (alive) {
                    kept.emplace_back(a, b);
                } else {
                    ::close(a);
                    ::close(b);
                }
            }
            pairs_ = std::move(kept);
        }
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<Mode> mode_{Mode::open};
    Mode applied_mode_ = Mode::open;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable applied_;
    std::atomic<bool> stopping_{false};
    std::vector<std::pair<int, int>> pairs_;  // the relay's thread only
    std::vector<int> held_;
    std::thread thread_;
};

// Clients sending at once, each on a thread of its own.
class Wave {
public:
    explicit Wave(std::vector<HttpRequest> requests) : answers_(requests.size()) {
        for (std::size_t i = 0; i < requests.size(); ++i)
            clients_.emplace_back([this, i, request = std::move(requests[i])] {
                auto answer = send(request);
                std::lock_guard lock(mutex_);
                answers_[i] = std::move(answer);
                ++answered_;
                changed_.notify_all();
            });
    }
    ~Wave() {
        for (auto& c : clients_)
            if (c.joinable()) c.join();
    }

    // Returns once one client has its answer, however long a busy machine
    // takes to give it.
    void first_answer() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answered_ > 0; });
    }
    std::vector<HttpResponse> answers() {
        for (auto& c : clients_) c.join();
        return std::move(answers_);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t answered_ = 0;
    std::vector<HttpResponse> answers_;
    std::vector<std::thread> clients_;
};

class UnreachableDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        op = make_operator(db, {"tickets:read"});
        start();
    }

    // The server, reaching the database through the relay.
    void start() {
        server = ServerProcess::start(
            {{"QEL_DATABASE_URL", "postgresql://qel_app@127.0.0.1:" + std::to_string(relay.port()) + "/" + db.name()}});
    }

    // Whether `count` sessions of the server wait on a lock within a few seconds.
    bool eventually_sessions(int count) {
        for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            const std::string waiting = db.superuser().scalar(
                "SELECT count(*) FROM pg_stat_activity WHERE usename = 'qel_app' AND datname = '" + db.name() +
                "' AND wait_event_type = 'Lock'");
            if (std::stoi(waiting) >= count) return true;
        }
        return false;
    }

    HttpRequest list(HttpVersion version = HttpVersion::http1_1) const {
        HttpRequest r;
        r.url = "http://" + server->address() + "/api/v1/tickets?limit=100";
        r.headers = {{"authorization", "Bearer " + op.token}};
        r.version = version;
        r.timeout_ms = 60'000;
        return r;
    }

    // `count` requests at once, half over HTTP/2.
    std::unique_ptr<Wave> wave(std::size_t count) const {
        std::vector<HttpRequest> requests;
        for (std::size_t i = 0; i < count; ++i)
            requests.push_back(list(i % 2 ? HttpVersion::http2_prior_knowledge : HttpVersion::http1_1));
        return std::make_unique<Wave>(std::move(requests));
    }

    TestDatabase db;
    Relay relay;
    Operator op;
    std::unique_ptr<ServerProcess> server;
};

void expect_statuses(const std::vector<HttpResponse>& answers, std::initializer_list<long> allowed,
                     const std::string& what) {
    for (const auto& a : answers)
        EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), a.status) != allowed.end())
            << what << ": " << a.status << " " << a.body << a.error;
}

std::size_t answered(const std::vector<HttpResponse>& answers, long status) {
    return std::count_if(answers.begin(), answers.end(), [status](const auto& a) { return a.status == status; });
}

TEST_F(UnreachableDatabase, StoppedAfterTheDatabaseWentAway) {
    ASSERT_EQ(send(list()).status, 200);
    relay.cut();
    // Ctrl-C once the server has answered one of them: the others are answered
    // or not taken at all.
    auto clients = wave(12);
    clients->first_answer();
    EXPECT_EQ(server->stop(30s), 0) << server->process().err();
    auto answers = clients->answers();
    expect_statuses(answers, {503, 0}, "after the cut");
    EXPECT_GT(answered(answers, 503), 0u);
}

TEST_F(UnreachableDatabase, StoppedWhileItsRequestsWaitForASilentDatabase) {
    // Three connections open and idle (requests held by a lock take one each):
    // three statements then hang once the database falls silent, and three
    // cancel requests after them.
    Sql blocker(db.conninfo("postgres"));
    blocker.exec("BEGIN; LOCK TABLE tickets IN ACCESS EXCLUSIVE MODE");
    std::vector<HttpResponse> warm;
    std::vector<HttpRequest> three(3, list());
    std::thread warming([&] { warm = send_all(three); });
    ASSERT_TRUE(eventually_sessions(3));
    blocker.exec("COMMIT");
    warming.join();
    expect_statuses(warm, {200}, "warm-up");

    relay.freeze();
    // The first wave waits on statements that never end (504 at the request
    // deadline, each then cancelled through a cancel request that is never
    // answered either) and on connections that never open (503).
    expect_statuses(wave(12)->answers(), {503, 504}, "first wave");
    // The second wave comes after it and is still waiting when Ctrl-C comes.
    auto second = wave(12);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server->stop(40s), 0) << server->process().err();
    expect_statuses(second->answers(), {503, 504}, "second wave");
}

TEST_F(UnreachableDatabase, StoppedUnderLoad) {
    for (int round = 0; round < 3; ++round) {
        if (round > 0) start();
        // 40 clients at once, half over HTTP/2. Ctrl-C comes once the first of
        // them has its answer, however long a busy machine takes to give it (and
        // a little later from round to round), while the others are answered,
        // waiting or not yet sent.
        auto clients = wave(40);
        clients->first_answer();
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
        EXPECT_EQ(server->stop(30s), 0) << server->process().err();
        auto answers = clients->answers();
        // Answered in full, or not taken at all once the listener closed.
        expect_statuses(answers, {200, 0}, "round " + std::to_string(round));
        EXPECT_GT(answered(answers, 200), 0u) << round;
    }
}

}  // namespace
}  // namespace qel::test
