// The integration command: the spellings that decode to one command and the
// one text each encodes to, the refusals of the JSON reader, the checks in
// their order with their boundaries, the capabilities document byte for byte,
// and the status of every database failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "integrations/command.hpp"
#include "integrations/integration_error.hpp"

namespace {

using namespace qel;
using integrations::IntegrationCommand;

// The encoded text, or the status and plain text the JSON extraction answers.
std::string round_trip(std::string_view body) {
    auto command = integrations::decode_integration_command(body);
    if (!command) {
        auto r = core::json::json_rejection(command.error());
        return std::to_string(r.status) + " " + r.body;
    }
    return core::json::to_json(integrations::encode_integration_command(*command));
}

const std::string A = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string B = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string C = "5f0e6a4c-1b2d-4c3e-8f9a-0b1c2d3e4f50";
const std::string Nil = "00000000-0000-0000-0000-000000000000";

std::string create(const std::string& name, const std::string& scopes = R"(["assets:read"])",
                   const std::string& audience = "qel-integrations-v1", const std::string& id = A,
                   const std::string& group = "null") {
    return R"({"action":"create","id":")" + id + R"(","name":)" + name + R"(,"group_id":)" + group + R"(,"scopes":)" +
           scopes + R"(,"audience":")" + audience + R"("})";
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::string change(const std::string& action, const std::string& revision, const std::string& id = A) {
    return R"({"action":")" + action + R"(","id":")" + id + R"(","expected_revision":)" + revision + "}";
}

TEST(IntegrationCommandCodec, EveryVariantEncodesAllItsMembersInKeyOrder) {
    struct Case {
        std::string body;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {create(R"(" Sync ")", R"(["tickets:read","assets:read","tickets:read"])"),
         R"({"action":"create","audience":"qel-integrations-v1","group_id":null,"id":")" + A +
             R"(","name":" Sync ","scopes":["tickets:read","assets:read","tickets:read"]})"},
        // Without group_id, action last, the id braced in capitals.
        {R"({"scopes":["findings:read"],"audience":"qel-integrations-v1","name":"N",)"
         R"("id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","action":"create"})",
         R"({"action":"create","audience":"qel-integrations-v1","group_id":null,"id":")" + A +
             R"(","name":"N","scopes":["findings:read"]})"},
        {create(R"("N")", R"(["assets:read"])", "qel-integrations-v1", A, R"("urn:uuid:)" + B + R"(")"),
         R"({"action":"create","audience":"qel-integrations-v1","group_id":")" + B + R"(","id":")" + A +
             R"(","name":"N","scopes":["assets:read"]})"},
        // The array form: the action, then the members in declared order.
        {R"(["subscribe","67e5504410b1426f9247bb680e5fe0c8",7,")" + B + R"(",")" + C + R"("])",
         R"({"action":"subscribe","endpoint_id":")" + C + R"(","expected_revision":7,"id":")" + A +
             R"(","subscription_id":")" + B + R"("})"},
        {R"({"action":"unsubscribe","subscription_id":")" + B + R"(","id":")" + A + R"(","expected_revision":2})",
         R"({"action":"unsubscribe","expected_revision":2,"id":")" + A + R"(","subscription_id":")" + B + R"("})"},
        {change("rotate", "9223372036854775807"),
         R"({"action":"rotate","expected_revision":9223372036854775807,"id":")" + A + R"("})"},
        {change("revoke", "3"), R"({"action":"revoke","expected_revision":3,"id":")" + A + R"("})"},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.body), c.encoded) << c.body;
}

TEST(IntegrationCommandCodec, TheReaderRefusesWrongShapes) {
    const std::vector<std::string> refused = {
        R"({"action":"Create","id":")" + A + R"(","expected_revision":1})",
        R"({"action":"rotate","id":")" + A + R"(","expected_revision":1,"name":"x"})",
        R"({"action":"rotate","id":")" + A + R"(","expected_revision":1,"group_id":null})",
        R"({"action":"create","id":")" + A + R"(","name":"N","scopes":["assets:read"]})",
        R"({"action":"rotate","action":"rotate","id":")" + A + R"(","expected_revision":1})",
        R"({"action":"rotate","id":")" + A + R"(","expected_revision":null})",
        change("rotate", "9223372036854775808"),
        change("rotate", "1.5"),
        change("rotate", "1.0"),
        change("rotate", "\"1\""),
        R"({"action":"revoke","id":"not-a-uuid","expected_revision":1})",
        R"({"id":")" + A + R"(","expected_revision":1})",
        create(R"("N")", R"("assets:read")"),
        create(R"("N")", R"([1])"),
    };
    for (const auto& body : refused) EXPECT_EQ(round_trip(body).substr(0, 4), "422 ") << body;
    EXPECT_EQ(round_trip("{").substr(0, 4), "400 ");
}

