/*
 * Non-template extractors that fill one adapter input each from the request's headers or
 * connection; they ignore the path index, and only the idempotency-key ones can refuse.
 */
#include "endpoint/adapter.hpp"

namespace qel::endpoint::detail {

Refusal extract(core::Request& request, std::size_t&, IdempotencyKey& out) {
    auto key = core::read_idempotency_key(request.headers);
    // No key read from the headers answers 400 before the gate runs.
    if (!key) return core::error_response(core::Status::bad_request);
    out.value = *key;
    return std::nullopt;
}

Refusal extract(core::Request& request, std::size_t&, FirstIdempotencyKey& out) {
    auto key = core::read_first_idempotency_key(request.headers);
    if (!key) return core::error_response(core::Status::bad_request);
    out.value = *key;
    return std::nullopt;
}

Refusal extract(core::Request& request, std::size_t&, Peer& out) {
    // Never refuses; a plain connection leaves the value empty.
    out.value = request.peer;
    return std::nullopt;
}

Refusal extract(core::Request& request, std::size_t&, Headers& out) {
    out.value = request.headers;
    return std::nullopt;
}

}  // namespace qel::endpoint::detail
