// HTTP/1.x serving with Boost.Beast over any byte stream (plain TCP now, TLS
// later): header first, then the router, and the body only when the handler
// reads it, under the limit the router set.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/router.hpp"
#include "server/connection_watch.hpp"
#include "server/shutdown.hpp"
#include "server/stream_ops.hpp"

namespace qel::server::http1 {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Parser = http::request_parser<http::string_body>;

// The most a request head (request line and header fields) may take.
inline constexpr std::size_t head_limit = 8192;
// Buffers over this size are given back once a connection waits idle.
inline constexpr std::size_t idle_buffer_limit = 16384;
// A plain connection waiting idle keeps a read buffer of at most this size.
inline constexpr std::size_t idle_buffer_keep = 1024;

// RFC 9112 (3.2.2): a server accepts a request target in absolute form and
// serves the path and query it holds: "http://127.0.0.1:8788/health?x" is
// "/health?x", an empty path the root. Nothing for any other target (the origin
// form every ordinary request uses, "*", a scheme other than http or https).
inline std::optional<std::string_view> absolute_form_path(std::string_view target) {
    const auto separator = target.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = target.substr(0, separator);
    if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::nullopt;
    const std::string_view rest = target.substr(separator + 3);
    const auto path = rest.find_first_of("/?");  // the authority ends there
    if (path == std::string_view::npos) return std::string_view{};
    return rest.substr(path);
}

inline core::Request to_core(const http::request<http::string_body>& message) {
    core::Request request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const auto path = target.starts_with('/') ? std::nullopt : absolute_form_path(target);
    if (path && !path->starts_with('/')) request.target = "/";
    request.target += path.value_or(target);
    request.headers.reserve(std::distance(message.begin(), message.end()));
    for (const auto& field : message) {
        std::string name(field.name_string());
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        request.headers.push_back({std::move(name), std::string(field.value())});
    }
    return request;
}

// An HTTP/1.0 client knows no interim answers: its expectation is ignored.
inline bool expects_continue(const http::request<http::string_body>& message) {
    return message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue");
}

// The request body, read from the connection on demand.
template <class Stream>
class Body final : public core::BodySource {
public:
    Body(Stream& stream, beast::flat_buffer& buffer, Parser& parser)
        : stream_(stream), buffer_(buffer), parser_(parser) {}

    Task<core::BodyRead> read_all(std::size_t limit) override {
        using Outcome = core::BodyRead::Outcome;
        auto declared = parser_.content_length();
        if (declared && *declared > limit) co_return core::BodyRead{Outcome::too_large, {}, {}};
        if (expects_continue(parser_.get()) && !parser_.is_done()) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(go_on),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return core::BodyRead{Outcome::failed, {}, ec.message()};
        }
        while (!parser_.is_done()) {
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_,
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return core::BodyRead{Outcome::failed, {}, ec.message()};
            if (parser_.get().body().size() > limit) co_return core::BodyRead{Outcome::too_large, {}, {}};
        }
        if (parser_.get().body().size() > limit) co_return core::BodyRead{Outcome::too_large, {}, {}};
        co_return core::BodyRead{Outcome::complete, std::move(parser_.get().body()), {}};
    }

private:
    Stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
};

// Writes the status line and header fields of `response` into `out` (reused
// from one response to the next, so a connection keeps one buffer): the
// handler's fields in order, then Content-Length (the body's length, for HEAD
// too) and the Connection field the version needs.
inline void write_head(std::string& out, const core::Response& response, unsigned version, bool keep_alive) {
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += http::obsolete_reason(static_cast<http::status>(response.status));
    out += "\r\n";
    for (const auto& header : response.headers) {
        out += header.name;
        out += ": ";
        out += header.value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
}

template <class Stream>
Task<boost::system::error_code> read_header(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
    auto [ec, n] =
        co_await http::async_read_header(stream, buffer, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
}

// The status for a request head that could not be read, as common servers
// answer: 414 when the request line alone is over the limit, 431 for a head over
// it, 400 for a malformed one. Nothing when the read just ended (the client
// left, a time-out, shutdown): the connection then closes without a word.
// `line_read`: the request line was complete within the limit.
inline std::optional<unsigned> head_refusal(const boost::system::error_code& ec, bool line_read) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
    switch (static_cast<http::error>(ec.value())) {
        case http::error::header_limit:
        case http::error::buffer_overflow: return line_read ? 431u : 414u;
        case http::error::bad_line_ending:
        case http::error::bad_method:
        case http::error::bad_target:
        case http::error::bad_version:
        case http::error::bad_field:
        case http::error::bad_value:
        case http::error::bad_content_length:
        case http::error::bad_transfer_encoding:
        case http::error::bad_obs_fold:
        case http::error::multiple_content_length: return 400u;
        default: return std::nullopt;
    }
}

// RFC 9112 (6.1, 6.3): a request body's length must be certain. A
// Transfer-Encoding whose final coding is not a single `chunked` leaves it
// uncertain (400); a coding other than chunked is one this server does not
// implement (501). Nothing when the codings are fine or absent.
inline std::optional<unsigned> transfer_coding_refusal(const http::request<http::string_body>& message) {
    auto [first, last] = message.equal_range(http::field::transfer_encoding);
    if (first == last) return std::nullopt;
    std::vector<std::string_view> codings;
    for (auto it = first; it != last; ++it) {
        std::string_view value = it->value();
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view element = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
            element = element.substr(0, element.find(';'));  // parameters do not matter here
            while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
            while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
            if (!element.empty()) codings.push_back(element);
        }
    }
    auto is_chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
    if (codings.empty() || !is_chunked(codings.back())) return 400u;
    if (std::count_if(codings.begin(), codings.end(), is_chunked) > 1) return 400u;
    if (codings.size() > 1) return 501u;
    return std::nullopt;
}