TEST(IntegrationCommandChecks, TheBoundsInTheirOrder) {
    struct Case {
        std::string name;
        std::string body;
        bool passes;
    };
    const std::string letters98(98, 'a');
    const std::vector<Case> cases = {
        {"plain create", create(R"("Sync")"), true},
        {"100-byte name", create('"' + std::string(100, 'n') + '"'), true},
        {"spaced 100-byte name", create("\" " + letters98 + " \""), true},
        {"101-byte name", create('"' + std::string(101, 'n') + '"'), false},
        {"spaced 101-byte name", create("\" " + std::string(99, 'a') + " \""), false},
        {"empty name", create(R"("")"), false},
        {"spaces only", create(R"("   ")"), false},
        {"U+00A0 and U+3000 only", create("\"\u00a0\u3000\""), false},
        {"TAB inside", create(R"("a\tb")"), false},
        {"U+0085 inside", create("\"a\u0085b\""), false},
        {"DEL inside", create(R"("a\u007fb")"), false},
        {"50 two-byte letters", create('"' + repeat("\u00e9", 50) + '"'), true},
        {"51 two-byte letters", create('"' + repeat("\u00e9", 51) + '"'), false},
        {"no scopes", create(R"("N")", "[]"), false},
        {"three scopes", create(R"("N")", R"(["assets:read","findings:read","tickets:read"])"), true},
        {"four allowed scopes", create(R"("N")", R"(["assets:read","assets:read","assets:read","assets:read"])"),
         false},
        {"repeated scope", create(R"("N")", R"(["assets:read","assets:read"])"), true},
        {"scope in capitals", create(R"("N")", R"(["Assets:read"])"), false},
        {"scope with a trailing space", create(R"("N")", R"(["assets:read "])"), false},
        {"unknown scope", create(R"("N")", R"(["tickets:write"])"), false},
        {"audience in capitals", create(R"("N")", R"(["assets:read"])", "QEL-integrations-v1"), false},
        {"audience with a trailing space", create(R"("N")", R"(["assets:read"])", "qel-integrations-v1 "), false},
        {"audience of another version", create(R"("N")", R"(["assets:read"])", "qel-integrations-v2"), false},
        {"nil id on create", create(R"("N")", R"(["assets:read"])", "qel-integrations-v1", Nil), false},
        {"nil group", create(R"("N")", R"(["assets:read"])", "qel-integrations-v1", A, '"' + Nil + '"'), true},
        {"revision 1", change("rotate", "1"), true},
        {"largest revision", change("revoke", "9223372036854775807"), true},
        {"revision 0", change("rotate", "0"), false},
        {"revision -1", change("revoke", "-1"), false},
        {"nil id on rotate", change("rotate", "1", Nil), false},
        {"nil subscription and endpoint",
         R"({"action":"subscribe","id":")" + A + R"(","expected_revision":1,"subscription_id":")" + Nil +
             R"(","endpoint_id":")" + Nil + R"("})",
         true},
        {"nil id on unsubscribe",
         R"({"action":"unsubscribe","id":")" + Nil + R"(","expected_revision":1,"subscription_id":")" + B + R"("})",
         false},
    };
    for (const auto& c : cases) {
        auto command = integrations::decode_integration_command(c.body);
        ASSERT_TRUE(command) << c.name;
        EXPECT_EQ(integrations::acceptable(*command), c.passes) << c.name;
    }
}

TEST(IntegrationCommandChecks, ScopesAreComparedAsExactBytes) {
    EXPECT_FALSE(integrations::check_integration_scopes({}));
    EXPECT_FALSE(integrations::check_integration_scopes({"assets:read", "findings:read", "tickets:read"}));
    EXPECT_TRUE(integrations::check_integration_scopes({"assets:read", "tickets:Read"}));
    EXPECT_TRUE(integrations::check_integration_scopes({std::string("assets:read\0", 12)}));
    EXPECT_TRUE(integrations::check_integration_scopes({""}));
}

TEST(IntegrationCapabilities, TheDocumentByteForByte) {
    EXPECT_EQ(
        core::json::to_json(integrations::integration_capabilities()),
        R"({"api_version":"1","credential_lifetime_seconds":300,"mcp_enabled":false,"permissions":[)"
        R"({"description":"Read device IDs, names, OS family and status in the selected company/group.",)"
        R"("scope":"assets:read"},)"
        R"({"description":"Read finding IDs, signal, severity and time; excludes free-text evidence.",)"
        R"("scope":"findings:read"},)"
        R"({"description":"Read ticket IDs, numbers, device references, status and severity; excludes bodies, )"
        R"(notes and attachments.","scope":"tickets:read"}],)"
        R"("rotation":"Old credentials stop immediately. Lost issuance responses require rotation; secrets cannot )"
        R"(be retrieved.","tickets_create_enabled":false})");
}

TEST(IntegrationErrors, EveryCodeHasItsStatus) {
    struct Case {
        pg::Error error;
        core::Status status;
    };
    using K = pg::Error::Kind;
    const std::vector<Case> cases = {
        {pg::Error::server("42501", ""), core::Status::forbidden},
        {pg::Error::server("23505", ""), core::Status::conflict},
        {pg::Error::server("22023", ""), core::Status::bad_request},
        {pg::Error::server("23514", ""), core::Status::bad_request},
        {pg::Error::server("23503", ""), core::Status::bad_request},
        {pg::Error::server("23502", ""), core::Status::bad_request},
        {pg::Error::server("54000", ""), core::Status::rate_limited},
        {pg::Error::server("22P02", ""), core::Status::unavailable},
        {pg::Error::server("40001", ""), core::Status::unavailable},
        {pg::Error::server("4250", ""), core::Status::unavailable},
        {pg::Error::server("425011", ""), core::Status::unavailable},
        {pg::Error::server("", ""), core::Status::unavailable},
        {pg::Error::of(K::connection, "lost"), core::Status::unavailable},
        {pg::Error::of(K::timeout, "pool"), core::Status::unavailable},
        {pg::Error::of(K::decode, "null"), core::Status::unavailable},
        {pg::Error::of(K::usage, "no row"), core::Status::unavailable},
        {pg::Error{K::decode, "42501", ""}, core::Status::unavailable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(integrations::map_integration_error(c.error), c.status) << c.error.sqlstate << " " << c.error.message;
}

}  // namespace
