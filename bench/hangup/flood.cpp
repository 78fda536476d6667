// Load client for clients that hang up: legitimate clients in a closed loop of
// keep-alive GET /api/v1/tickets with a valid operator token, each reading its
// answers, beside a flood of clients that each connect, send the same request
// with an invalid token ("Bearer " and 64 "f"), wait 0-4 ms and then hang up
// with a reset (SO_LINGER 0), or read their answer first (`read`), or none at
// all (`none`). After the flood the legitimate clients go on alone for a
// while, to show how the server comes out of it.
//
//   flood PORT TOKEN SECONDS TAIL_SECONDS FLOODERS LEGITIMATE MODE
//       MODE: reset | read | none
//       prints one JSON line per phase: {"phase":"flood","seconds":S,"ok":N,
//       "rps":R,"statuses":{"200":N,"503":M},"flood_requests":K}
//
// Built by bench/hangup/flood.sh: g++ -O2 -std=c++20 flood.cpp -pthread
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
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

bool send_all(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one answer on a keep-alive connection (its body sized by
// content-length); its status, 0 when the connection ended or `limit` passed.
// `closes` is set when the answer says the connection ends.
int read_answer(int fd, std::string& buffer, Clock::time_point limit, bool& closes) {
    std::size_t head_end;
    auto fill = [&]() {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[16384];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    };
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return 0;
    if (buffer.size() < 12 || buffer.compare(0, 5, "HTTP/") != 0) return 0;
    const int status = std::atoi(buffer.c_str() + 9);
    std::string head = buffer.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    closes = head.find("\r\nconnection: close") != std::string::npos;
    while (buffer.size() < head_end + 4 + length)
        if (!fill()) return 0;
    buffer.erase(0, head_end + 4 + length);
    return status;
}

std::string request(const std::string& token) {
    return "GET /api/v1/tickets HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + token + "\r\n\r\n";
}

struct Phase {
    std::mutex mutex;
    std::map<int, long> statuses;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: flood PORT TOKEN SECONDS TAIL_SECONDS FLOODERS LEGITIMATE reset|read|none\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string good = request(argv[2]);
    const double seconds = std::atof(argv[3]);
    const double tail = std::atof(argv[4]);
    const int flooders = std::atoi(argv[5]);
    const int legitimate = std::atoi(argv[6]);
    const std::string mode = argv[7];
    const std::string bad = request(std::string(64, 'f'));

    const auto start = Clock::now();
    const auto flood_end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto end = flood_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tail));
    Phase phases[2];
    std::atomic<long> flood_requests{0};

    std::vector<std::thread> threads;
    for (int i = 0; i < flooders && mode != "none"; ++i)
        threads.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(i) + 7);
            while (Clock::now() < flood_end) {
                int fd = connect_to(port);
                if (fd < 0) continue;
                if (send_all(fd, bad)) ++flood_requests;
                if (mode == "read") {
                    std::string buffer;
                    bool closes = false;
                    (void)read_answer(fd, buffer, Clock::now() + std::chrono::seconds(30), closes);
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4001));
                    linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                ::close(fd);
            }
        });
    for (int i = 0; i < legitimate; ++i)
        threads.emplace_back([&] {
            int fd = -1;
            std::string buffer;
            while (Clock::now() < end) {
                if (fd < 0) {
                    fd = connect_to(port);
                    buffer.clear();
                    if (fd < 0) continue;
                }
                // An answer counts in the phase its request was sent in.
                Phase& phase = phases[Clock::now() < flood_end ? 0 : 1];
                bool closes = false;
                int status =
                    send_all(fd, good) ? read_answer(fd, buffer, Clock::now() + std::chrono::seconds(30), closes) : 0;
                {
                    std::lock_guard lock(phase.mutex);
                    ++phase.statuses[status];
                }
                if (status == 0 || closes) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
        });
    for (auto& t : threads) t.join();

    const char* names[2] = {"flood", "after"};
    const double lengths[2] = {seconds, tail};
    for (int p = 0; p < 2; ++p) {
        if (lengths[p] <= 0) continue;
        long ok = phases[p].statuses[200];
        std::string statuses;
        for (auto [status, n] : phases[p].statuses) {
            if (n == 0) continue;
            statuses += (statuses.empty() ? "" : ",") + ("\"" + std::to_string(status) + "\":" + std::to_string(n));
        }
        std::printf("{\"phase\":\"%s\",\"mode\":\"%s\",\"seconds\":%.1f,\"ok\":%ld,\"rps\":%.0f,\"statuses\":{%s}",
                    names[p], mode.c_str(), lengths[p], ok, ok / lengths[p], statuses.c_str());
        if (p == 0) std::printf(",\"flood_requests\":%ld", flood_requests.load());
        std::printf("}\n");
    }
    return 0;
}
