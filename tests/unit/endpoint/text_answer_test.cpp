// Text answers built before the commit: their content type first, then their
// headers in the order given, and the router's no-store layer leaving a
// cache-control header where the answer placed it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/layers.hpp"
#include "endpoint/render.hpp"
#include "endpoint/text_answer.hpp"

namespace qel::endpoint {
namespace {

std::vector<std::string> names(const core::Response& response) {
    std::vector<std::string> out;
    for (const auto& header : response.headers) out.push_back(header.name);
    return out;
}

TEST(TextAnswer, HeadersInTheirOrderAfterTheContentType) {
    const core::Outcome<TextAnswer> answer = TextAnswer{
        "text/csv; charset=utf-8", "a,b\r\n", {{"cache-control", "private"}, {"x-content-type-options", "nosniff"}}};
    core::Response response = render(answer);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "a,b\r\n");
    EXPECT_EQ(names(response), (std::vector<std::string>{"content-type", "cache-control", "x-content-type-options"}));

    core::set_no_store(response);
    EXPECT_EQ(names(response), (std::vector<std::string>{"content-type", "cache-control", "x-content-type-options"}));
    EXPECT_EQ(response.header("cache-control"), "no-store");

    const core::Outcome<TextAnswer> refused = core::Status::payload_too_large;
    core::Response failure = render(refused);
    EXPECT_EQ(failure.status, 413);
    EXPECT_EQ(failure.body, R"({"error":"payload_too_large"})");
    core::set_no_store(failure);
    EXPECT_EQ(names(failure), (std::vector<std::string>{"content-type", "cache-control"}));
}

TEST(TextAnswer, NoStoreLayerLeavesOneHeader) {
    core::Response response;
    response.headers = {{"cache-control", "a"}, {"x", "1"}, {"cache-control", "b"}};
    core::set_no_store(response);
    EXPECT_EQ(names(response), (std::vector<std::string>{"cache-control", "x"}));
    EXPECT_EQ(response.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace qel::endpoint
