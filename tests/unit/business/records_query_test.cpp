// The query strings of the business list and history routes and the list's
// bounds, checked before any credential is read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "business/records.hpp"
#include "core/json/extract.hpp"

namespace {

using namespace qel;
using business::BusinessHistoryQuery;
using business::BusinessListQuery;

TEST(BusinessListQuery, AbsentAndEmptyValuesDiffer) {
    auto none = core::json::decode_query<BusinessListQuery>(std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->kind || none->q || none->after || none->limit || none->id);

    auto empty = core::json::decode_query<BusinessListQuery>("kind=&q=");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->kind, std::optional<std::string>(""));
    EXPECT_EQ(empty->q, std::optional<std::string>(""));

    for (const char* refused :
         {"after=", "limit=-1", "limit=x", "limit=4294967296", "format=json", "q=a&q=b", "id=not-a-uuid"})
        EXPECT_FALSE(core::json::decode_query<BusinessListQuery>(refused).has_value()) << refused;
}

TEST(BusinessListQuery, BoundsOfQAndLimit) {
    struct Case {
        std::optional<std::string> q;
        std::optional<std::uint32_t> limit;
        bool accepted;
    };
    std::string two_byte_200;
    for (int i = 0; i < 100; ++i) two_byte_200 += "\xc3\xa9";
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true}, {std::string(200, 'a'), std::nullopt, true},
        {two_byte_200, std::nullopt, true}, {two_byte_200 + "a", std::nullopt, false},
        {std::string(), 1u, true},          {std::nullopt, 50u, true},
        {std::nullopt, 0u, false},          {std::nullopt, 51u, false},
    };
    for (const auto& c : cases) {
        BusinessListQuery query;
        query.q = c.q;
        query.limit = c.limit;
        EXPECT_EQ(business::acceptable(query), c.accepted)
            << c.q.value_or("<none>").size() << " " << c.limit.value_or(0);
    }
}

TEST(BusinessHistoryQuery, BeforeIsASigned64BitNumber) {
    auto none = core::json::decode_query<BusinessHistoryQuery>(std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->before);
    struct Case {
        const char* query;
        std::optional<std::int64_t> before;
    };
    for (const Case& c : {Case{"before=0", 0}, Case{"before=-5", -5}, Case{"before=9223372036854775807", INT64_MAX}}) {
        auto decoded = core::json::decode_query<BusinessHistoryQuery>(c.query);
        ASSERT_TRUE(decoded.has_value()) << c.query;
        EXPECT_EQ(decoded->before, c.before) << c.query;
    }
    for (const char* refused :
         {"before=", "before=x", "before=9223372036854775808", "after=1", "limit=1", "before=1&before=2"})
        EXPECT_FALSE(core::json::decode_query<BusinessHistoryQuery>(refused).has_value()) << refused;
}

}  // namespace
