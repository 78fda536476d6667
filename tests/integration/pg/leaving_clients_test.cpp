// The real server with more clients than pool connections, while every pooled
// connection is stuck behind a table lock: half the clients hang up at random
// moments, some while their request waits for a connection, some while its
// statement waits on the lock. The server must stay up, answer, and keep every
// connection of its pool.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int pool_size = 8;  // the server's pool

// Sends one request for the ticket list; then either hangs up after `leave_after`
// or reads its answer: its status, 0 when none came within `wait`.
int one_client(std::uint16_t port, const std::string& token, std::optional<std::chrono::milliseconds> leave_after,
               std::chrono::milliseconds wait) {
    const int fd = loopback::connect_to(port);
    if (fd < 0) return -1;
    if (!loopback::send_all(fd, loopback::ticket_list_request(token, "?limit=100"))) {
        ::close(fd);
        return -1;
    }
    if (leave_after) {
        std::this_thread::sleep_for(*leave_after);
        ::close(fd);
        return 0;
    }
    std::string buffer;
    const int status = loopback::read_answer(fd, buffer, Clock::now() + wait).status;
    ::close(fd);
    return status;
}

class LeavingClients : public ::testing::Test {
protected:
    void SetUp() override {
        op = make_operator(db, {"tickets:read"});
        server = ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
    }

    // Sessions of the server's role in this database matching `where`.
    int sessions(const std::string& where) {
        return std::stoi(
            db.superuser().scalar("SELECT count(*) FROM pg_stat_activity WHERE usename = 'qel_app' AND datname = '" +
                                  db.name() + "' AND " + where));
    }

    // A pool's worth of requests sent while the table is locked; the lock is
    // released once `until` holds for that many sessions of the server, or
    // `limit` passed. The sessions last counted, and each request's status.
    std::pair<int, std::vector<int>> pool_behind_the_lock(Sql& blocker, const std::string& until,
                                                          std::chrono::seconds limit) {
        blocker.exec("BEGIN; LOCK TABLE tickets IN ACCESS EXCLUSIVE MODE");
        std::vector<std::thread> clients;
        std::vector<int> statuses(pool_size, -2);
        for (int i = 0; i < pool_size; ++i)
            clients.emplace_back([this, i, &statuses] { statuses[i] = one_client(server->port(), op.token, {}, 30s); });
        int seen = 0;
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
            if ((seen = sessions(until)) == pool_size) break;
        blocker.exec("COMMIT");
        for (auto& c : clients) c.join();
        return {seen, statuses};
    }

    TestDatabase db;
    Operator op;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(LeavingClients, HangingUpWhileWaitingForAConnectionLeavesTheServerWhole) {
    Sql blocker(db.conninfo("postgres"));
    // Every connection of the pool open first, so that what the clients below
    // wait for is the lock and each other, not connects, which a loaded
    // machine can make slower than the 5-s acquire time-out. The pool keeps a
    // connect it started even when its request has given up, so the
    // connections are counted, not the answers.
    ASSERT_EQ(pool_behind_the_lock(blocker, "true", 30s).first, pool_size);

    std::mt19937 random(22);
    for (int round = 0; round < 3; ++round) {
        blocker.exec("BEGIN; LOCK TABLE tickets IN ACCESS EXCLUSIVE MODE");
        std::vector<std::thread> clients;
        std::vector<int> statuses(40, -2);
        for (int i = 0; i < 40; ++i) {
            std::optional<std::chrono::milliseconds> leave;
            if (i % 2 == 1) leave = std::chrono::milliseconds(random() % 400);
            clients.emplace_back(
                [this, i, leave, &statuses] { statuses[i] = one_client(server->port(), op.token, leave, 10s); });
        }
        std::this_thread::sleep_for(300ms);
        blocker.exec("COMMIT");
        for (auto& c : clients) c.join();
        for (int i = 0; i < 40; i += 2) EXPECT_EQ(statuses[i], 200) << "client " << i << " round " << round;
        ASSERT_TRUE(server->process().running());
    }

    // Every connection of the pool still serves: with the table locked again,
    // a full pool's worth of requests all reach the database at once.
    const auto [waiting, statuses] = pool_behind_the_lock(blocker, "wait_event_type = 'Lock'", 5s);
    EXPECT_EQ(waiting, pool_size);
    for (int s : statuses) EXPECT_EQ(s, 200);
    EXPECT_LE(sessions("true"), pool_size);
    EXPECT_EQ(sessions("state = 'idle in transaction'"), 0);
    EXPECT_TRUE(server->process().running());
}

}  // namespace
}  // namespace qel::test
