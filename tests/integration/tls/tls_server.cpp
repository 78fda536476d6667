#include "tls_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/health.hpp"
#include "core/hex.hpp"
#include "material.hpp"

namespace qel::test {
namespace asio = boost::asio;

namespace {

Task<core::Response> peer(core::AppState, core::Request& request) {
    core::Response r;
    r.set_header("content-type", "text/plain");
    if (!request.peer)
        r.body = "absent";
    else if (!request.peer->fingerprint)
        r.body = "none";
    else
        r.body = core::hex_lower(*request.peer->fingerprint);
    co_return r;
}

Task<core::Response> sleep_long(core::AppState, core::Request&) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return core::Response{};
}

}  // namespace

std::vector<core::Route> tls_test_routes() {
    return {{"/health", core::health, nullptr}, {"/peer", peer, nullptr}, {"/sleep", sleep_long, nullptr}};
}

TlsServer::TlsServer(server::TlsLimits limits) {
    using asio::ip::tcp;
    const auto& m = material();
    auto config = server::build_tls_config(m.path("server.pem"), m.path("server.key"), m.path("ca.pem"));
    if (!config) throw std::runtime_error(config.error());
    tcp::acceptor listener(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener.local_endpoint().port();
    auto router = std::make_shared<const core::Router>(core::AppState{}, tls_test_routes());
    asio::co_spawn(ctx_, server::serve_tls(std::move(listener), std::move(config).value(), router, signal_, limits),
                   [this](std::exception_ptr e, std::optional<std::string> r) {
                       if (e)
                           result_.set_value("exception");
                       else
                           result_.set_value(std::move(r));
                   });
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

TlsServer::~TlsServer() {
    if (!result_within(std::chrono::milliseconds(0))) {
        shut_down();
        result_within(std::chrono::seconds(30));
    }
    ctx_.stop();
    for (auto& t : threads_) t.join();
}

std::string TlsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::optional<std::optional<std::string>> TlsServer::result_within(std::chrono::milliseconds wait) {
    if (ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return ended_.get();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qel::test
