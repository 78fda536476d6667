#include "server/tls_stream.hpp"

#include "server/stream_ops.hpp"

#include <poll.h>
#include <openssl/ssl.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::server {
namespace asio = boost::asio;

bool readable_now(TlsStream& stream) {
    SSL* ssl = stream.native_handle();
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
    boost::system::error_code ec;
    return stream.next_layer().available(ec) > 0 && !ec;
}

Task<void> peer_gone(TlsStream& stream) {
    auto& socket = stream.next_layer();
    for (;;) {
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        pollfd probe{socket.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&probe, 1, 0) < 0) co_return;
        if (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) co_return;
        // Records still arriving: the client is there and the TLS layer reads them.
        if (probe.revents & POLLIN) {
            co_await never();
            co_return;
        }
    }
}

Task<void> close_gracefully(TlsStream& stream, ShutdownWatch& shutdown) {
    using namespace asio::experimental::awaitable_operators;
    auto& socket = stream.next_layer();
    boost::system::error_code ec;
    if (!shutdown.raised()) {
        // Sends close_notify and waits for the client's; a client that simply
        // hangs up, or sends more data first, ends the wait with an error.
        auto closed = co_await (stream.async_shutdown(asio::as_tuple(asio::use_awaitable)) || shutdown.wait());
        (void)closed;
    }
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (!ec && !shutdown.raised()) co_await (discard_until_closed(socket) || shutdown.wait());
    socket.close(ec);
}

}  // namespace qel::server
