/*
 * Runs the server under test in-process on a free loopback port with routes built for testing, and
 * provides a process-wide Gate that parks /hold requests until a test releases them. TestServer
 * spawns serving on its own io_context, run by four threads, and records how serving ended.
 * shut_down asks serving to stop, either through its own signal or by raising a real SIGINT. The
 * destructor shuts down, waits, joins the threads and clears the gate, so no state leaks into the
 * next test.
 */
#include "test_server.hpp"

#include <csignal>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/body.hpp"
#include "core/health.hpp"
#include "server/serve.hpp"

namespace qel::test {
namespace asio = boost::asio;

Task<void> Gate::pass() {
    auto ex = co_await asio::this_coro::executor;
    // Expires at the far end of time, so only a cancel wakes the waiter.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        // Releases counted by open before anyone waited are used up first.
        if (open_ > 0) {
            --open_;
            co_return;
        }
        // Only while its request still waits: the timer dies with that request.
        waiting_.push_back([ex, waiter = std::weak_ptr(timer)] {
            // The cancel is posted to the waiter's own executor rather than run on the thread that
            // calls open.
            asio::post(ex, [waiter] {
                if (auto timer = waiter.lock()) timer->cancel();
            });
        });
    }
    // as_tuple turns the cancel's operation-aborted error into a value, so the wait returns
    // instead of throwing.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void Gate::open(std::size_t count) {
    std::lock_guard lock(mutex_);
    // Each count wakes the oldest waiter if there is one, and is otherwise banked in open_ for the
    // next pass.
    for (; count > 0; --count) {
        if (waiting_.empty()) {
            ++open_;
            continue;
        }
        waiting_.front()();
        waiting_.pop_front();
    }
}

void Gate::clear() {
    std::lock_guard lock(mutex_);
    open_ = 0;
    waiting_.clear();
}

Gate& gate() {
    // One gate for the whole process, shared by every TestServer; the destructor clears it.
    static Gate g;
    return g;
}

namespace {

core::Response text(std::string body) {
    core::Response r;
    r.set_header("content-type", "text/plain");
    r.body = std::move(body);
    return r;
}

Task<core::Response> hold(core::AppState, core::Request&) {
    co_await gate().pass();
    co_return text("held");
}

Task<core::Response> sleep_long(core::AppState, core::Request&) {
    // An hour-long wait, so only the deadline or a closed connection ends this request.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return text("woke");
}

Task<core::Response> echo(core::AppState, core::Request& request) {
    auto body = co_await core::read_json_body(request);
    // A body refused for its type or size returns the error response as it stands; otherwise the
    // answer is the body's length.
    if (!body) co_return std::move(body.error());
    co_return text(std::to_string(body->size()));
}

Task<core::Response> ignore(core::AppState, core::Request&) { co_return text("ignored"); }
Task<core::Response> both_get(core::AppState, core::Request&) { co_return text("get"); }
Task<core::Response> both_post(core::AppState, core::Request&) { co_return text("post"); }

}  // namespace

std::vector<core::Route> test_routes() {
    // The second field serves GET and HEAD, the third POST, and /big's fourth raises its body
    // limit to 1,100,000 bytes.
    return {
        {"/health", core::health, nullptr}, {"/hold", hold, nullptr},     {"/sleep", sleep_long, nullptr},
        {"/echo", nullptr, echo},           {"/ignore", nullptr, ignore}, {"/big", nullptr, echo, 1'100'000},
        {"/both", both_get, both_post},
    };
}

TestServer::TestServer(std::chrono::milliseconds deadline, Stop stop, server::PlainLimits limits) : stop_(stop) {
    using asio::ip::tcp;
    // Port 0 lets the system pick a free port, which is read back right away for url().
    tcp::acceptor listener(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener.local_endpoint().port();
    auto router = std::make_shared<const core::Router>(core::AppState{}, test_routes(), deadline);
    // Only the signal variant takes signal_ and limits; with interrupt, serving is left to react
    // to SIGINT itself.
    auto serving = stop == Stop::signal ? server::serve_plain(std::move(listener), router, signal_, limits)
                                        : server::serve_plain(std::move(listener), router);
    asio::co_spawn(ctx_, std::move(serving), [this](std::exception_ptr e, std::optional<std::string> r) {
        // An exception counts as an unclean end; otherwise the optional string is kept, and an
        // empty one means a clean end.
        if (e)
            result_.set_value("exception");
        else
            result_.set_value(std::move(r));
    });
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

TestServer::~TestServer() {
    // Serving is shut down only when it has not already ended, and it gets up to ten seconds to
    // finish.
    if (ended_.valid() && ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        shut_down();
        ended_.wait_for(std::chrono::seconds(10));
    }
    ctx_.stop();
    for (auto& t : threads_) t.join();
    gate().clear();
}

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::shut_down() {
    if (stop_ == Stop::signal)
        signal_->raise();
    else
        std::raise(SIGINT);
}

bool TestServer::ended_cleanly(std::chrono::milliseconds wait) {
    if (ended_.wait_for(wait) != std::future_status::ready) return false;
    // Clean only when serving ended with no value.
    return !ended_.get().has_value();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Checks at least once, then every 5 ms until the condition holds or limit has passed.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qel::test
