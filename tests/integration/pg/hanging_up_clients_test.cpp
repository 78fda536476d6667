// A fresh server, so its pool is cold, under a flood of clients that hang up:
// each connects, asks for the ticket list with a token that is no operator's,
// waits 0-4 ms and closes with a reset, so that many leave while the pool is
// still opening the connection their request waits for. Beside them
// legitimate clients ask for the same list and read their answers: none may
// be refused for want of a connection, during the flood or after it.
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_text(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string list_request(const std::string& token) {
    return "GET /api/v1/tickets HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\n\r\n";
}

// One answer on a keep-alive connection, its body sized by content-length:
// its status, or 0 when the connection ended or no answer came within 30 s.
int read_answer(int fd, std::string& buffer) {
    const auto limit = Clock::now() + 30s;
    auto fill = [&] {
        while (Clock::now() < limit) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[8192];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return 0;
    if (!buffer.starts_with("HTTP/1.1 ")) return 0;
    const int status = std::atoi(buffer.c_str() + 9);
    std::size_t length = 0;
    std::string head = buffer.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    while (buffer.size() < head_end + 4 + length)
        if (!fill()) return 0;
    buffer.erase(0, head_end + 4 + length);
    return status;
}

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
    const std::string bad = list_request(std::string(64, 'f'));
    const std::string good = list_request(op.token);
    std::atomic<bool> flooding{true};
    std::atomic<int> hung_up{0};
    std::mutex mutex;
    std::map<int, int> during;  // legitimate answers by status, guarded by `mutex`
    std::map<int, int> after;

    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(i) + 1);
            while (flooding) {
                const int fd = connect_to(port);
                if (fd < 0) continue;
                if (send_text(fd, bad)) ++hung_up;
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 4001));
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
            }
        });
    // Each legitimate client: requests on one keep-alive connection while the
    // flood lasts, then one more once it is over.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            int fd = -1;
            std::string buffer;
            auto one = [&](std::map<int, int>& statuses) {
                if (fd < 0) {
                    fd = connect_to(port);
                    buffer.clear();
                }
                const int status = fd >= 0 && send_text(fd, good) ? read_answer(fd, buffer) : 0;
                if (status == 0 && fd >= 0) {
                    ::close(fd);
                    fd = -1;
                }
                std::lock_guard lock(mutex);
                ++statuses[status];
            };
            while (flooding) one(during);
            one(after);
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
    EXPECT_GT(during[200], 0) << show(during);
    EXPECT_EQ(during.size(), 1u) << "every answer during the flood is 200:" << show(during);
    EXPECT_EQ(after[200], 4) << "after the flood:" << show(after);
    EXPECT_TRUE(server->process().running());
}

}  // namespace
}  // namespace qel::test
