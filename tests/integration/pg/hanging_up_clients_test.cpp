// A fresh server, so its pool is cold, under a flood of clients that hang up:
// each connects, asks for the ticket list with a token that is no operator's,
// waits 0-4 ms and closes with a reset, so that many leave while the pool is
// still opening the connection their request waits for. Beside them
// legitimate clients ask for the same list and read their answers: none may
// be refused for want of a connection, during the flood or after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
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
using namespace loopback;

class HangingUpClients : public ::testing::Test {
protected:
    void SetUp() override {
        op = make_operator(db, {"tickets:read"});
        server = ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
    }

    TestDatabase db;
    Operator op;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(HangingUpClients, CostTheOthersNoAnswerOnAColdPool) {
    const std::uint16_t port = server->port();
    const std::string bad = ticket_list_request(std::string(64, 'f'));
    const std::string good = ticket_list_request(op.token);
    std::atomic<bool> flooding{true};
    std::atomic<int> hung_up{0};
    std::mutex mutex;
    std::map<int, int> during;  // legitimate answers by status, guarded by `mutex`
    std::map<int, int> after;

    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(i) + 1);
            while (flooding)
                if (ask_and_hang_up(port, bad, random)) ++hung_up;
        });
    // Each legitimate client: requests on one keep-alive connection while the
    // flood lasts, then one more once it is over. The flood's requests still
    // being served may take every admission permit (429, retry-after: 1) on a
    // slow build; after the flood such a client tries again until served.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            int fd = -1;
            std::string buffer;
            auto one = [&](std::map<int, int>& statuses) {
                if (fd < 0) {
                    fd = connect_to(port);
                    buffer.clear();
                }
                const int status =
                    fd >= 0 && send_all(fd, good) ? read_answer(fd, buffer, Clock::now() + 30s).status : 0;
                if (status == 0 && fd >= 0) {
                    ::close(fd);
                    fd = -1;
                }
                std::lock_guard lock(mutex);
                ++statuses[status];
                return status;
            };
            while (flooding) one(during);
            const auto give_up = Clock::now() + 10s;
            while (one(after) == 429 && Clock::now() < give_up) {
                std::lock_guard lock(mutex);
                --after[429];
            }
            if (fd >= 0) ::close(fd);
        });
    std::this_thread::sleep_for(4s);
    flooding = false;
    for (auto& t : threads) t.join();

    auto show = [](const std::map<int, int>& statuses) {
        std::string out;
        for (auto [status, n] : statuses) out += " " + std::to_string(status) + "x" + std::to_string(n);
        return out;
    };
    EXPECT_GT(hung_up.load(), 100);
    const std::string seen = show(during);
    EXPECT_GT(during[200], 0) << seen;
    during.erase(429);
    EXPECT_EQ(during.size(), 1u) << "every answer during the flood is 200 or 429:" << seen;
    EXPECT_EQ(after[200], 4) << "after the flood:" << show(after);
    EXPECT_TRUE(server->process().running());
}

}  // namespace
}  // namespace qel::test
