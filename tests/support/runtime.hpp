// An Asio runtime for in-process tests: worker threads that run coroutines
// (handlers, database calls) to completion for a synchronous test body.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

#include "core/task.hpp"

namespace qel::test {

class Runtime {
public:
    explicit Runtime(int threads = 2) : guard_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Starts the coroutine on a strand of its own, as the server runs each
    // connection's task on one thread at a time: the pool's waiters and the
    // branches of a race (||) rely on that.
    template <class T>
    std::future<T> start(Task<T> task) {
        return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), boost::asio::use_future);
    }

    // Runs the coroutine as start() does and waits for its result.
    template <class T>
    T run(Task<T> task) {
        return start(std::move(task)).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace qel::test
