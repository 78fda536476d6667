// The plain server in this process: a test router on 127.0.0.1 with an
// ephemeral port, served by a few threads until the test raises shutdown.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/router.hpp"
#include "server/serve.hpp"
#include "server/shutdown.hpp"

namespace qel::test {

// Handlers wait here until the test opens it for them, one by one.
class Gate {
public:
    Task<void> pass();
    void open(std::size_t count);
    // Forgets the requests still waiting and the passes not taken: a server
    // that ends leaves nothing here for the next one or for the process's exit.
    void clear();

private:
    std::mutex mutex_;
    std::size_t open_ = 0;
    std::deque<std::function<void()>> waiting_;
};

Gate& gate();

// GET /health, GET /hold (waits at the gate), GET /sleep (an hour), POST /echo
// (reads the JSON body, answers its size), POST /ignore (reads nothing),
// POST /big (/echo with the 1,100,000-byte limit), GET+POST /both.
std::vector<core::Route> test_routes();

class TestServer {
public:
    enum class Stop { signal, interrupt };
    explicit TestServer(std::chrono::milliseconds deadline = std::chrono::milliseconds{15'000},
                        Stop stop = Stop::signal, server::PlainLimits limits = {});
    ~TestServer();

    std::string url(std::string_view path) const;
    unsigned short port() const { return port_; }
    // Raises shutdown (or sends SIGINT to the process).
    void shut_down();
    // Whether serving has returned within `wait`, and with success.
    bool ended_cleanly(std::chrono::milliseconds wait);

private:
    boost::asio::io_context ctx_;
    std::shared_ptr<server::ShutdownSignal> signal_ = std::make_shared<server::ShutdownSignal>();
    Stop stop_;
    unsigned short port_ = 0;
    std::promise<std::optional<std::string>> result_;
    std::future<std::optional<std::string>> ended_ = result_.get_future();
    std::vector<std::thread> threads_;
};

// Polls `condition` until true or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qel::test
