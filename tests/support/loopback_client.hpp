// A bare HTTP/1.1 client over loopback TCP, for tests and load clients that
// must control the socket itself: hang up at a chosen moment, reset instead of
// closing, or read answers on one keep-alive connection. Header-only, POSIX
// only, so that a stand-alone load client can use it without the test library.
#pragma once
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace qel::test::loopback {

using Clock = std::chrono::steady_clock;

// A connected socket to 127.0.0.1:port with Nagle off, or -1.
inline int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

inline bool send_all(int fd, std::string_view data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes with a reset (SO_LINGER 0) rather than an orderly FIN.
inline void reset(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// GET /api/v1/tickets with `token` as its bearer credential.
inline std::string ticket_list_request(std::string_view token, std::string_view query = "") {
    std::string r = "GET /api/v1/tickets";
    r += query;
    r += " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer ";
    r += token;
    r += "\r\n\r\n";
    return r;
}

struct Answer {
    int status = 0;       // 0 when the connection ended or `limit` passed first
    bool closes = false;  // the answer says the connection ends
};

// Reads one answer on a keep-alive connection, its body sized by
// content-length, and removes it from `buffer` (which keeps what follows).
inline Answer read_answer(int fd, std::string& buffer, Clock::time_point limit) {
    auto fill = [&] {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[16384];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    };
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return {};
    if (buffer.size() < 12 || buffer.compare(0, 5, "HTTP/") != 0) return {};
    Answer answer;
    answer.status = std::atoi(buffer.c_str() + 9);
    std::string head = buffer.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    answer.closes = head.find("\r\nconnection: close") != std::string::npos;
    while (buffer.size() < head_end + 4 + length)
        if (!fill()) return {};
    buffer.erase(0, head_end + 4 + length);
    return answer;
}

// One client of a flood that hangs up: connects, sends `request`, waits 0-4 ms
// and resets the connection, so that it often leaves while its request is
// still being served. True when the request was sent.
inline bool ask_and_hang_up(std::uint16_t port, std::string_view request, std::mt19937& random) {
    const int fd = connect_to(port);
    if (fd < 0) return false;
    const bool sent = send_all(fd, request);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4001));
    reset(fd);
    return sent;
}

}  // namespace qel::test::loopback
