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

#include "../../tests/support/loopback_client.hpp"

namespace {

using namespace qel::test::loopback;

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
    const std::string good = ticket_list_request(argv[2]);
    const double seconds = std::atof(argv[3]);
    const double tail = std::atof(argv[4]);
    const int flooders = std::atoi(argv[5]);
    const int legitimate = std::atoi(argv[6]);
    const std::string mode = argv[7];
    const std::string bad = ticket_list_request(std::string(64, 'f'));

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
                if (mode == "reset") {
                    if (ask_and_hang_up(port, bad, random)) ++flood_requests;
                    continue;
                }
                const int fd = connect_to(port);
                if (fd < 0) continue;
                if (send_all(fd, bad)) ++flood_requests;
                std::string buffer;
                (void)read_answer(fd, buffer, Clock::now() + std::chrono::seconds(30));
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
                const Answer answer =
                    send_all(fd, good) ? read_answer(fd, buffer, Clock::now() + std::chrono::seconds(30)) : Answer{};
                const int status = answer.status;
                {
                    std::lock_guard lock(phase.mutex);
                    ++phase.statuses[status];
                }
                if (status == 0 || answer.closes) {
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