// RFC 9110 (7.2) and 9112 (3.2): uri-host [":" port]. The host is a name of
// unreserved characters, sub-delimiters and percent escapes, or an IP literal
// in brackets; an empty value is allowed (a target without an authority).
inline bool valid_host(std::string_view value) {
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    auto plain = [&](char c) {
        return alnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
    };
    std::size_t i = 0;
    if (value.starts_with('[')) {
        for (i = 1; i < value.size() && value[i] != ']'; ++i)
            if (!plain(value[i]) && value[i] != ':' && value[i] != '%') return false;
        if (i == value.size()) return false;
        ++i;
    } else {
        for (; i < value.size() && value[i] != ':'; ++i) {
            if (plain(value[i])) continue;
            if (value[i] != '%' || i + 2 >= value.size() || !hex(value[i + 1]) || !hex(value[i + 2])) return false;
            i += 2;
        }
    }
    if (i == value.size()) return true;
    if (value[i] != ':') return false;
    for (++i; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return false;
    return true;
}

// RFC 9112 (3.2): 400 for an HTTP/1.1 request without a Host field, and for a
// request of any version with more than one or with an invalid value. (An
// HTTP/1.0 request without one is served.)
inline std::optional<unsigned> host_refusal(const http::request<http::string_body>& message) {
    auto [first, last] = message.equal_range(http::field::host);
    if (first == last) return message.version() >= 11 ? std::optional<unsigned>(400u) : std::nullopt;
    if (std::next(first) != last || !valid_host(first->value())) return 400u;
    return std::nullopt;
}

// Answers `status` with an empty body and closes the connection: what follows
// on it is never read as a request.
template <class Stream>
Task<void> refuse(Stream& stream, unsigned status, ShutdownWatch& shutdown) {
    http::response<http::empty_body> message{static_cast<http::status>(status), 11};
    message.set(http::field::cache_control, "no-store");
    message.set(http::field::connection, "close");
    message.content_length(0);
    auto [ec, n] = co_await http::async_write(stream, message, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_await close_gracefully(stream, shutdown);
}

// What plain connections add: the client watch (through the cancellation
// signal bound to the connection's task) and the deadline for request heads.
struct Watches {
    PeerWatch& peer;
    ConnectionDeadlines& deadlines;
};

// The router's answer, or nothing when the client went away first (the request
// is then abandoned and its admission permit given back).
template <class Stream>
Task<std::optional<core::Response>> answer(Stream& stream, const core::Router& router, core::Request& request,
                                           Watches* watches) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!watches) {
        auto outcome = co_await (router.handle(request) || peer_gone(stream));
        if (outcome.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(outcome));
    }
    watches->peer.start();
    watches->deadlines.working();
    std::optional<core::Response> response;
    try {
        response = co_await router.handle_within_callers_deadline(request);
    } catch (const std::exception&) {
        // A handler cancelled because the client left or its time ran out.
    }
    watches->deadlines.answered();
    watches->peer.stop();
    if (watches->peer.gone()) co_return std::nullopt;
    if (watches->deadlines.passed()) {
        // The 504 is still written: the cancellation ends with the request.
        co_await boost::asio::this_coro::reset_cancellation_state();
        co_return core::Router::deadline_response();
    }
    co_return response;
}

// What a connection does after one request; `park`: only at the end of
// `serve`, for a plain connection that waited idle long enough to end its task
// and leave its socket waiting for the next request alone.
enum class After { next_request, close, park };

