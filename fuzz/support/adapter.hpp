// A decoded body judged as the endpoint adapter judges it before the gate: the
// record's own pure check (`acceptable`, found beside it), then whatever else
// the adapter refuses in a body that would reach the database.
#pragma once
#include <optional>
#include <string_view>
#include <utility>

#include "core/json/extract.hpp"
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

// `input` read as a body of type T, as the adapter reads it, and held to the
// oracle's verdict `expected` (nothing: a body the reader must refuse; else
// its `acceptable` says whether the adapter lets it through): the accepted
// body, or nothing when it was refused as it had to be.
template <class T, class Want>
std::optional<endpoint::Body<T>> judged_body(std::string_view input, const std::optional<Want>& expected) {
    auto decoded = core::json::decode_body<T>(input);
    if (!decoded) {
        check_body_refusal(decoded.error());
        QEL_FUZZ_CHECK(!expected);
        return std::nullopt;
    }
    QEL_FUZZ_CHECK(expected);
    auto accepted = adapter_accepts(std::move(*decoded));
    QEL_FUZZ_CHECK(accepted.has_value() == expected->acceptable);
    return accepted;
}

}  // namespace qel::fuzz
