// Step 5 of the adapter: commit when the function succeeded, then the answer:
// `ErrorBody` for a failure status, compact JSON under the 1 MiB guard (also
// one finished after the commit), a page, or a fixed document; then the row's
// answer options.
#pragma once
#include <boost/json/value.hpp>

#include <string_view>
#include <type_traits>
#include <utility>

#include "core/http.hpp"
#include "core/outcome.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "endpoint/endpoint.hpp"
#include "endpoint/page.hpp"

namespace qel::endpoint {

inline core::Response render(const core::Outcome<boost::json::value>& result) {
    if (!result) return core::error_response(result.status());
    return core::guarded_json_response(core::Status::ok, *result);
}

inline core::Response render(core::Outcome<UnguardedJson> result) {
    if (!result) return core::error_response(result.status());
    return core::json_text_response(core::Status::ok, std::move(result->text));
}

// True when a response can carry the text as a header value: no byte below
// 0x20 other than TAB, and no 0x7F.
inline bool is_header_value(std::string_view value) noexcept {
    for (const char ch : value) {
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
    return true;
}

// The size guard first, then the answer's own headers: a value no response can
// carry ends the request with 500 `ErrorBody`.
inline core::Response render(const core::Outcome<JsonWithHeaders>& result) {
    if (!result) return core::error_response(result.status());
    core::Response response = core::guarded_json_response(core::Status::ok, result->value);
    if (response.status != 200) return response;
    for (const auto& [name, value] : result->headers) {
        if (!is_header_value(value)) return core::api_error_response(500);
        response.set_header(name, value);
    }
    return response;
}

inline core::Response render(const core::StatusResult& result) { return core::into_status_response(result); }

inline core::Response render(const core::Document& document) { return core::document_response(document); }

template <class T, class R>
core::Response render(const core::Outcome<AfterCommit<T, R>>& result) {
    if (!result) return core::error_response(result.status());
    if constexpr (std::is_same_v<R, boost::json::value>)
        return core::guarded_json_response(core::Status::ok, result->finish(result->value));
    else
        return render(result->finish(result->value));
}

template <class Cursor>
core::Response render(core::Outcome<Page<Cursor>> result) {
    if (!result) return core::error_response(result.status());
    auto text = page_json(std::move(*result));
    if (!text) return core::error_response(core::Status::unavailable);
    return core::json_text_response(core::Status::ok, std::move(*text));
}

// The row's answer options on a rendered answer: with NoStore a success
// carries cache-control: no-store itself, whatever layers it passes through.
template <class... Options>
core::Response with_options(core::Response response) {
    if constexpr ((std::is_same_v<Options, NoStore> || ...)) {
        if (response.status < 300) response.set_header("cache-control", "no-store");
    }
    return response;
}

// A failure drops the context, which rolls the transaction back.
template <class Context, class Result>
Task<core::Response> render_committed(Context& context, Result result) {
    if (!result) co_return core::error_response(result.status());
    auto committing = context.commit();
    auto committed = co_await std::move(committing);
    if (!committed) co_return core::error_response(core::Status::unavailable);
    co_return render(std::move(result));
}

}  // namespace qel::endpoint