// One request: its head, its answer and the write of it. Everything a request
// needs lives in this call's frame, so a connection waiting idle for its next
// request holds none of it.
template <class Stream>
Task<After> serve_request(Stream& stream, beast::flat_buffer& buffer, std::string& head_out, const core::Router& router,
                          ShutdownWatch& shutdown, bool& reading_head, const std::optional<core::PeerCertificate>& peer,
                          Watches* watches) {
    Parser parser;
    parser.body_limit(boost::none);  // the route's limit applies, counted by Body
    parser.header_limit(head_limit);
    reading_head = true;
    const auto failed = co_await read_header(stream, buffer, parser);
    reading_head = false;
    if (failed) {
        if (auto status = head_refusal(failed, !parser.get().target().empty())) {
            if (watches) watches->deadlines.restart();  // the closing exchange gets no more time than a head
            co_await refuse(stream, *status, shutdown);
        }
        co_return After::close;
    }
    if (watches) watches->deadlines.received();
    if (auto status = host_refusal(parser.get())) {
        if (watches) watches->deadlines.restart();
        co_await refuse(stream, *status, shutdown);
        co_return After::close;
    }
    if (auto status = transfer_coding_refusal(parser.get())) {
        if (watches) watches->deadlines.restart();
        co_await refuse(stream, *status, shutdown);
        co_return After::close;
    }

    core::Request request = to_core(parser.get());
    request.peer = peer;
    Body<Stream> body(stream, buffer, parser);
    if (!parser.is_done()) request.body = &body;
    auto response = co_await answer(stream, router, request, watches);
    if (!response) co_return After::close;

    // Unread body bytes must not be taken for the next request.
    bool keep_alive = parser.get().keep_alive() && parser.is_done() && !shutdown.raised();
    write_head(head_out, *response, parser.get().version(), keep_alive);
    std::array<boost::asio::const_buffer, 2> out{boost::asio::buffer(head_out), boost::asio::buffer(response->body)};
    if (request.method == "HEAD") out[1] = boost::asio::const_buffer{};
    auto [ec, n] = co_await boost::asio::async_write(stream, out, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return After::close;
    // A connection that once read a large request does not keep its buffer while idle.
    if (buffer.size() == 0 && buffer.capacity() > idle_buffer_limit) buffer.shrink_to_fit();
    if (head_out.capacity() > idle_buffer_limit) std::string().swap(head_out);
    if (!keep_alive) {
        if (watches) watches->deadlines.restart();  // a client that never closes is closed on
        co_await close_gracefully(stream, shutdown);
        co_return After::close;
    }
    co_return After::next_request;
}

// Serves requests until the client closes, a request cannot be read, or
// shutdown: an idle connection closes at once, one with a request in progress
// answers it first. `buffer` holds the bytes already read from the stream.
// Ends with `After::park` when a plain connection was asked to park while idle
// (its buffers are then empty), else with `After::close`.
template <class Stream>
Task<After> serve(Stream& stream, beast::flat_buffer& buffer, const core::Router& router, ShutdownWatch& shutdown,
                  const std::optional<core::PeerCertificate>& peer, Watches* watches = nullptr) {
    // Shutdown ends a connection that waits for a request head at once (its read
    // is cancelled); one with a request in progress answers it first.
    bool reading_head = false;
    shutdown.on_raise([&stream, &reading_head] {
        if (!reading_head) return;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).cancel(ignored);
    });
    struct Unhook {
        ShutdownWatch& shutdown;
        ~Unhook() { shutdown.on_raise({}); }
    } unhook{shutdown};
    std::string head_out;
    for (;;) {
        if (shutdown.raised()) co_return After::close;
        if (watches) watches->deadlines.waiting();
        if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
            // An idle plain connection waits for the client's next bytes before
            // the request's state exists. (A TLS stream may hold decrypted bytes
            // the socket no longer shows, so it goes straight to the read.)
            if (buffer.size() == 0) {
                // Nor does it keep a buffer larger than small request heads need
                // (the first read takes a larger one).
                if (buffer.capacity() > idle_buffer_keep) buffer.shrink_to_fit();
                reading_head = true;
                if (watches) watches->deadlines.idle(true);
                auto [ec] = co_await stream.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
                if (watches) watches->deadlines.idle(false);
                reading_head = false;
                if (ec) {
                    const bool park = watches && watches->deadlines.park_asked() && !shutdown.raised();
                    co_return park ? After::park : After::close;
                }
            }
        }
        if (co_await serve_request(stream, buffer, head_out, router, shutdown, reading_head, peer, watches) ==
            After::close)
            co_return After::close;
    }
}

}  // namespace qel::server::http1
