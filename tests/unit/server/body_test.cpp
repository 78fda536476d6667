#include <gtest/gtest.h>

#include "core/body.hpp"
#include "server/connection.hpp"
#include "unit/server/run.hpp"

namespace qel::core {
namespace {

TEST(JsonContentType, Table) {
    const std::pair<std::string_view, bool> cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/problem+json", true},
        {"application/vnd.api+JSON", true},
        {"text/json", false},
        {"application/x-json", false},
        {"application/jsonx", false},
        {"application/json; charset", false},
        {"application/", false},
        {"application", false},
        {"", false},
        {"json", false},
    };
    for (auto [value, expected] : cases) EXPECT_EQ(is_json_content_type(value), expected) << value;
}

// A body whose read outcome is fixed.
struct FixedBody final : BodySource {
    BodyRead outcome;
    std::size_t limit_seen = 0;
    Task<BodyRead> read_all(std::size_t limit) override {
        limit_seen = limit;
        co_return outcome;
    }
};

Request json_request(BodySource* body) {
    Request r;
    r.method = "POST";
    r.headers.push_back({"content-type", "application/json"});
    r.body = body;
    return r;
}

TEST(ReadJsonBody, Answers) {
    using O = BodyRead::Outcome;
    struct Case {
        BodyRead read;
        std::uint16_t status;
        std::string text;
    };
    const Case cases[] = {
        {{O::too_large, {}, {}}, 413, "Failed to buffer the request body: length limit exceeded"},
        {{O::failed, {}, "end of stream"}, 400, "Failed to buffer the request body: end of stream"},
    };
    for (const auto& c : cases) {
        FixedBody body;
        body.outcome = c.read;
        Request request = json_request(&body);
        request.body_limit = 77;
        auto result = test::run(read_json_body(request));
        ASSERT_FALSE(result);
        EXPECT_EQ(body.limit_seen, 77u);
        EXPECT_EQ(result.error().status, c.status);
        EXPECT_EQ(result.error().body, c.text);
        EXPECT_EQ(result.error().header("content-type"), "text/plain; charset=utf-8");
    }
}

TEST(ReadJsonBody, ChecksTheContentTypeBeforeReading) {
    FixedBody body;
    body.outcome = {BodyRead::Outcome::too_large, {}, {}};
    for (std::optional<std::string> type : {std::optional<std::string>{}, std::optional<std::string>{"text/plain"}}) {
        Request request = json_request(&body);
        request.headers.clear();
        if (type) request.headers.push_back({"content-type", *type});
        auto result = test::run(read_json_body(request));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 415);
        EXPECT_EQ(result.error().body, "Expected request with `Content-Type: application/json`");
        EXPECT_EQ(body.limit_seen, 0u);  // never read
    }
}

TEST(ReadJsonBody, CompleteAndAbsentBodies) {
    FixedBody body;
    body.outcome = {BodyRead::Outcome::complete, "{}", {}};
    Request with = json_request(&body);
    EXPECT_EQ(*test::run(read_json_body(with)), "{}");
    Request without = json_request(nullptr);
    EXPECT_EQ(*test::run(read_json_body(without)), "");
}

TEST(ProtocolChoice, FromTheFirstBytes) {
    using server::Protocol;
    const std::pair<std::string_view, std::optional<Protocol>> cases[] = {
        {"", std::nullopt},
        {"P", std::nullopt},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r", std::nullopt},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Protocol::http2},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0", Protocol::http2},
        {"PO", Protocol::http1},
        {"POST / HTTP/1.1\r\n", Protocol::http1},
        {"GET", Protocol::http1},
        {"PRI * HTTP/1.1\r\n", Protocol::http1},
    };
    for (auto [bytes, expected] : cases) EXPECT_EQ(server::protocol_of(bytes), expected) << bytes;
}

}  // namespace
}  // namespace qel::core
