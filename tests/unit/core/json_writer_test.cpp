// The JSON writer (escapes, number forms, key order), UUID text and parsing,
// path parameters, and the handler results.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::json;
namespace bj = boost::json;

std::string dbl(double v) {
    std::string out;
    write_double(v, out);
    return out;
}

TEST(JsonWriter, DoublesInShortestFormWithPointZero) {
    const std::pair<double, std::string_view> table[] = {
        {45, "45.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {0.000123, "0.000123"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {1234.5678, "1234.5678"},
        {3.0000000000000004, "3.0000000000000004"},
        {123456789012345680000.0, "1.2345678901234568e20"},
    };
    for (const auto& [v, text] : table) EXPECT_EQ(dbl(v), text) << v;
    EXPECT_EQ(dbl(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, EscapesAsTheReaderDoes) {
    std::string out;
    write_string(std::string_view("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 17), out);
    EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(JsonWriter, EscapesAnywhereInALongText) {
    // Each byte at every position of texts up to three words long: the bytes
    // the writer escapes, and their neighbours that it writes as they are.
    const std::pair<char, std::string_view> table[] = {
        {'"', "\\\""},     {'\\', "\\\\"}, {'\n', "\\n"},    {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
        {'\0', "\\u0000"}, {' ', " "},     {'!', "!"},       {'#', "#"},          {'[', "["},
        {']', "]"},        {'/', "/"},     {'\x7f', "\x7f"}, {'\x80', "\x80"},    {'\xff', "\xff"},
    };
    for (std::size_t length = 1; length <= 24; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& [byte, spelled] : table) {
                std::string text(length, 'a');
                text[at] = byte;
                std::string out = "x";
                write_string(text, out);
                const std::string expected =
                    "x\"" + std::string(at, 'a') + std::string(spelled) + std::string(length - at - 1, 'a') + '"';
                EXPECT_EQ(out, expected) << length << " " << at << " " << static_cast<int>(byte);
            }
        }
    }
}

TEST(JsonWriter, GenericObjectsInByteOrderAtEveryDepth) {
    bj::value v = bj::parse(R"({"b":1,"a":{"z":true,"B":null,"aa":[{"y":1,"x":2}],"a":-3},"é":1,"Z":2.5})");
    EXPECT_EQ(to_json(v), R"({"Z":2.5,"a":{"B":null,"a":-3,"aa":[{"x":2,"y":1}],"z":true},"b":1,"é":1})");
}

TEST(JsonWriter, JsonbTextIsResortedAndExact) {
    // PostgreSQL writes jsonb keys shortest first; the answer orders them by bytes.
    auto v = parse_value(R"({"a": 1, "bb": {"cc": 2.0, "d": [0.1, 1e300]}, "ab": "x"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json(*v), R"({"a":1,"ab":"x","bb":{"cc":2.0,"d":[0.1,1e300]}})");
    auto exact = parse_value("2.2250738585072011e-308");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->get_double(), 2.2250738585072011e-308);
    auto duplicate = parse_value(R"({"a":1,"a":2})");
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(to_json(*duplicate), R"({"a":2})");
}

TEST(Uuid, AcceptedFormsAndTheWrittenForm) {
    const char* forms[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-BB680E5FE0C8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
    for (const char* f : forms) {
        auto id = parse_uuid(f);
        ASSERT_TRUE(id) << f;
        EXPECT_EQ(uuid_text(*id), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
    EXPECT_EQ(to_json(uuid_json(Uuid{})), "\"00000000-0000-0000-0000-000000000000\"");
}

TEST(Uuid, TheFirstFaultIsReported) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"xyz", "invalid character: found `x` at 1"},
        {"", "invalid length: found 0"},
        {"1234", "invalid length: found 4"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c89", "invalid group length in group 4: expected 12, found 13"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "invalid character: found `g` at 37"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cé", "invalid character: found `é` at 36"},
        {"urn:uuid:67e55044", "invalid group count: expected 5, found 1"},
        {std::string_view("67e55044\xff", 9), "non-UTF8 input"},
    };
    for (const auto& [text, message] : table) {
        auto id = parse_uuid(text);
        ASSERT_FALSE(id) << text;
        EXPECT_EQ(id.error(), message) << text;
    }
}

// A fifth hyphen once shifted the digit pairs onto the byte after the text:
// with a hexadecimal digit there (the next text in a buffer) an id was read
// from bytes that were never part of it. Found by fuzzing.
TEST(Uuid, AHyphenOutOfPlaceIsRefusedWithoutReadingPastTheText) {
    const std::string_view texts[] = {"00000000-0000-0000-0000--00000000000", "67e55044-10b1-426f-9247-b1-40e5fe0c8",
                                      "{00000000-0000-0000-0000--00000000000}",
                                      "urn:uuid:67e55044-10b1-426f-9247-b1-40e5fe0c8"};
    for (std::string_view text : texts) {
        const std::string buffer = std::string(text) + "f}";
        auto id = parse_uuid(std::string_view(buffer).substr(0, text.size()));
        ASSERT_FALSE(id) << text;
        EXPECT_EQ(id.error(), "invalid group count: expected 5, found 6") << text;
    }
}

Request request_with(std::vector<std::string_view> params) {
    Request r;
    r.method = "GET";
    r.params = std::move(params);
    return r;
}

TEST(PathParams, InvalidUrlAnswers) {
    auto bad = path_uuid(request_with({"xyz"}), "id");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(
        bad.error().body,
        "Invalid URL: Cannot parse `id` with value `xyz`: UUID parsing failed: invalid character: found `x` at 1");
    EXPECT_EQ(bad.error().header("content-type"), "text/plain; charset=utf-8");

    auto empty = path_uuid(request_with({""}), "id");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().body,
              "Invalid URL: Cannot parse `id` with value ``: UUID parsing failed: invalid length: found 0");

    auto utf8 = path_params(request_with({"xyz", "%FF"}), {"company", "subscription"});
    ASSERT_FALSE(utf8);
    EXPECT_EQ(utf8.error().body, "Invalid URL: Invalid UTF-8 in `subscription`");

    auto decoded = path_uuid(request_with({"%7B67e55044-10b1-426f-9247-bb680e5fe0c8%7d"}), "id");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(uuid_text(*decoded), "67e55044-10b1-426f-9247-bb680e5fe0c8");

    auto text = path_params(request_with({"a%20b%zz%"}), {"kind"});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->front(), "a b%zz%");
}

TEST(Results, ErrorBodiesByStatus) {
    auto r = api_error_response(404);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"not_found"})");
    EXPECT_EQ(r.body.size(), 21u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const std::pair<std::uint16_t, std::string_view> table[] = {
        {400, "invalid_request"},     {401, "unauthorized"},         {403, "forbidden"},
        {404, "not_found"},           {409, "idempotency_conflict"}, {413, "payload_too_large"},
        {429, "rate_limited"},        {500, "service_unavailable"},  {422, "service_unavailable"},
        {503, "service_unavailable"}, {402, "service_unavailable"},  {504, "service_unavailable"},
    };
    for (const auto& [status, code] : table) {
        auto e = api_error_response(status);
        EXPECT_EQ(e.status, status);
        EXPECT_EQ(e.body, "{\"error\":\"" + std::string(code) + "\"}");
    }
}

TEST(Results, SuccessAndStatusResults) {
    auto ok = into_api_response(ApiResult::success(bj::parse(R"({"b":[1,2.0],"a":"x"})")));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"a":"x","b":[1,2.0]})");
    EXPECT_EQ(ok.header("content-type"), "application/json");
    EXPECT_EQ(into_api_response(ApiResult::failure(403)).body, R"({"error":"forbidden"})");

    auto created = into_status_response(StatusResult::success(201, bj::parse(R"({"id":1})")));
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, R"({"id":1})");
    auto conflict = into_status_response(StatusResult::failure(409));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, R"({"error":"idempotency_conflict"})");
}

