#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "server/accept.hpp"
#include "server/connection.hpp"
#include "server/hand_off.hpp"
#include "server/parking.hpp"
#include "server/plain_serving.hpp"
#include "server/serve.hpp"

namespace qel::server::plain {
namespace {

// How a connection's task ended: with its socket when it parks.
struct SocketEnd {
    std::optional<tcp::socket> parked;
    Clock::time_point since{};
};

Task<SocketEnd> serve_socket(tcp::socket socket, std::shared_ptr<const core::Router> router,
                             std::shared_ptr<ShutdownSignal> signal, std::shared_ptr<asio::cancellation_signal> cancel,
                             PlainLimits limits, std::optional<Clock::time_point> parked_since) {
    PlainEnd end;
    {
        ShutdownWatch shutdown(socket.get_executor(), *signal);
        // Plain connections carry no peer certificate at all.
        end = co_await serve_plain_connection(socket, std::move(router), shutdown, *cancel, limits.head, parked_since);
    }
    if (end.park) co_return SocketEnd{std::move(socket), end.since};
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return SocketEnd{};
}

}  // namespace

// On the connection's executor.
void start_connection(tcp::socket socket, const std::shared_ptr<PlainServing>& serving,
                      const std::shared_ptr<Parking>& parking, std::optional<Clock::time_point> parked_since) {
    // The connection's cancellation: emitted (on its executor) when the client
    // leaves while a request is worked on.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        serve_socket(std::move(socket), serving->router, serving->signal, cancel, serving->limits, parked_since),
        asio::bind_cancellation_slot(cancel->slot(),
                                     [serving, parking, cancel](std::exception_ptr error, SocketEnd end) {
                                         if (!error && end.parked) {
                                             park(parking, std::move(*end.parked), end.since);
                                             return;
                                         }
                                         serving->connections->finished();
                                     }));
}

namespace {

// Accepts until shutdown, then closes the listener and waits for every
// connection to finish. Runs on its own strand.
Task<std::optional<std::string>> accept_loop(tcp::acceptor listener, std::shared_ptr<const core::Router> router,
                                             std::shared_ptr<ShutdownSignal> signal, PlainLimits limits) {
    auto strand = co_await asio::this_coro::executor;
    ShutdownWatch shutdown(strand, *signal);
    auto connections = std::make_shared<OpenConnections>(strand);
    auto serving = std::make_shared<PlainServing>(PlainServing{router, signal, limits, connections});
    Parkings parkings(serving);
    bool failed = false;
    try {
        for (;;) {
            // Plain serving never ends on an accept failure.
            auto next = co_await accept_next(listener, shutdown, OnListenerFailure::retry);
            if (!next.socket) break;
            auto connection_executor = next.socket->get_executor();
            connections->started();
            auto parking = parkings.of(connection_executor);
            // The connection's task starts on its own executor, so what it
            // allocates comes from the thread that serves it.
            hand_off(connection_executor, [socket = std::move(*next.socket), serving, parking]() mutable {
                start_connection(std::move(socket), serving, parking, std::nullopt);
            });
        }
    } catch (const std::exception&) {
        failed = true;
    }
    boost::system::error_code ignored;
    listener.close(ignored);
    co_await connections->none_open();
    if (failed) co_return "server stopped unexpectedly";
    co_return std::nullopt;
}

}  // namespace
}  // namespace qel::server::plain

namespace qel::server {
namespace asio = boost::asio;
using asio::ip::tcp;

Task<std::optional<std::string>> serve_plain(tcp::acceptor listener, std::shared_ptr<const core::Router> router,
                                             std::shared_ptr<ShutdownSignal> shutdown, PlainLimits limits) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if (auto* context = accept_context()) {
        // The listener moves to the accepting context's reactor, which then
        // completes its accepts (and registers each new socket) on that thread.
        boost::system::error_code ec;
        const auto protocol = listener.local_endpoint(ec).protocol();
        const auto handle = ec ? tcp::acceptor::native_handle_type(-1) : listener.release(ec);
        if (!ec) {
            listener = tcp::acceptor(*context, protocol, handle);
            strand = asio::make_strand(context->get_executor());
        }
    }
    co_return co_await asio::co_spawn(
        strand, plain::accept_loop(std::move(listener), std::move(router), std::move(shutdown), limits),
        asio::use_awaitable);
}

Task<std::optional<std::string>> serve_plain(tcp::acceptor listener, std::shared_ptr<const core::Router> router) {
    auto shutdown = std::make_shared<ShutdownSignal>();
    // Installed before serving starts, so Ctrl-C is never missed once serving runs.
    auto interrupt = raise_on_interrupt(co_await asio::this_coro::executor, shutdown);
    co_return co_await serve_plain(std::move(listener), std::move(router), shutdown);
}

}  // namespace qel::server
