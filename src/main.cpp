// Process entry: builds the runtime, runs start-up and serving on it, and turns
// a start-up error into the fatal line and exit code 2.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <sched.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "server/accept.hpp"

namespace {

// One write, so the line is never interleaved; then end at once, without
// running destructors that could wait on connections or tasks.
[[noreturn]] void fail(const std::string& text, int code) {
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(code);
}

// Every few seconds, hands the heap's free pages back to the system: the
// allocator keeps what closed connections and finished requests freed, so a
// burst would otherwise stay resident after it ended.
void trim_heap_periodically(boost::asio::steady_timer& timer) {
    timer.expires_after(std::chrono::seconds(10));
    timer.async_wait([&timer](const boost::system::error_code& ec) {
        if (ec) return;
        ::malloc_trim(0);
        trim_heap_periodically(timer);
    });
}

// A runtime thread: runs `context` until it is stopped, idle or not.
void run_until_stopped(boost::asio::io_context* context) {
    auto work = boost::asio::make_work_guard(*context);
    context->run();
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    namespace asio = boost::asio;

    // One worker per core this process may run on (a CPU set or container limit
    // can allow fewer than the machine has): more would only take turns.
    unsigned workers = 0;
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) workers = static_cast<unsigned>(CPU_COUNT(&allowed));
    if (workers == 0) workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 1;

    // The runtime lives until the process ends: it is never destroyed, so no
    // task still alive at the end runs its destructors against it. Each worker
    // runs its own context on one thread; connections are spread over them, so
    // a connection's own work stays on one thread and needs no lock or wake-up
    // of another. Start-up, the TLS accept loop and the heap trimmer run on the
    // first. The plain accept loop has a context and thread of its own (see
    // accept_on); it sleeps between accepts.
    static auto& contexts = *new std::vector<asio::io_context*>;  // never destroyed either
    static auto* accepting = new asio::io_context(1);
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 0; i < workers; ++i) contexts.push_back(new asio::io_context(1));
        for (auto* context : contexts) {
            // A context builds its reactor (an epoll and an eventfd descriptor)
            // with its first timer or socket. Build it now: made later, for the
            // first connection handed over while descriptors run short, the
            // failure would end the process instead of refusing one client.
            asio::steady_timer reactor_now(*context);
        }
        asio::steady_timer reactor_now(*accepting);
        for (auto* context : contexts) threads.emplace_back(run_until_stopped, context);
        threads.emplace_back(run_until_stopped, accepting);
    } catch (const std::exception& e) {
        fail(std::string("qel-control-plane: Failed building the Runtime: ") + e.what() + "\n", 101);
    }
    qel::server::spread_connections_over(contexts);
    qel::server::accept_on(accepting);
    auto* io = contexts.front();

    static asio::steady_timer* trimmer = new asio::steady_timer(*io);
    trim_heap_periodically(*trimmer);

    std::promise<std::optional<std::string>> result;
    asio::co_spawn(*io, qel::app::run_control_plane(),
                   [&result](std::exception_ptr error, std::optional<std::string> outcome) {
                       if (error) outcome = "server stopped unexpectedly";
                       result.set_value(std::move(outcome));
                   });
    auto outcome = result.get_future().get();
    if (outcome) fail("qel-control-plane: " + *outcome + "\n", 2);

    for (auto* context : contexts) context->stop();
    accepting->stop();
    for (auto& t : threads) t.join();
    return 0;
}