TEST(Results, TheSizeGuardMeasuresTheBytesSent) {
    // {"a":"…"} is 8 bytes of frame around the text.
    auto sized = [](std::size_t total) {
        bj::object o;
        o["a"] = std::string(total - 8, 'x');
        return bj::value(std::move(o));
    };
    auto exact = limit_json_response(sized(max_json_answer));
    ASSERT_TRUE(exact.ok());
    auto r = into_api_response(std::move(exact));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), max_json_answer);

    auto over = limit_json_response(sized(max_json_answer + 1));
    ASSERT_FALSE(over.ok());
    auto r2 = into_api_response(std::move(over));
    EXPECT_EQ(r2.status, 503);
    EXPECT_EQ(r2.body, R"({"error":"service_unavailable"})");
}

TEST(Rewrite, WritesJsonTextExactlyAsTheValueWriterDoes) {
    // PostgreSQL's jsonb text (keys length-first, spaces after separators) and
    // other spellings: the rewrite must give the writer's bytes for the value read.
    const std::vector<std::string> texts = {
        R"({"id": "a", "number": 7, "subject": "x\u0001\"y", "body_truncated": false, "asset_id": null})",
        R"({"b": {"zz": [1, 2.50, -0, 1e300], "a": {"y": true, "x": []}}, "a": "\u00e9\/"})",
        R"({"k": 1, "k": 2, "j": {}})",
        R"([18446744073709551615, -9223372036854775808, 0.1, 1E2, {"b": 1, "a": 2}])",
        R"("just a string")",
        "  true ",
        // Repeats at several depths, one spelled with an escape; objects already
        // in order beside ones that are not; a key that prefixes another.
        R"({"ab": {"b": 1, "a": 2, "b": 3}, "a": [{"y": 1, "x": {"d": 0, "c": 0}}, {}], "\u0061": "last", "abc": 0})",
        R"({"a": 1, "b": {"c": 2, "d": {"f": 3, "e": 4}}, "c": 5})",
        R"({"k3": 3, "k1": 1, "k2": 2, "k10": 10, "k0": 0, "k11": 11, "k12": 12, "k13": 13, "k14": 14, "k15": 15,
            "k16": 16, "k17": 17, "k18": 18, "k19": 19, "k20": 20, "k21": 21, "k22": 22, "k23": 23, "k24": 24,
            "k25": 25, "k26": 26, "k27": 27, "k28": 28, "k29": 29, "k30": 30, "k31": 31, "k32": 32, "k33": 33})",
    };
    for (const auto& text : texts) {
        auto value = parse_value(text);
        std::string out = "prefix";
        bool ok = rewrite_json(text, out);
        EXPECT_EQ(ok, static_cast<bool>(value)) << text;
        if (value) {
            EXPECT_EQ(out, "prefix" + to_json(*value)) << text;
        }
    }
    for (std::string_view bad : {"", "{", R"({"a" 1})", "[1,]", "nul", "1 2", R"({"a":1}x)",
                                 R"({"b": {"d": 1, "c": [}, "a": 0})", R"({"b": 1, "a": {"y": 2, "x": })"}) {
        std::string out = "kept";
        EXPECT_FALSE(rewrite_json(bad, out)) << bad;
        EXPECT_EQ(out, "kept") << bad;
    }
    // A failed rewrite leaves nothing behind for the next one.
    std::string out;
    ASSERT_TRUE(rewrite_json(R"({"b": 1, "a": 2})", out));
    EXPECT_EQ(out, R"({"a":2,"b":1})");
}

TEST(Results, StatusesMapToTheirNumbersAndCodes) {
    EXPECT_EQ(status_code(Status::created), 201);
    EXPECT_EQ(status_code(Status::unprocessable), 422);
    auto missing = error_response(Status::not_found);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"not_found"})");
    Outcome<int> failed = Status::forbidden;
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.status(), Status::forbidden);
    Outcome<int> value = 5;
    EXPECT_EQ(value.status(), Status::ok);
    EXPECT_EQ(*value, 5);
    auto replay = into_status_response(StatusResult::replayed(bj::parse(R"({"b":1,"a":2})")));
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(replay.body, R"({"a":2,"b":1})");
    EXPECT_EQ(into_status_response(StatusResult::created(bj::value(nullptr))).status, 201);
}

}  // namespace
