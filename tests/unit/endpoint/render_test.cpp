// Answers finished after the commit: the finishing step runs only for a value,
// and its JSON leaves like any other JSON answer (ErrorBody for a failure, the
// size guard above 1 MiB).
#include <gtest/gtest.h>

#include <string>

#include "endpoint/render.hpp"

namespace qel::endpoint {
namespace {

int finished = 0;

boost::json::value text_of_length(const std::size_t& length) {
    ++finished;
    return boost::json::value(std::string(length, 'x'));
}

TEST(AfterCommitAnswer, FinishesOnlyAValueAndGuardsItsSize) {
    using Answer = core::Outcome<AfterCommit<std::size_t>>;
    struct Case {
        Answer answer;
        std::uint16_t status;
        std::string body;
        int finished;
    };
    const std::size_t largest = core::max_json_answer - 2;  // the two quotes make it 1 MiB exactly
    const Case cases[] = {
        {AfterCommit<std::size_t>{3, &text_of_length}, 200, R"("xxx")", 1},
        {AfterCommit<std::size_t>{largest, &text_of_length}, 200, '"' + std::string(largest, 'x') + '"', 1},
        {AfterCommit<std::size_t>{largest + 1, &text_of_length}, 503, R"({"error":"service_unavailable"})", 1},
        {core::Status::not_found, 404, R"({"error":"not_found"})", 0},
    };
    for (const auto& c : cases) {
        finished = 0;
        core::Response response = render(c.answer);
        EXPECT_EQ(response.status, c.status) << c.status;
        EXPECT_EQ(response.header("content-type"), "application/json") << c.status;
        EXPECT_TRUE(response.body == c.body) << c.status << ": " << response.body.substr(0, 64);
        EXPECT_EQ(finished, c.finished) << c.status;
    }
}

// Answers with headers of their own: the size guard first, then every header
// value checked (500 for one no response can carry), replacing earlier ones.
TEST(JsonWithHeadersAnswer, GuardsItsSizeThenItsHeaders) {
    const std::size_t largest = core::max_json_answer - 2;
    struct Case {
        std::string name;
        std::size_t length;
        std::string header;
        std::uint16_t status;
    };
    const Case cases[] = {
        {"plain", 3, "abc", 200},
        {"TAB passes", 3, "a\tb", 200},
        {"1 MiB", largest, "abc", 200},
        {"line feed", 3, "a\nb", 500},
        {"NUL", 3, std::string("a\0b", 3), 500},
        {"DEL", 3, "a\x7f", 500},
        {"over 1 MiB before the header", largest + 1, "a\nb", 503},
    };
    for (const auto& c : cases) {
        core::Outcome<JsonWithHeaders> answer =
            JsonWithHeaders{boost::json::value(std::string(c.length, 'x')), {{"x-next", c.header}, {"x-other", "1"}}};
        core::Response response = render(answer);
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(response.header("x-next"), c.header) << c.name;
            EXPECT_EQ(response.header("x-other"), "1") << c.name;
        } else {
            EXPECT_EQ(response.body, R"({"error":"service_unavailable"})") << c.name;
            EXPECT_FALSE(response.header("x-next")) << c.name;
        }
    }
    EXPECT_EQ(render(core::Outcome<JsonWithHeaders>(core::Status::forbidden)).body, R"({"error":"forbidden"})");
}

}  // namespace
}  // namespace qel::endpoint
