// The workflow command body: what decodes, what the reader refuses (and with
// which plain-text status), and the digest text of every action.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/json/extract.hpp"
#include "core/uuid.hpp"
#include "desk/workflow_command.hpp"

namespace qel::desk {
namespace {

const std::string ticket_text = "0b5e2f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
core::Uuid ticket() { return *core::parse_uuid(ticket_text); }

// status 0: decodes. Otherwise the plain-text status and a fragment of its text.
struct Case {
    std::string name;
    std::string body;
    int status;
    std::string fragment;
};

std::string mutation(const std::string& command, const std::string& version = "0") {
    return R"({"expected_version":)" + version + R"(,"command":)" + command + "}";
}

TEST(DeskMutationDecoding, EdgeCasesDecodeOrAreRefusedWithTheReadersStatus) {
    const std::string tech = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    const std::vector<Case> cases = {
        {"status", mutation(R"({"action":"status","status":"triaged"})"), 0, ""},
        {"action last", mutation(R"({"status":"triaged","action":"status"})"), 0, ""},
        {"members swapped", R"({"command":{"action":"status","status":"triaged"},"expected_version":0})", 0, ""},
        {"negative version", mutation(R"({"action":"status","status":"triaged"})", "-1"), 0, ""},
        {"version as string", mutation(R"({"action":"status","status":"triaged"})", "\"0\""), 422,
         "invalid type: string \"0\", expected i64"},
        {"version 1.0", mutation(R"({"action":"status","status":"triaged"})", "1.0"), 422, "expected i64"},
        {"version 2^63", mutation(R"({"action":"status","status":"triaged"})", "9223372036854775808"), 422,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"version missing", R"({"command":{"action":"stop_time"}})", 422, "missing field `expected_version`"},
        {"command missing", R"({"expected_version":0})", 422, "missing field `command`"},
        {"version twice", R"({"expected_version":0,"expected_version":0,"command":{"action":"stop_time"}})", 422,
         "duplicate field `expected_version`"},
        {"ticket_id beside", R"({"expected_version":0,"ticket_id":"x","command":{"action":"stop_time"}})", 422,
         "unknown field `ticket_id`, expected `expected_version` or `command`"},
        {"command a string", mutation(R"("status")"), 422, "expected internally tagged enum DeskCommand"},
        {"escalation 4",
         mutation(
             R"({"action":"route","queue":"general","priority":"low","kind":"incident","tags":[],"escalation":4})"),
         0, ""},
        {"escalation -1",
         mutation(R"({"action":"route","queue":"x","priority":"x","kind":"x","tags":["b","a","b"],"escalation":-1})"),
         0, ""},
        {"escalation 2^31",
         mutation(
             R"({"action":"route","queue":"general","priority":"low","kind":"incident","tags":[],"escalation":2147483648})"),
         422, "invalid value: integer `2147483648`, expected i32"},
        {"escalation 1.5",
         mutation(
             R"({"action":"route","queue":"general","priority":"low","kind":"incident","tags":[],"escalation":1.5})"),
         422, "expected i32"},
        {"tags not strings",
         mutation(
             R"({"action":"route","queue":"general","priority":"low","kind":"incident","tags":[1],"escalation":0})"),
         422, "expected a string"},
        {"status Closed", mutation(R"({"action":"status","status":"Closed"})"), 0, ""},
        {"status null", mutation(R"({"action":"status","status":null})"), 422, "invalid type: null, expected a string"},
        {"note public, empty",
         mutation(R"({"action":"note","body":"","visibility":"public","publish_customer":false})"), 0, ""},
        {"note parent null",
         mutation(R"({"action":"note","body":"b","visibility":"internal","parent_id":null,"publish_customer":false})"),
         0, ""},
        {"note without publish_customer", mutation(R"({"action":"note","body":"b","visibility":"internal"})"), 422,
         "missing field `publish_customer`"},
        {"publish_customer as string",
         mutation(R"({"action":"note","body":"b","visibility":"customer","publish_customer":"true"})"), 422,
         "expected a boolean"},
        {"schedule empty", mutation(R"({"action":"schedule"})"), 0, ""},
        {"schedule nulls", mutation(R"({"action":"schedule","start_ms":null,"end_ms":null})"), 0, ""},
        {"assign null", mutation(R"({"action":"assign","technician_id":null})"), 422,
         "expected a formatted UUID string"},
        {"assign bad uuid", mutation(R"({"action":"assign","technician_id":"1234"})"), 422, "UUID parsing failed: "},
        {"assign with reason", mutation(R"({"action":"assign","technician_id":")" + tech + R"(","reason":"x"})"), 422,
         "unknown field `reason`, expected `technician_id`"},
        {"stop_time with reason", mutation(R"({"action":"stop_time","reason":"x"})"), 0, ""},
        {"start_time with note", mutation(R"({"note":1,"action":"start_time","note":2})"), 0, ""},
        {"action capitalised", mutation(R"({"action":"Status","status":"triaged"})"), 422,
         "unknown variant `Status`, expected one of `learning`, `note`, `route`, `status`, `assign`, `schedule`, "
         "`start_time`, `stop_time`"},
        {"action escaped", mutation(R"({"action":"st\u0061tus","status":"triaged"})"), 0, ""},
        {"no action", mutation(R"({"status":"triaged"})"), 422, "missing field `action`"},
        {"action twice", mutation(R"({"action":"status","action":"status","status":"triaged"})"), 422,
         "duplicate field `action`"},
        {"action a number", mutation(R"({"action":3,"status":"triaged"})"), 422,
         "invalid type: integer `3`, expected variant identifier"},
        {"field twice", mutation(R"({"action":"status","status":"triaged","status":"new"})"), 422,
         "duplicate field `status`"},
        {"unknown route member", mutation(R"({"action":"route","queue":"general","urgency":1})"), 422,
         "unknown field `urgency`, expected one of `queue`, `priority`, `kind`, `tags`, `escalation`"},
        {"array mutation", R"([0,["status","triaged"]])", 0, ""},
        {"array start_time", R"([0,["start_time"]])", 0, ""},
        {"array note, parent null", R"([0,["note","b","internal",null,false]])", 0, ""},
        {"array mutation short", R"([0])", 422, "invalid length 1, expected struct DeskMutation with 2 elements"},
        {"array mutation long", R"([0,["stop_time"],1])", 400, "trailing characters"},
        {"array command short", R"([0,["status"]])", 422, "invalid length 0"},
        {"array command long", R"([0,["status","triaged","x"]])", 422,
         "invalid length 2, expected 1 element in sequence"},
        {"array start_time long", R"([0,["start_time",1]])", 422, "invalid length 1, expected 0 elements in sequence"},
        {"array note short", R"([0,["note","b","internal",null]])", 422,
         "invalid length 3, expected struct variant DeskCommand::Note with 4 elements"},
        {"not JSON", "{", 400, "Failed to parse the request body as JSON"},
        {"trailing text", mutation(R"({"action":"stop_time"})") + "x", 400, "trailing characters"},
        {"learning", mutation(R"({"action":"learning","request":{"operation":"comfort","tag":"printer","level":3}})"),
         0, ""},
        {"learning by position",
         mutation(R"({"request":{"tag":"printer","level":3,"operation":2},"action":"learning"})"), 0, ""},
        {"learning array", mutation(R"({"action":"learning","request":["comfort","printer",3]})"), 0, ""},
        {"learning unknown op", mutation(R"({"action":"learning","request":{"operation":"Comfort"}})"), 422,
         "unknown variant `Comfort`"},
        {"learning level 32768",
         mutation(R"({"action":"learning","request":{"operation":"comfort","tag":"x","level":32768}})"), 422,
         "invalid value: integer `32768`, expected i16"},
        {"learning extra member", mutation(R"({"action":"learning","request":{"operation":"enroll","tag":"x","y":1}})"),
         422, "unknown field `y`, expected `tag`"},
        {"learning empty", mutation(R"({"action":"learning","request":{}})"), 422, "missing field `operation`"},
        {"learning bad uuid",
         mutation(R"({"action":"learning","request":{"operation":"complete","enrollment_id":"1234"}})"), 422,
         "UUID parsing failed: "},
        {"learning null", mutation(R"({"action":"learning","request":null})"), 422,
         "expected internally tagged enum Operation"},
        {"learning without request", mutation(R"({"action":"learning"})"), 422, "missing field `request`"},
    };
    for (const auto& c : cases) {
        auto decoded = core::json::decode_body<DeskMutation>(c.body);
        if (c.status == 0) {
            EXPECT_TRUE(decoded.has_value()) << c.name << ": " << (decoded ? "" : decoded.error().body);
            continue;
        }
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().status, c.status) << c.name << ": " << decoded.error().body;
        const std::string prefix = c.status == 422 ? "Failed to deserialize the JSON body into the target type: "
                                                   : "Failed to parse the request body as JSON: ";
        EXPECT_EQ(decoded.error().body.rfind(prefix, 0), 0u) << c.name << ": " << decoded.error().body;
        EXPECT_NE(decoded.error().body.find(c.fragment), std::string::npos) << c.name << ": " << decoded.error().body;
    }
}

TEST(DeskMutationDecoding, SpellingsOfOneRequestGiveOneDigest) {
    const std::string tech = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    const std::vector<std::vector<std::string>> groups = {
        {mutation(R"({"action":"status","status":"triaged"})"), mutation(R"({"status":"triaged","action":"status"})"),
         R"({"command":{"action":"status","status":"triaged"},"expected_version":0})", R"([0,["status","triaged"]])"},
        {mutation(R"({"action":"assign","technician_id":")" + tech + R"("})"),
         mutation(R"({"action":"assign","technician_id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"})"),
         mutation(R"({"action":"assign","technician_id":"{6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}"})"),
         mutation(R"({"action":"assign","technician_id":"6f1e2d3c4b5a49788695a4b3c2d1e0f9"})"),
         mutation(R"({"action":"assign","technician_id":"urn:uuid:6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})")},
        {mutation(R"({"action":"stop_time"})"), mutation(R"({"action":"stop_time","reason":"x"})"),
         R"([0,["stop_time"]])"},
        {mutation(R"({"action":"note","body":"b","visibility":"internal","publish_customer":false})"),
         mutation(R"({"action":"note","body":"b","visibility":"internal","parent_id":null,"publish_customer":false})")},
        {mutation(R"({"action":"learning","request":{"operation":"comfort","tag":"printer","level":3}})"),
         mutation(R"({"action":"learning","request":{"level":3,"operation":2,"tag":"printer"}})"),
         mutation(R"({"action":"learning","request":["comfort","printer",3]})")},
    };
    for (const auto& group : groups) {
        std::optional<std::string> first;
        for (const auto& body : group) {
            auto decoded = decode_desk_mutation(body);
            ASSERT_TRUE(decoded.has_value()) << body;
            const std::string text = workflow_digest_text(ticket(), *decoded);
            if (!first) first = text;
            EXPECT_EQ(text, *first) << body;
        }
    }
}

TEST(DeskMutationDigest, GoldenTextPerAction) {
    const std::string t = R"(,"ticket_id":")" + ticket_text + "\"}";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {mutation(R"({"action":"status","status":"Closed"})", "7"),
         R"({"mutation":{"command":{"action":"status","status":"Closed"},"expected_version":7})" + t},
        {mutation(R"({"action":"assign","technician_id":"{6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}"})"),
         R"({"mutation":{"command":{"action":"assign","technician_id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},)"
         R"("expected_version":0})" +
             t},
        {mutation(
             R"({"action":"route","queue":"q\"\\","priority":"p","kind":"k","tags":["b","a","b"],"escalation":-2})",
             "-1"),
         R"({"mutation":{"command":{"action":"route","escalation":-2,"kind":"k","priority":"p","queue":"q\"\\",)"
         R"("tags":["b","a","b"]},"expected_version":-1})" +
             t},
        {mutation(R"({"action":"note","body":"a\u0001\n\u00e9/","visibility":"customer","publish_customer":true})"),
         "{\"mutation\":{\"command\":{\"action\":\"note\",\"body\":\"a\\u0001\\n\xc3\xa9/\",\"parent_id\":null,"
         "\"publish_customer\":true,\"visibility\":\"customer\"},\"expected_version\":0}" +
             t},
        {mutation(
             R"({"action":"note","body":"b","visibility":"internal","parent_id":"6F1E2D3C4B5A49788695A4B3C2D1E0F9","publish_customer":false})"),
         R"({"mutation":{"command":{"action":"note","body":"b","parent_id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",)"
         R"("publish_customer":false,"visibility":"internal"},"expected_version":0})" +
             t},
        {mutation(R"({"action":"schedule","start_ms":1700000000000})"),
         R"({"mutation":{"command":{"action":"schedule","end_ms":null,"start_ms":1700000000000},"expected_version":0})" +
             t},
        {mutation(R"({"action":"start_time","x":1})"),
         R"({"mutation":{"command":{"action":"start_time"},"expected_version":0})" + t},
        {mutation(R"({"action":"stop_time"})", "9223372036854775807"),
         R"({"mutation":{"command":{"action":"stop_time"},"expected_version":9223372036854775807})" + t},
        {mutation(
             R"({"action":"learning","request":{"operation":"assess","passed":true,"evidence_ref":"ref","enrollment_id":"{6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}"}})"),
         R"({"mutation":{"command":{"action":"learning","request":{"enrollment_id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",)"
         R"("evidence_ref":"ref","operation":"assess","passed":true}},"expected_version":0})" +
             t},
        {mutation(R"({"action":"learning","request":{"operation":"triage","x":1}})"),
         R"({"mutation":{"command":{"action":"learning","request":{"operation":"triage"}},"expected_version":0})" + t},
    };
    for (const auto& [body, golden] : cases) {
        auto decoded = decode_desk_mutation(body);
        ASSERT_TRUE(decoded.has_value()) << body;
        EXPECT_EQ(workflow_digest_text(ticket(), *decoded), golden) << body;
        EXPECT_EQ(workflow_request_digest(ticket(), *decoded), core::sha256(golden)) << body;
    }
}

