#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/accept.hpp"
#include "server/connection.hpp"
#include "server/serve.hpp"

namespace qel::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The connection tasks started and not yet finished; the drain waits for none.
class OpenConnections : public std::enable_shared_from_this<OpenConnections> {
public:
    explicit OpenConnections(asio::any_io_executor strand) : none_open_(strand) {}

    void started() { open_.fetch_add(1); }
    // From any connection's executor.
    void finished() {
        if (open_.fetch_sub(1) == 1)
            asio::post(none_open_.get_executor(), [self = shared_from_this()] { self->none_open_.cancel(); });
    }
    // On the accept loop's strand.
    Task<void> none_open() {
        while (open_.load() > 0) {
            none_open_.expires_at(asio::steady_timer::time_point::max());
            co_await none_open_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

private:
    std::atomic<std::size_t> open_{0};
    asio::steady_timer none_open_;
};

Task<void> serve_socket(tcp::socket socket, std::shared_ptr<const core::Router> router,
                        std::shared_ptr<ShutdownSignal> signal, std::shared_ptr<asio::cancellation_signal> cancel,
                        PlainLimits limits) {
    ShutdownWatch shutdown(socket.get_executor(), *signal);
    // Plain connections carry no peer certificate at all.
    co_await serve_plain_connection(socket, std::move(router), shutdown, *cancel, limits.head);
    boost::system::error_code ignored;
    socket.close(ignored);
}

// Accepts until shutdown, then closes the listener and waits for every
// connection to finish. Runs on its own strand.
Task<std::optional<std::string>> accept_loop(tcp::acceptor listener, std::shared_ptr<const core::Router> router,
                                             std::shared_ptr<ShutdownSignal> signal, PlainLimits limits) {
    auto strand = co_await asio::this_coro::executor;
    ShutdownWatch shutdown(strand, *signal);
    auto connections = std::make_shared<OpenConnections>(strand);
    bool failed = false;
    try {
        for (;;) {
            // Plain serving never ends on an accept failure.
            auto next = co_await accept_next(listener, shutdown, OnListenerFailure::retry);
            if (!next.socket) break;
            auto connection_executor = next.socket->get_executor();
            connections->started();
            // The connection's task starts on its own executor, so what it
            // allocates comes from the thread that serves it.
            asio::post(connection_executor, [socket = std::move(*next.socket), router, signal, limits,
                                             connections]() mutable {
                // The connection's cancellation: emitted (on its executor) when
                // the client leaves while a request is worked on.
                auto cancel = std::make_shared<asio::cancellation_signal>();
                auto executor = socket.get_executor();
                asio::co_spawn(executor, serve_socket(std::move(socket), router, signal, cancel, limits),
                               asio::bind_cancellation_slot(cancel->slot(), [connections, cancel](std::exception_ptr) {
                                   connections->finished();
                               }));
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

Task<std::optional<std::string>> serve_plain(tcp::acceptor listener, std::shared_ptr<const core::Router> router,
                                             std::shared_ptr<ShutdownSignal> shutdown, PlainLimits limits) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, accept_loop(std::move(listener), std::move(router), std::move(shutdown), limits), asio::use_awaitable);
}

Task<std::optional<std::string>> serve_plain(tcp::acceptor listener, std::shared_ptr<const core::Router> router) {
    auto shutdown = std::make_shared<ShutdownSignal>();
    // Installed before serving starts, so Ctrl-C is never missed once serving runs.
    auto interrupt = raise_on_interrupt(co_await asio::this_coro::executor, shutdown);
    co_return co_await serve_plain(std::move(listener), std::move(router), shutdown);
}

}  // namespace qel::server
