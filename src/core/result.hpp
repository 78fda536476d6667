// Handler results and their responses (`ApiResult`, `StatusResult`): a JSON answer, or a bare failure status rendered as `ErrorBody`.
#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace qel::core {

// The largest compact JSON answer the size guard lets through (1 MiB).
inline constexpr std::size_t max_json_answer = 1'048'576;

// A handler's outcome: a JSON value answered with 200, or a failure status.
class ApiResult {
public:
    static ApiResult success(boost::json::value value) { return ApiResult(std::move(value), 0); }
    static ApiResult failure(std::uint16_t status) { return ApiResult(nullptr, status); }

    bool ok() const { return status_ == 0; }
    std::uint16_t status() const { return status_; }  // the failure status, when not ok
    const boost::json::value& value() const { return value_; }

private:
    friend ApiResult limit_json_response(boost::json::value value);
    friend Response into_api_response(ApiResult result);
    ApiResult(boost::json::value value, std::uint16_t status) : value_(std::move(value)), status_(status) {}
    boost::json::value value_;
    std::uint16_t status_ = 0;
    std::optional<std::string> text_;  // the compact text, when the guard already wrote it
};

// An outcome that carries its own success status (201 created, 200 replay),
// or a bare failure status.
struct StatusResult {
    std::uint16_t status = 200;
    std::optional<boost::json::value> body;  // none: a failure status

    static StatusResult success(std::uint16_t status, boost::json::value value) {
        return {status, std::move(value)};
    }
    static StatusResult failure(std::uint16_t status) { return {status, std::nullopt}; }
};

// The `error` code of `ErrorBody` for a status.
std::string_view error_code(std::uint16_t status);

// The status with `ErrorBody` {"error":code} and content-type application/json.
Response api_error_response(std::uint16_t status);

// A JSON value with status 200 (compact text, keys in byte order), or the failure's `ErrorBody`.
Response into_api_response(ApiResult result);

// The size guard: the value unchanged when its compact JSON is at most 1,048,576
// bytes, else the status 503.
ApiResult limit_json_response(boost::json::value value);

// Like into_api_response with the carried status.
Response into_status_response(StatusResult result);

// A JSON answer with any status.
Response json_response(std::uint16_t status, const boost::json::value& value);

}  // namespace qel::core
