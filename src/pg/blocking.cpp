#include "pg/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace qel::pg::detail {

boost::asio::any_io_executor blocking_executor() {
    // Deliberately never destroyed: a cancel request still running when the
    // process ends must not make the exit wait for it.
    static auto* threads = new boost::asio::thread_pool(2);
    return threads->get_executor();
}

}  // namespace qel::pg::detail
