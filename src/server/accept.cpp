#include "server/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace qel::server {

AcceptFailure classify_accept_failure(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
        return AcceptFailure::listener;
    switch (ec.value()) {
        // The pending connection failed (Linux also hands over network errors
        // already pending on the new socket): that connection is lost, not the listener.
        case ECONNABORTED:
        case ECONNREFUSED:
        case ECONNRESET:
        case EPROTO:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        case ETIMEDOUT:
        case EPERM:
        case EINTR:
        case EAGAIN: return AcceptFailure::connection;
        // Out of descriptors or kernel memory: the connection waits in the
        // backlog until some are free again.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptFailure::resource;
        default: return AcceptFailure::listener;
    }
}

namespace {
std::vector<boost::asio::io_context*> connection_workers;
std::atomic<std::size_t> next_worker{0};
boost::asio::io_context* accepting = nullptr;
}  // namespace

void accept_on(boost::asio::io_context* context) { accepting = context; }
boost::asio::io_context* accept_context() { return accepting; }

void spread_connections_over(std::vector<boost::asio::io_context*> workers) { connection_workers = std::move(workers); }

boost::asio::any_io_executor connection_executor_for(const boost::asio::any_io_executor& executor) {
    if (!connection_workers.empty()) {
        const auto i = next_worker.fetch_add(1, std::memory_order_relaxed) % connection_workers.size();
        return connection_workers[i]->get_executor();
    }
    if (auto* io = executor.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
    return boost::asio::make_strand(executor);
}

namespace {

constexpr std::chrono::seconds failure_pause{1};

Task<void> pause(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

Task<Accepted> accept_next(boost::asio::ip::tcp::acceptor& listener, ShutdownWatch& shutdown,
                           OnListenerFailure on_listener_failure) {
    using namespace boost::asio::experimental::awaitable_operators;
    while (!shutdown.raised()) {
        boost::asio::any_io_executor executor = connection_executor_for(listener.get_executor());
        auto next = co_await (listener.async_accept(executor, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                              shutdown.wait());
        if (next.index() == 1) break;
        auto [ec, socket] = std::get<0>(std::move(next));
        if (!ec) co_return Accepted{std::move(socket)};
        const auto failure = classify_accept_failure(ec);
        if (failure == AcceptFailure::listener && on_listener_failure == OnListenerFailure::end)
            co_return Accepted{std::nullopt, true};
        if (failure != AcceptFailure::connection) co_await (pause(failure_pause) || shutdown.wait());
    }
    co_return Accepted{};
}

}  // namespace qel::server