TEST(DeskMutationDecoding, ANegativeVersionDecodesButIsNotAcceptable) {
    auto negative = decode_desk_mutation(mutation(R"({"action":"stop_time"})", "-1"));
    ASSERT_TRUE(negative.has_value());
    EXPECT_FALSE(acceptable(*negative));
    auto zero = decode_desk_mutation(mutation(R"({"action":"stop_time"})"));
    ASSERT_TRUE(zero.has_value());
    EXPECT_TRUE(acceptable(*zero));
}

// The endpoint adapter refuses a mutation holding U+0000 in any text, the
// learning request's included (it is decoded by the learning codec).
TEST(DeskMutationDecoding, NulIsFoundInEveryCommandsTexts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"action":"note","body":"a\u0000","visibility":"internal","publish_customer":false})", true},
        {R"({"action":"note","body":"a\\u0000","visibility":"internal","publish_customer":false})", false},
        {R"({"action":"route","queue":"q","priority":"p","kind":"k","tags":["t","\u0000"],"escalation":0})", true},
        {R"({"action":"status","status":"\u0000"})", true},
        {R"({"action":"learning","request":{"operation":"review","tags":[],"severity":"low","reason":"\u0000"}})",
         true},
        {R"({"action":"learning","request":{"operation":"release","reason":"done"}})", false},
    };
    for (const auto& [command, holds] : cases) {
        auto decoded = decode_desk_mutation(mutation(command));
        ASSERT_TRUE(decoded.has_value()) << command;
        EXPECT_EQ(core::json::texts_hold_nul(*decoded), holds) << command;
    }
}

}  // namespace
}  // namespace qel::desk
