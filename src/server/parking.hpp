// Parking idle plain connections: an HTTP/1 connection that waited idle long
// enough ends its task and is kept as its socket alone, in fixed-size blocks
// of its worker context, until the client's next bytes arrive.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "server/plain_serving.hpp"

namespace qel::server::plain {

// Keeps `socket`, whose task ended asking to park at `since`, until its next
// request (then its task starts again) or its head deadline. From the
// connection's executor.
void park(const std::shared_ptr<Parking>& parking, tcp::socket socket, Clock::time_point since);

// The parking of the context that runs `executor`, made on first use. On the
// accept loop's strand.
class Parkings {
public:
    explicit Parkings(std::shared_ptr<PlainServing> serving) : serving_(std::move(serving)) {}

    std::shared_ptr<Parking> of(const asio::any_io_executor& executor);

private:
    std::shared_ptr<PlainServing> serving_;
    std::vector<std::pair<asio::execution_context*, std::shared_ptr<Parking>>> parkings_;
};

}  // namespace qel::server::plain
