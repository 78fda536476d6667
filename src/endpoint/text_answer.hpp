// A text answer built whole inside the transaction (a rendered export file,
// say): the function returns `core::Outcome<TextAnswer>`, so a failure while
// building it drops the transaction, and the adapter sends it with 200 only once
// the commit has succeeded. Include this header before endpoint/adapter.hpp in
// the module that returns one; the adapter finds `render` by the answer's type.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/outcome.hpp"
#include "core/result.hpp"

namespace qel::endpoint {

struct TextAnswer {
    std::string content_type;
    std::string body;
    std::vector<core::Header> headers;  // after content-type, in this order
};

inline core::Response render(const core::Outcome<TextAnswer>& result) {
    if (!result) return core::error_response(result.status());
    core::Response response;
    response.headers.reserve(1 + result->headers.size());
    response.headers.push_back({"content-type", result->content_type});
    for (const auto& header : result->headers) response.headers.push_back(header);
    response.body = result->body;
    return response;
}

}  // namespace qel::endpoint
