// Runs a short blocking libpq call (name resolution while connecting, a cancel
// request) on a small dedicated thread, so that no runtime worker blocks on the
// database.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/task.hpp"

namespace qel::pg::detail {

// The dedicated threads, by the calls they run (they live until the process
// ends). A cancel request can wait as long as the database's host takes to
// answer, which may be never; connecting has threads of its own, so that stuck
// cancel requests never hold up the connections the pool opens.
enum class BlockingThreads { connecting, cancelling };
boost::asio::any_io_executor blocking_executor(BlockingThreads threads);

// The calls started from one execution context and not yet ended. The
// context's destruction waits for them (as Asio's own resolver waits for its
// thread): a call that ends posts its completion to the context, which must
// still be there to take it.
class BlockingCalls final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit BlockingCalls(boost::asio::execution_context& context) : service(context) {}

    void started();
    // After the call's last use of the context.
    void ended();

private:
    void shutdown() override;
    std::mutex mutex_;
    std::condition_variable none_left_;
    std::size_t running_ = 0;
};

// One call's completion, handed over once: by the call's end or by the
// caller's cancellation, whichever comes first.
template <class R, class Handler>
class BlockingCompletion {
public:
    BlockingCompletion(Handler handler, boost::asio::any_io_executor executor)
        : handler_(std::move(handler)), work_(boost::asio::make_work_guard(std::move(executor))) {}

    // Posts the completion to the caller's executor; false (and `result` left
    // alone) when it was already handed over.
    bool complete(std::optional<R>& result) {
        std::unique_lock lock(mutex_);
        if (!handler_) return false;
        auto handler = std::move(*handler_);
        handler_.reset();
        // The work count goes back on the caller's own context, with the
        // completion (or when the context destroys it undelivered): released
        // here, it could touch a context the resumed caller already destroyed.
        auto work = std::move(*work_);
        work_.reset();
        lock.unlock();
        const auto executor = work.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), work = std::move(work),
                                     result = std::move(result)]() mutable { std::move(handler)(std::move(result)); });
        return true;
    }

private:
    std::mutex mutex_;
    std::optional<Handler> handler_;
    std::optional<boost::asio::executor_work_guard<boost::asio::any_io_executor>> work_;
};

// Calls f() on the dedicated threads and resumes the caller on its own
// executor with the result. Cancelling the caller's operation resumes it at
// once with nothing; the call itself runs to its end, and `dispose` (if any)
// receives a result nobody took.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) Task<std::optional<R>> run_blocking(BlockingThreads threads, F f,
                                                                 void (*dispose)(R) = nullptr) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<R>)>(
        [threads, dispose](auto handler, F fn) {
            using Completion = BlockingCompletion<R, decltype(handler)>;
            boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
            auto& calls =
                boost::asio::use_service<BlockingCalls>(boost::asio::query(executor, boost::asio::execution::context));
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto completion = std::make_shared<Completion>(std::move(handler), std::move(executor));
            calls.started();
            if (slot.is_connected()) {
                slot.assign([completion](boost::asio::cancellation_type) {
                    std::optional<R> none;
                    completion->complete(none);
                });
            }
            boost::asio::post(blocking_executor(threads), [fn = std::move(fn), completion, dispose, &calls]() mutable {
                std::optional<R> result(fn());
                if (!completion->complete(result) && dispose) dispose(std::move(*result));
                calls.ended();
            });
        },
        boost::asio::use_awaitable, std::move(f));
}

}  // namespace qel::pg::detail
