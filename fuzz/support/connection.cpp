// The memory connection of the HTTP fuzz targets (support/connection.hpp).
#include "support/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "ai_service/guidance.hpp"
#include "core/body.hpp"
#include "core/health.hpp"
#include "core/layers.hpp"
#include "core/router.hpp"
#include "endpoint/endpoint.hpp"
#include "integrations/administration.hpp"
#include "marketplace/gates.hpp"
#include "server/serve.hpp"
#include "server/shutdown.hpp"
#include "support/check.hpp"

namespace qel::fuzz {
namespace {

namespace asio = boost::asio;

// A byte stream over the input. Every operation completes at once (posted, never
// inline), so nothing is ever pending on it and cancelling does nothing.
class MemoryStream {
public:
    using executor_type = asio::any_io_executor;

    MemoryStream(executor_type executor, std::string_view input, std::size_t read_size)
        : executor_(std::move(executor)), input_(input), read_size_(read_size) {}

    executor_type get_executor() const noexcept { return executor_; }
    void cancel(boost::system::error_code&) {}
    const std::string& written() const { return written_; }
    // Whether the next read has bytes at once: within a flight of four reads
    // while input is left, so that held and released output both occur.
    bool more_in_flight() const { return position_ < input_.size() && reads_ % 4 != 0; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (asio::buffer_size(into) != 0) {
                    if (position_ >= input_.size()) {
                        ec = asio::error::eof;
                    } else {
                        const std::string_view chunk = input_.substr(position_, read_size_);
                        n = asio::buffer_copy(into, asio::buffer(chunk.data(), chunk.size()));
                        position_ += n;
                        ++reads_;
                    }
                }
                complete(std::move(handler), ec, n);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& from) {
                const std::size_t n = asio::buffer_size(from);
                const std::size_t start = written_.size();
                written_.resize(start + n);
                asio::buffer_copy(asio::buffer(written_.data() + start, n), from);
                complete(std::move(handler), boost::system::error_code{}, n);
            },
            token, buffers);
    }

private:
    template <class Handler>
    void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
        auto executor = asio::get_associated_executor(handler, executor_);
        asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
    }

    executor_type executor_;
    std::string_view input_;
    std::size_t read_size_;
    std::size_t position_ = 0;
    std::size_t reads_ = 0;
    std::string written_;
};

// What serving needs of a stream beyond reading and writing (found by
// argument-dependent lookup): a client that never hangs up while a request is
// worked on, nothing to do at the end of a connection, and whether bytes wait.
Task<void> peer_gone(MemoryStream&) { co_await server::never(); }
Task<void> close_gracefully(MemoryStream&, server::ShutdownWatch&) { co_return; }
bool readable_now(MemoryStream& stream) { return stream.more_in_flight(); }

}  // namespace
}  // namespace qel::fuzz

// After the stream's own operations: the serving templates call them unqualified.
#include "server/connection.hpp"

