// List and item answers written straight from the rows' JSON text: the bytes
// must be those of the tree path (each row read into a generic value and the
// answer written by the JSON writer), for every row the database can return.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/write.hpp"
#include "core/result.hpp"
#include "endpoint/page.hpp"

namespace qel::endpoint {
namespace {

namespace bj = boost::json;

// A row's key as the database sends it in binary format.
std::string uuid_key(std::uint8_t last) {
    std::string key(16, '\0');
    key[0] = '\x0a';
    key[15] = static_cast<char>(last);
    return key;
}

std::string int8_key(std::int64_t v) {
    std::string key(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) key[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    return key;
}

struct Row {
    std::string key;
    std::optional<std::string> item;  // the item's JSON text; nothing for NULL
};

// A binary-format result of (key, item) rows, made without a server; items
// are jsonb (the version byte, then the text) or json.
pg::Rows result_of(pg::Oid key_type, pg::Oid item_type, const std::vector<Row>& rows) {
    PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    char id[] = "id";
    char body[] = "body";
    PGresAttDesc columns[2] = {{id, 0, 0, 1, key_type, -1, -1}, {body, 0, 0, 1, item_type, -1, -1}};
    EXPECT_TRUE(PQsetResultAttrs(result, 2, columns));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int row = static_cast<int>(i);
        std::string key = rows[i].key;
        EXPECT_TRUE(PQsetvalue(result, row, 0, key.data(), static_cast<int>(key.size())));
        if (!rows[i].item) {
            EXPECT_TRUE(PQsetvalue(result, row, 1, nullptr, -1));
            continue;
        }
        std::string value = (item_type == pg::oid::jsonb ? std::string("\x01") : std::string()) + *rows[i].item;
        EXPECT_TRUE(PQsetvalue(result, row, 1, value.data(), static_cast<int>(value.size())));
    }
    return pg::Rows(result);
}

// The answer of the tree path: every item read into a generic value, the page
// a generic object, all of it written by the JSON writer.
std::string tree_page(std::string_view items_key, bj::value cursor, const std::vector<std::string>& items) {
    bj::object page;
    page["next_cursor"] = std::move(cursor);
    bj::array values;
    for (const auto& item : items) {
        auto value = core::json::parse_value(item);
        EXPECT_TRUE(value) << item;
        if (value) values.push_back(std::move(*value));
    }
    page[items_key] = std::move(values);
    return core::json::to_json(page);
}

// Strings that straddle eight-byte words with an escape or a non-ASCII
// character at every position, as jsonb spells them.
std::string boundary_item() {
    std::string item = "[";
    const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u0001", "\\u001f", "/", "\x7f", "\xc3\xa9", "\\u00e9"};
    for (std::size_t length = 0; length <= 18; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const auto& special : specials) {
                if (item.size() > 1) item += ", ";
                item += '"' + std::string(at, 'a') + special + std::string(length - at, 'b') + '"';
            }
        }
    }
    return item + "]";
}

