// Runs one coroutine to completion on a private io_context.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "core/task.hpp"

namespace qel::test {

template <class T>
Task<void> store(Task<T> task, std::optional<T>& result) {
    result.emplace(co_await std::move(task));
}

template <class T>
T run(Task<T> task) {
    boost::asio::io_context ctx;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(ctx, store(std::move(task), result), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace qel::test
