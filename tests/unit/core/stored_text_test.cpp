// U+0000 in a decoded request's texts, which PostgreSQL's text and jsonb
// cannot hold: found at any depth of a record (tagged unions, optional and
// repeated members, generic values and their member names), never confused
// with an escaped backslash; and named by its member in a query record.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/decode.hpp"
#include "core/json/extract.hpp"
#include "core/json/stored_text.hpp"

namespace stored {
using qel::core::Uuid;

struct Put {
    Uuid record_id;
    std::string kind;
    std::string name;
    std::optional<Uuid> parent_id;
};
QEL_JSON_RECORD(Put, "Put", record_id, kind, name, parent_id)

struct Invite {
    Uuid principal_id;
    std::string role;
};
QEL_JSON_RECORD(Invite, "Invite", principal_id, role)

using Command = std::variant<Put, Invite>;

}  // namespace stored

template <>
struct qel::core::json::TaggedUnion<stored::Command> {
    static constexpr std::string_view name = "Command";
    static constexpr std::string_view tag = "action";
    static constexpr std::array<std::string_view, 2> variants{"put", "invite"};
};

namespace stored {

struct Job {
    std::string verb;
    boost::json::value payload;
    std::optional<std::vector<std::string>> tags;
};
QEL_JSON_RECORD(Job, "Job", verb, payload, tags)

struct Mutation {
    std::int64_t version = 0;
    Command command;
    std::optional<Job> job;
};
QEL_JSON_RECORD(Mutation, "Mutation", version, command, job)

struct Filter {
    std::optional<std::string> status;
    std::optional<Uuid> after;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> q;
};
QEL_JSON_RECORD(Filter, "Filter", status, after, limit, q)

}  // namespace stored

namespace qel::core::json {
namespace {

const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(StoredText, NulIsFoundAtAnyDepthOfADecodedBody) {
    const std::string invite = R"({"action":"invite","principal_id":")" + id + R"(","role":)";
    const std::string put = R"({"action":"put","record_id":")" + id + R"(","kind":"site","name":)";
    const std::string job = R"({"version":1,"command":)" + invite + R"("admin"},"job":)";
    struct Case {
        std::string name;
        std::string body;
        bool holds;
    };
    const Case cases[] = {
        {"clean", R"({"version":1,"command":)" + invite + R"("admin"}})", false},
        {"role", R"({"version":1,"command":)" + invite + R"("ad\u0000min"}})", true},
        {"name, array form", R"([1,)" + put + R"("\u0000"},null])", true},
        {"name, escaped backslash", R"([1,)" + put + R"("\\u0000"},null])", false},
        {"name as text", R"([1,)" + put + R"("U+0000"},null])", false},
        {"job absent", R"({"version":1,"command":)" + invite + R"("admin"},"job":null})", false},
        {"verb", job + R"({"verb":"x\u0000","payload":{},"tags":null}})", true},
        {"payload value", job + R"({"verb":"x","payload":{"a":[1,{"b":"\u0000"}]},"tags":null}})", true},
        {"payload member name", job + R"({"verb":"x","payload":{"a\u0000":1},"tags":null}})", true},
        {"payload clean", job + R"({"verb":"x","payload":{"a":["\u0001"]},"tags":["p","q"]}})", false},
        {"second tag", job + R"({"verb":"x","payload":1,"tags":["p","\u0000"]}})", true},
    };
    for (const auto& c : cases) {
        auto decoded = decode_json<stored::Mutation>(c.body);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().description();
        EXPECT_EQ(texts_hold_nul(*decoded), c.holds) << c.name;
    }
}

TEST(StoredText, BufferedContentAndItsMemberNames) {
    boost::json::object object;
    object["a"] = boost::json::array{"x", 1};
    const Content clean = Content::from_value(object);
    EXPECT_FALSE(texts_hold_nul(clean));
    Content key = clean;
    key.map.emplace_back(std::string("b\0", 2), Content{});
    EXPECT_TRUE(texts_hold_nul(key));
    Content element = clean;
    element.map[0].second.seq[0].s = std::string("\0", 1);
    EXPECT_TRUE(texts_hold_nul(element));
}

TEST(StoredText, TheQueryMemberHoldingNulIsNamed) {
    struct Case {
        std::string query;
        std::optional<std::string_view> member;
    };
    const Case cases[] = {
        {"status=%00", "status"},
        {"status=open&q=a%00b", "q"},
        {"q=%00&status=%00", "status"},  // in the record's order
        {"status=open&q=%2500&limit=5", std::nullopt},
        {"status=&q=+", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = decode_query<stored::Filter>(c.query);
        ASSERT_TRUE(decoded.has_value()) << c.query;
        EXPECT_EQ(query_member_holding_nul(*decoded), c.member) << c.query;
    }
}

}  // namespace
}  // namespace qel::core::json