const std::vector<std::string>& items() {
    static const std::vector<std::string> texts = {
        // A ticket row as jsonb prints it: keys shortest first, spaces after separators.
        R"({"body": "Body of ticket 1", "number": 1, "source": "api", "status": "open", "subject": "Ticket 1", )"
        R"("asset_id": null, "severity": "low", "ticket_id": "0a000000-0000-0000-0000-000000000001", )"
        R"("body_truncated": false})",
        // Escapes jsonb writes (control characters as lowercase \u00xx), and others.
        R"({"subject": "quote \" backslash \\ slash / \/ tab \t nl \n cr \r bs \b ff \f ctl \u0001 \u001f del )"
        "\x7f"
        R"(", "e": ""})",
        // Non-ASCII as it stands and as \u escapes, a surrogate pair among them.
        R"({"name": "café 日本語 🙂", "escaped": "\u00e9\u65e5\ud83d\ude42", "mixed": "a\u00e9b日\"c"})",
        // Numbers as jsonb prints numerics, and the other spellings of JSON.
        R"({"n": [0, -1, 1.50, 0.000001, -0, 100000000000000000000, 18446744073709551615, )"
        R"(-9223372036854775808, 12345678901234567890123.5, 1E2, 2.5e-3, 1e300]})",
        // Nesting at several depths, objects out of order beside ones in order.
        R"({"z": {"b": [{"y": 1, "x": {"d": [], "c": {}}}, []], "a": {}}, "a": [[], [{}], {"k": "v"}], )"
        R"("ab": {"a": 1, "b": 2}})",
        // Keys that need escapes, and keys that prefix one another.
        R"({"b\"": 1, "\u0061": 2, "a\n": 3, "ab": 4, "a": 5, "": 6})",
        // A repeated key (a json row can hold one): the last value stays.
        R"({"k": 1, "a": 0, "k": {"y": 2, "x": 1}, "b": [], "k": 2})",
        boundary_item(),
        R"("a row that is a string")",
        "[]",
        "{}",
        "null",
    };
    return texts;
}

std::vector<Row> rows_of(const std::vector<std::string>& texts) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < texts.size(); ++i) rows.push_back({uuid_key(static_cast<std::uint8_t>(i)), texts[i]});
    return rows;
}

TEST(PageAnswer, IsTheTreePathsAnswerByteForByte) {
    const auto& texts = items();
    // The key of the last row answered, when a row follows it.
    const std::string cursor = "0a000000-0000-0000-0000-000000000001";
    struct Case {
        std::string name;
        pg::Oid item_type;
        std::vector<std::string> rows;  // the rows read (limit + 1 at most)
        std::uint32_t limit;
        std::string_view items_key;
        bj::value cursor;  // the expected next_cursor
    };
    const std::vector<std::string> three(texts.begin(), texts.begin() + 3);
    const std::vector<Case> cases = {
        {"every kind of row, jsonb", pg::oid::jsonb, texts, 100, "tickets", nullptr},
        {"every kind of row, json", pg::oid::json, texts, 100, "tickets", nullptr},
        {"empty page", pg::oid::jsonb, {}, 100, "tickets", nullptr},
        {"a row past the limit, cursor first", pg::oid::jsonb, three, 2, "tickets", bj::value(cursor)},
        {"a row past the limit, items first", pg::oid::jsonb, three, 2, "assets", bj::value(cursor)},
        {"a full page and no more", pg::oid::jsonb, three, 3, "findings", nullptr},
    };
    for (const auto& c : cases) {
        auto page = read_page<core::Uuid>(result_of(pg::oid::uuid, c.item_type, rows_of(c.rows)), c.limit, c.items_key);
        ASSERT_TRUE(page) << c.name;
        const std::size_t answered = std::min<std::size_t>(c.rows.size(), c.limit);
        const std::vector<std::string> shown(c.rows.begin(), c.rows.begin() + static_cast<std::ptrdiff_t>(answered));
        const std::string expected = tree_page(c.items_key, c.cursor, shown);
        EXPECT_EQ(page->text, expected) << c.name;
        auto answer = page_json(std::move(*page));
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(*answer, expected) << c.name;
    }
}

TEST(PageAnswer, SpellsARowAndTheCursorsAsBefore) {
    // The bytes pinned, not only compared with the tree path.
    const std::string ticket =
        R"({"body": "B", "number": 7, "subject": "S", "asset_id": null, "body_truncated": false})";
    auto uuid_page = read_page<core::Uuid>(
        result_of(pg::oid::uuid, pg::oid::jsonb, {{uuid_key(1), ticket}, {uuid_key(2), ticket}}), 1, "tickets");
    ASSERT_TRUE(uuid_page);
    EXPECT_EQ(uuid_page->text,
              R"({"next_cursor":"0a000000-0000-0000-0000-000000000001","tickets":[{"asset_id":null,"body":"B",)"
              R"("body_truncated":false,"number":7,"subject":"S"}]})");
    auto sequence_page = read_page<std::int64_t>(
        result_of(pg::oid::int8, pg::oid::jsonb, {{int8_key(41), "[1]"}, {int8_key(42), "[2]"}}), 1, "entries");
    ASSERT_TRUE(sequence_page);
    EXPECT_EQ(sequence_page->text, R"({"entries":[[1]],"next_cursor":41})");
    auto empty = read_page<std::int64_t>(result_of(pg::oid::int8, pg::oid::jsonb, {}), 50, "entries");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, R"({"entries":[],"next_cursor":null})");
}

