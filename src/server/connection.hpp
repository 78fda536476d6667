// One connection over any byte stream: the protocol is chosen from its first
// bytes (the HTTP/2 connection preface, or anything else for HTTP/1.x), then
// served until it ends. TLS serving reuses this after its handshake, whatever
// protocol ALPN agreed on.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/router.hpp"
#include "server/http1.hpp"
#include "server/http2.hpp"
#include "server/shutdown.hpp"
#include "server/stream_ops.hpp"

namespace qel::server {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { http1, http2 };

// Which protocol `received` opens with; nothing while it could still be either
// (a "P" may begin "POST" as well as the preface).
inline std::optional<Protocol> protocol_of(std::string_view received) {
    std::size_t n = std::min(received.size(), http2_preface.size());
    if (received.substr(0, n) != http2_preface.substr(0, n)) return Protocol::http1;
    if (n == http2_preface.size()) return Protocol::http2;
    return std::nullopt;
}

inline std::string_view view(const boost::beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// A first read takes most request heads whole; a larger one is read on by the
// protocol's own reader.
inline constexpr std::size_t first_read_size = 1024;

template <class Stream>
Task<bool> read_more(Stream& stream, boost::beast::flat_buffer& buffer) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(first_read_size),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    co_return !ec;
}

// Reads until the protocol is known. Nothing when the client leaves first, or
// on shutdown (a connection whose protocol is not yet known closes at once).
template <class Stream>
Task<std::optional<Protocol>> detect_protocol(Stream& stream, boost::beast::flat_buffer& buffer,
                                              ShutdownWatch& shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        if (auto protocol = protocol_of(view(buffer))) co_return protocol;
        if (shutdown.raised()) co_return std::nullopt;
        auto got = co_await (read_more(stream, buffer) || shutdown.wait());
        if (got.index() == 1 || !std::get<0>(got)) co_return std::nullopt;
    }
}

template <class Stream>
Task<void> serve_connection(Stream& stream, std::shared_ptr<const core::Router> router, ShutdownWatch& shutdown,
                            std::optional<core::PeerCertificate> peer) {
    boost::beast::flat_buffer buffer;
    const auto protocol = co_await detect_protocol(stream, buffer, shutdown);
    if (protocol == Protocol::http1) co_await http1::serve(stream, buffer, *router, shutdown, peer);
    if (protocol == Protocol::http2) co_await http2::serve(stream, view(buffer), router, shutdown, peer);
}

// How a plain connection's task ended: the connection is done (the caller
// closes it), or it parks: it waits idle for its next request, whose head must
// be complete within the head limit of `since`.
struct PlainEnd {
    bool park = false;
    std::chrono::steady_clock::time_point since{};
};

// A plain connection: `cancel` is the signal bound to the connection's task (a
// client that leaves mid-request cancels it), and a request head must be
// complete within `head_limit` of the start of the wait for it. `parked_since`:
// the connection was parked (it speaks HTTP/1, its buffers are empty, and the
// wait for its next head started then).
inline Task<PlainEnd> serve_plain_connection(boost::asio::ip::tcp::socket& socket,
                                             std::shared_ptr<const core::Router> router, ShutdownWatch& shutdown,
                                             boost::asio::cancellation_signal& cancel,
                                             std::chrono::steady_clock::duration head_limit,
                                             std::optional<std::chrono::steady_clock::time_point> parked_since) {
    boost::beast::flat_buffer buffer;
    ConnectionDeadlines deadlines(socket, head_limit, router->deadline(), cancel,
                                  parked_since.value_or(std::chrono::steady_clock::now()));
    std::optional<Protocol> protocol = Protocol::http1;
    if (!parked_since) {
        protocol = co_await detect_protocol(socket, buffer, shutdown);
    } else {
        // It was woken by the client's bytes, so this read completes at once
        // (with nothing when the client closed).
        if (!co_await read_more(socket, buffer)) co_return PlainEnd{};
    }
    if (protocol == Protocol::http1) {
        PeerWatch peer(socket, cancel);
        http1::Watches watches{peer, deadlines};
        auto after = co_await http1::serve(socket, buffer, *router, shutdown, std::nullopt, &watches);
        if (after == http1::After::park) co_return PlainEnd{true, deadlines.since()};
    }
    if (protocol == Protocol::http2) {
        deadlines.received();
        co_await http2::serve(socket, view(buffer), router, shutdown, std::nullopt);
    }
    co_return PlainEnd{};
}

}  // namespace qel::server
