#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "server/http1.hpp"

namespace qel::server::http1 {
namespace {

// Every header lookup past src/server/ compares names exactly (the credential,
// the idempotency key, the integration credential), so the HTTP/1.1 reader must
// hand names on lower-case whatever the client wrote, in order, with the
// values untouched. (HTTP/2 needs no such step: nghttp2 resets a stream whose
// header names are not lower-case before any handler sees it.)
TEST(Http1Conversion, HeaderNamesArriveLowerCaseInOrderWithValuesUntouched) {
    const std::pair<std::string_view, std::string_view> sent[] = {
        {"AUTHORIZATION", "Bearer qeli_ABC"}, {"Authorization", "second"},         {"Idempotency-Key", "Key-1"},
        {"content-type", "Application/JSON"}, {"X-Qel-Mixed-Case", "Mixed Value"}, {"Expect", "100-Continue"},
    };
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"authorization", "Bearer qeli_ABC"}, {"authorization", "second"},         {"idempotency-key", "Key-1"},
        {"content-type", "Application/JSON"}, {"x-qel-mixed-case", "Mixed Value"}, {"expect", "100-Continue"},
    };
    http::request<http::string_body> message{http::verb::post, "/api/v1/Tickets?Limit=5", 11};
    for (const auto& [name, value] : sent) message.insert(name, value);

    const core::Request request = to_core(message);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/Tickets?Limit=5");
    ASSERT_EQ(request.headers.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(request.headers[i].name, expected[i].first) << i;
        EXPECT_EQ(request.headers[i].value, expected[i].second) << i;
    }
    EXPECT_EQ(request.header_count("authorization"), 2u);
    EXPECT_EQ(request.header("idempotency-key"), "Key-1");
}

}  // namespace
}  // namespace qel::server::http1
