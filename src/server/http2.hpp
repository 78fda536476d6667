// HTTP/2 serving (cleartext with prior knowledge, or inside TLS) over any byte
// stream: a read loop and a write loop around one nghttp2 session.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <type_traits>

#include "server/http2_session.hpp"
#include "server/shutdown.hpp"
#include "server/stream_ops.hpp"

namespace qel::server::http2 {

// Feeds the session everything the client sent. Output is held while bytes
// already received wait to be read (a TLS stream hands them out one record at
// a time), so every frame of a flight is judged before an answer goes out.
template <class Stream>
Task<void> read_loop(Stream& stream, Session& session) {
    std::array<char, 16384> chunk{};
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(chunk),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            session.hold_output(false);
            co_return;
        }
        bool more = false;
        if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>)
            more = n == chunk.size() && readable_now(stream);  // a shorter read took all there was
        else
            more = readable_now(stream);
        session.hold_output(more);
        if (!session.receive({chunk.data(), n})) {  // let the writer flush the GOAWAY
            session.hold_output(false);
            co_await never();
            co_return;
        }
    }
}

template <class Stream>
Task<void> write_loop(Stream& stream, Session& session) {
    for (;;) {
        while (!session.output_held()) {
            std::string out = session.take_output();
            if (out.empty()) break;
            auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(out),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
        }
        if (!session.wants_io()) co_return;
        co_await session.output_ready();
    }
}

inline Task<void> go_away_on_shutdown(ShutdownWatch& shutdown, Session& session) {
    co_await shutdown.wait();
    if (!shutdown.raised()) co_return;  // the race ended otherwise
    session.go_away();
    co_await never();
}

// Serves one connection whose first bytes (`received`: the start of what
// should be the connection preface, or nothing) are already read. Ends when
// the client leaves, or after shutdown once the open streams have finished.
template <class Stream>
Task<void> serve(Stream& stream, std::string_view received, std::shared_ptr<const core::Router> router,
                 ShutdownWatch& shutdown, std::optional<core::PeerCertificate> peer) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto session =
        std::make_shared<Session>(co_await boost::asio::this_coro::executor, std::move(router), std::move(peer));
    session->start();
    session->hold_output(readable_now(stream));
    if (session->receive(received)) {
        co_await (read_loop(stream, *session) || write_loop(stream, *session) ||
                  go_away_on_shutdown(shutdown, *session));
    } else {
        session->hold_output(false);
        co_await write_loop(stream, *session);  // the GOAWAY
    }
    co_await session->abandon_streams();
}

}  // namespace qel::server::http2