namespace qel::fuzz {
namespace {

// Reads any body with a JSON content type and answers its length: the body
// readers of both protocols under a route's limit (the request target's path
// parameter is answered too).
Task<core::Response> echo(core::AppState, core::Request& request) {
    auto body = co_await core::read_json_body(request);
    if (!body) co_return std::move(body.error());
    core::Response response;
    response.set_header("content-type", "text/plain; charset=utf-8");
    response.body = std::to_string(body->size());
    for (auto param : request.params) {
        response.body += ' ';
        response.body += param;
    }
    co_return response;
}

// Routes that need no database: the body extraction and the renderers of the
// real adapter, a fixed answer, and body reading under the usual limit and
// under one that short inputs exceed.
std::shared_ptr<const core::Router> make_routes(std::chrono::milliseconds deadline) {
    using endpoint::endpoint;
    using endpoint::None;
    return std::make_shared<const core::Router>(
        core::AppState{},
        std::vector<core::Route>{
            {"/health", core::health, nullptr},
            {"/api/v1/ai/guidance", nullptr, endpoint<ai_service::request_ai_guidance, None{}>},
            {"/api/v1/marketplace/gates", endpoint<marketplace::read_marketplace_gates, None{}>, nullptr},
            {"/api/v1/marketplace/dispatch", nullptr, endpoint<marketplace::refuse_marketplace_dispatch, None{}>},
            {"/api/v1/integrations/capabilities", endpoint<integrations::read_integration_capabilities, None{}>,
             nullptr},
            {"/echo/{id}", echo, echo},
            {"/echo/{id}/small", nullptr, echo, 16},
        },
        deadline);
}

std::shared_ptr<const core::Router> routes() {
    static const auto router = make_routes(std::chrono::milliseconds{15'000});
    return router;
}

}  // namespace

std::string serve(std::string_view input, std::size_t read_size) {
    static asio::io_context io;
    static server::ShutdownSignal never_raised;
    MemoryStream stream(io.get_executor(), input, read_size);
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            server::ShutdownWatch shutdown(stream.get_executor(), never_raised);
            co_await server::serve_connection(stream, routes(), shutdown, std::nullopt);
        },
        [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
    io.restart();
    io.run();
    // The connection ends at the client's end of stream whatever it sent: work
    // still pending would be a connection that never closes.
    QEL_FUZZ_CHECK(finished);
    QEL_FUZZ_CHECK(!failure);
    // Every request gave its admission permit back, answered or abandoned.
    QEL_FUZZ_CHECK(core::free_admission_permits() == core::admission_permits);
    return stream.written();
}

namespace {

using Clock = std::chrono::steady_clock;

// Plain serving on two loopback listeners, for the whole process: one with the
// usual head limit, one with a short one for clients that stall.
struct PlainServer {
    asio::io_context io;
    std::shared_ptr<server::ShutdownSignal> never_raised = std::make_shared<server::ShutdownSignal>();
    std::uint16_t port = 0;
    std::uint16_t short_head_port = 0;
    static constexpr auto short_head = std::chrono::milliseconds{50};

    PlainServer() {
        auto routes = make_routes(std::chrono::milliseconds{1'000});
        auto listen = [&](std::chrono::milliseconds head) {
            asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
            const auto bound = listener.local_endpoint().port();
            server::PlainLimits limits;
            limits.head = head;
            asio::co_spawn(
                io, server::serve_plain(std::move(listener), routes, never_raised, limits),
                [](std::exception_ptr e, std::optional<std::string> failure) { QEL_FUZZ_CHECK(!e && !failure); });
            return bound;
        };
        port = listen(server::PlainLimits{}.head);
        short_head_port = listen(short_head);
    }

    // Runs what is ready, waiting at most `wait` for more.
    void turn(std::chrono::milliseconds wait = std::chrono::milliseconds{1}) {
        if (io.stopped()) io.restart();
        io.run_for(wait);
    }
    // Runs until nothing is ready twice in a row.
    void settle() {
        for (int idle = 0; idle < 2;) {
            if (io.stopped()) io.restart();
            idle = io.poll() == 0 ? idle + 1 : 0;
        }
    }
};

// The client's end: a non-blocking socket.
struct Client {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

    ~Client() { reset(); }
    // Closes with a reset: no TIME_WAIT is left behind, however many connections a run makes.
    void reset() {
        if (fd < 0) return;
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
    }
};

}  // namespace

std::string serve_plain(std::string_view input, PlainClient behaviour) {
    static PlainServer server;
    Client client;
    QEL_FUZZ_CHECK(client.fd >= 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(behaviour == PlainClient::held_open ? server.short_head_port : server.port);
    if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        QEL_FUZZ_CHECK(errno == EINPROGRESS);

    auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            // Not connected yet, or the server reads slower: let it run. A
            // server that already closed takes no more.
            if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) {
                server.turn();
                continue;
            }
            return;
        }
    };
    if (behaviour == PlainClient::parked) {
        send_all(input.substr(0, input.size() / 2));
        const auto until = Clock::now() + std::chrono::milliseconds{1'100};
        while (Clock::now() < until) server.turn(std::chrono::milliseconds{10});
        input.remove_prefix(input.size() / 2);
    }
    send_all(input);

    std::string received;
    if (behaviour == PlainClient::gone) {
        server.settle();
        client.reset();
    } else {
        // The requests sent are answered before the client's stream ends: a
        // client whose stream ends while a request is worked on has left.
        server.settle();
        if (behaviour != PlainClient::held_open) ::shutdown(client.fd, SHUT_WR);
        // A stalled client ends its stream after three seconds (a request
        // waiting for its body has its answer after one); a connection the
        // server has not closed by then was not cut at its head limit.
        const auto start = Clock::now();
        bool ended = behaviour != PlainClient::held_open;
        for (;;) {
            char buffer[4096];
            const auto n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
            const auto waited = Clock::now() - start;
            if (!ended && waited > std::chrono::seconds{3}) {
                ::shutdown(client.fd, SHUT_WR);
                ended = true;
                received += "\n(not closed at the head limit)";
            }
            // The connection ends at the client's end of stream whatever it sent.
            QEL_FUZZ_CHECK(waited < std::chrono::seconds{10});
            server.turn();
        }
        client.reset();
    }
    // Every request gave its admission permit back, answered or abandoned.
    const auto start = Clock::now();
    while (core::free_admission_permits() != core::admission_permits) {
        QEL_FUZZ_CHECK(Clock::now() - start < std::chrono::seconds{10});
        server.turn();
    }
    server.settle();
    return received;
}

std::string_view http2_preface() { return server::http2_preface; }

bool opens_http1(std::string_view input) { return server::protocol_of(input) == server::Protocol::http1; }

}  // namespace qel::fuzz
