// The memory connection of the HTTP fuzz targets (support/connection.hpp).
#include "support/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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
std::shared_ptr<const core::Router> routes() {
    using endpoint::endpoint;
    using endpoint::None;
    static const auto router = std::make_shared<const core::Router>(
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
        });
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

std::string_view http2_preface() { return server::http2_preface; }

bool opens_http1(std::string_view input) { return server::protocol_of(input) == server::Protocol::http1; }

}  // namespace qel::fuzz
