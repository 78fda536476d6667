// Reading a request's JSON body under the route's limit: the last input a
// handler takes, after its path, query and header inputs.
#pragma once
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/http.hpp"

namespace qel::core {

// The body bytes, or the plain-text answer to send instead (415, 413 or 400).
using JsonBody = Expected<std::string, Response>;

// Checks the content type before reading anything, then reads the whole body
// under `request.body_limit`.
Task<JsonBody> read_json_body(Request& request);

// application/json or application/<anything>+json, any ASCII case, parameters allowed.
bool is_json_content_type(std::string_view value);

// A one-line text/plain answer, as the request-extraction failures are given.
Response plain_text_answer(std::uint16_t status, std::string_view text);

}  // namespace qel::core
