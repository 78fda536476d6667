// A decoded body judged as the endpoint adapter judges it before the gate: the
// record's own pure check (`acceptable`, found beside it), then whatever else
// the adapter refuses in a body that would reach the database.
#pragma once
#include <utility>

#include "endpoint/adapter.hpp"
#include "support/check.hpp"

namespace qel::fuzz {

// The body the adapter would hand to the domain function, or nothing when it
// answers 400 first.
template <class T>
std::optional<endpoint::Body<T>> adapter_accepts(T decoded) {
    endpoint::Body<T> body{std::move(decoded)};
    if (auto refusal = endpoint::detail::check(body)) {
        QEL_FUZZ_CHECK(refusal->status == 400);
        return std::nullopt;
    }
    return body;
}

}  // namespace qel::fuzz
