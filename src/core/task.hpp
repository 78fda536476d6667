// The one asynchronous shape of the system: every handler and every database
// call is a coroutine on the shared Asio runtime.
#pragma once
#include <boost/asio/awaitable.hpp>

namespace qel {
template <class T = void>
using Task = boost::asio::awaitable<T>;
}
