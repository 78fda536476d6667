#include "server/stream_ops.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::server {
namespace asio = boost::asio;

bool readable_now(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    return socket.available(ec) > 0 && !ec;
}

Task<void> peer_gone(asio::ip::tcp::socket& socket) {
    for (;;) {
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Peek without blocking: the handler may have read the waiting bytes itself.
        char byte = 0;
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {  // more request bytes: the client is still there
            co_await never();
            co_return;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
    }
}

Task<void> discard_until_closed(asio::ip::tcp::socket& socket) {
    std::array<char, 16384> sink{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

Task<void> close_gracefully(asio::ip::tcp::socket& socket, ShutdownWatch& shutdown) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (!ec && !shutdown.raised()) co_await (discard_until_closed(socket) || shutdown.wait());
    socket.close(ec);
}

}  // namespace qel::server