TEST(PageAnswer, RefusesARowThatIsNotJsonAndGuardsItsSize) {
    const std::string padding(20, 'a');
    const std::vector<std::optional<std::string>> bad = {
        std::nullopt,                                // NULL
        R"({"a": 1)",                                // cut short
        "{\"a\": \"" + padding + "\xff\"}",          // not UTF-8, after whole words of ASCII
        "{\"a\": \"\xff" + padding + "\"}",          // not UTF-8, before them
        "{\"a\": \"aaa\xff" + padding + "\"}",       // not UTF-8, inside a whole word
        "{\"a\": \"" + padding + "\xed\xa0\x80\"}",  // an encoded surrogate
        "{\"a\": \"tab\there\"}",                    // a raw control character
    };
    for (const auto& item : bad) {
        const std::vector<Row> rows = {{uuid_key(1), R"({"ok": true})"}, {uuid_key(2), item}};
        auto page = read_page<core::Uuid>(result_of(pg::oid::uuid, pg::oid::jsonb, rows), 100, "tickets");
        ASSERT_FALSE(page) << item.value_or("NULL");
        EXPECT_EQ(page.status(), core::Status::unavailable) << item.value_or("NULL");
    }
    // One byte over 1 MiB is 503; the largest answer that fits passes.
    const std::size_t frame = std::string_view(R"({"next_cursor":null,"tickets":[""]})").size();
    for (std::size_t extra : {0, 1}) {
        const std::string big = '"' + std::string(core::max_json_answer - frame + extra, 'x') + '"';
        auto page =
            read_page<core::Uuid>(result_of(pg::oid::uuid, pg::oid::jsonb, {{uuid_key(1), big}}), 100, "tickets");
        ASSERT_TRUE(page);
        EXPECT_EQ(page_json(*page).has_value(), extra == 0);
        EXPECT_EQ(page_json(std::move(*page)).has_value(), extra == 0);
    }
}

TEST(ItemAnswer, IsTheJsonBodysAnswerByteForByte) {
    for (const auto& text : items()) {
        for (pg::Oid type : {pg::oid::jsonb, pg::oid::json}) {
            const auto rows = result_of(pg::oid::uuid, type, {{uuid_key(1), text}});
            auto tree = view_item_from(rows);
            ASSERT_TRUE(tree) << text;
            const core::Response before = core::into_api_response(tree);
            auto answer = view_answer_from(rows);
            ASSERT_TRUE(answer) << text;
            EXPECT_EQ(answer->text, before.body) << text;
        }
    }
    auto missing = view_answer_from(result_of(pg::oid::uuid, pg::oid::jsonb, {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.status(), core::Status::not_found);
    auto broken = view_answer_from(result_of(pg::oid::uuid, pg::oid::jsonb, {{uuid_key(1), "{\"a\": }"}}));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.status(), core::Status::unavailable);
    // The JSON body's 1 MiB guard holds here too.
    for (std::size_t extra : {0, 1}) {
        const std::string text = '"' + std::string(core::max_json_answer - 2 + extra, 'x') + '"';
        auto answer = view_answer_from(result_of(pg::oid::uuid, pg::oid::jsonb, {{uuid_key(1), text}}));
        EXPECT_EQ(answer.has_value(), extra == 0) << extra;
    }
}

}  // namespace
}  // namespace qel::endpoint
