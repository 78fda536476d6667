// What the fuzz targets share: the property check that ends the run as a crash
// would (so libFuzzer keeps the input and the replay fails), and the checks of
// the extraction answers every JSON body route gives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/http.hpp"
#include "core/json/error.hpp"

// A broken property is a fault like a crash: name it, then abort.
#define QEL_FUZZ_CHECK(condition)                                                                 \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)

namespace qel::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The plain-text refusal of a JSON body: 400 for a syntax fault, 422 for a
// value of the wrong shape, with the extraction's own prefix and a reason.
inline void check_body_refusal(const core::Response& response) {
    constexpr std::string_view syntax = "Failed to parse the request body as JSON: ";
    constexpr std::string_view shape = "Failed to deserialize the JSON body into the target type: ";
    QEL_FUZZ_CHECK(response.status == 400 || response.status == 422);
    const std::string_view prefix = response.status == 400 ? syntax : shape;
    QEL_FUZZ_CHECK(response.body.starts_with(prefix) && response.body.size() > prefix.size());
    QEL_FUZZ_CHECK(response.header("content-type") == std::string_view("text/plain; charset=utf-8"));
}

// A reader failure as the body extraction answers it.
inline void check_decode_error(const core::json::DecodeError& error) {
    QEL_FUZZ_CHECK(!error.message.empty());
    QEL_FUZZ_CHECK(!error.description().empty());
}

}  // namespace qel::fuzz
