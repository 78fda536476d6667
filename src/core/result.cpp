#include "core/result.hpp"

#include "core/json/write.hpp"

namespace qel::core {

std::string_view error_code(std::uint16_t status) {
    switch (status) {
        case 400: return "invalid_request";
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "not_found";
        case 409: return "idempotency_conflict";
        case 413: return "payload_too_large";
        case 429: return "rate_limited";
        default: return "service_unavailable";
    }
}

namespace {

Response json_text_response(std::uint16_t status, std::string text) {
    Response r;
    r.status = status;
    r.set_header("content-type", "application/json");
    r.body = std::move(text);
    return r;
}

}  // namespace

Response api_error_response(std::uint16_t status) {
    std::string body = "{\"error\":\"";
    body += error_code(status);
    body += "\"}";
    return json_text_response(status, std::move(body));
}

Response json_response(std::uint16_t status, const boost::json::value& value) {
    return json_text_response(status, json::to_json(value));
}

Response into_api_response(ApiResult result) {
    if (!result.ok()) return api_error_response(result.status_);
    if (result.text_) return json_text_response(200, std::move(*result.text_));
    return json_response(200, result.value_);
}

ApiResult limit_json_response(boost::json::value value) {
    std::string text = json::to_json(value);
    if (text.size() > max_json_answer) return ApiResult::failure(503);
    ApiResult result = ApiResult::success(std::move(value));
    result.text_ = std::move(text);  // sent as measured: the same bytes
    return result;
}

Response into_status_response(StatusResult result) {
    if (!result.body) return api_error_response(result.status);
    return json_response(result.status, *result.body);
}

}  // namespace qel::core
