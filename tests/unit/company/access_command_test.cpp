// The access command: the spellings that decode to one command, the shapes the
// JSON reader refuses (with the status it answers), the statement and argument
// types each command sends, the answer it gives, and the module's error table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "company/access.hpp"
#include "company/companies.hpp"
#include "core/json/extract.hpp"
#include "core/json/write.hpp"
#include "pg/types.hpp"

namespace {

using namespace qel;
using company::CompanyAccessCommand;

const std::string A = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string B = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string C = "5f0e6a4c-1b2d-4c3e-8f9a-0b1c2d3e4f50";

core::Uuid uuid(const std::string& text) { return *core::parse_uuid(text); }

// "<sql> <argument types, n for NULL> <answer>", or the extraction's status.
std::string described(std::string_view body) {
    auto command = core::json::decode_json<CompanyAccessCommand>(body);
    if (!command) return std::to_string(core::json::json_rejection(command.error()).status);
    auto call = company::access_call(uuid(C), *command);
    std::string out(call.sql);
    out += ' ';
    for (const auto& p : call.arguments) out += p.is_null() ? "n" : std::to_string(p.type()) + ",";
    out += ' ';
    out += core::json::to_json(call.answer);
    if (call.reads_invitation) out += " +invitation";
    return out;
}

TEST(CompanyAccessCommand, EachSpellingDecodesToItsCall) {
    // 2950: uuid, 25: text, 16: bool; $2, the path company, comes first.
    const std::string put = "SELECT control_plane_private.company_directory_put($1,$2,$3,$4,$5,$6) 2950,2950,25,25,";
    struct Case {
        std::string body;
        std::string call;
    };
    const Case cases[] = {
        {R"({"action":"directory_put","record_id":")" + A + R"(","kind":"site","name":"HQ","parent_id":")" + B + "\"}",
         put + R"(2950, {"record_id":")" + A + "\"}"},
        // parent_id null, absent, or null in the array form: NULL.
        {R"({"action":"directory_put","record_id":")" + A + R"(","kind":"site","name":"HQ","parent_id":null})",
         put + R"(n {"record_id":")" + A + "\"}"},
        {R"({"record_id":")" + A + R"(","kind":"x","name":"","action":"directory_put"})",
         put + R"(n {"record_id":")" + A + "\"}"},
        {R"(["directory_put",")" + A + R"(","site","HQ",null])", put + R"(n {"record_id":")" + A + "\"}"},
        // Upper case and braces: the answer echoes the lowercase hyphenated form.
        {R"({"action":"directory_put","record_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","kind":"k","name":"n"})",
         put + R"(n {"record_id":")" + A + "\"}"},
        {R"({"action":"invite","principal_id":")" + A + R"(","role":"overlord"})",
         "SELECT control_plane_private.company_invite($1,$2,$3,$4) 2950,2950,25, {\"email_sent\":false} +invitation"},
        {R"(["invite",")" + A + R"(","billing"])",
         "SELECT control_plane_private.company_invite($1,$2,$3,$4) 2950,2950,25, {\"email_sent\":false} +invitation"},
        {R"({"principal_id":")" + A + R"(","action":"offboard"})",
         "SELECT control_plane_private.company_offboard($1,$2,$3) 2950,2950, {\"offboarded\":true}"},
        {R"({"action":"delegate","provider_tenant_id":")" + B + R"(","enabled":false})",
         "SELECT control_plane_private.company_delegate($1,$2,$3,$4) 2950,2950,16, {\"delegation_enabled\":false}"},
        {R"({"action":"assign_customer","customer_tenant_id":")" + B + R"(","principal_id":")" + A +
             R"(","enabled":true})",
         "SELECT control_plane_private.company_assign($1,$2,$3,$4,$5) 2950,2950,2950,16, "
         "{\"assignment_enabled\":true}"},
    };
    for (const auto& c : cases) EXPECT_EQ(described(c.body), c.call) << c.body;
}

TEST(CompanyAccessCommand, ShapeErrorsAreTheReadersRefusals) {
    const std::string offboard = R"({"action":"offboard","principal_id":")" + A + "\"";
    struct Case {
        std::string body;
        std::string status;
    };
    const Case cases[] = {
        {"{}", "422"},
        {R"({"principal_id":")" + A + "\"}", "422"},
        {R"({"action":"Offboard","principal_id":")" + A + "\"}", "422"},
        {R"({"action":"transfer","principal_id":")" + A + "\"}", "422"},
        {R"({"action":7,"principal_id":")" + A + "\"}", "422"},
        {offboard + R"(,"role":"billing"})", "422"},
        {offboard + R"(,"principal_id":")" + B + "\"}", "422"},
        {R"({"action":"offboard","principal_id":"not-a-uuid"})", "422"},
        {R"({"action":"delegate","provider_tenant_id":")" + B + R"(","enabled":"true"})", "422"},
        {R"({"action":"delegate","provider_tenant_id":")" + B + "\"}", "422"},
        {R"({"action":"invite","principal_id":")" + A + R"(","role":null})", "422"},
        {offboard + "}x", "400"},
        {offboard, "400"},
    };
    for (const auto& c : cases) EXPECT_EQ(described(c.body), c.status) << c.body;
}

TEST(MapCompanyError, ByTheReportedSqlstateOnly) {
    struct Case {
        pg::Error error;
        core::Status status;
    };
    const Case cases[] = {
        {pg::Error::server("42501", "refused"), core::Status::forbidden},
        {pg::Error::server("22023", "bad value"), core::Status::bad_request},
        {pg::Error::server("23503", "no such row"), core::Status::bad_request},
        {pg::Error::server("23514", "check"), core::Status::bad_request},
        {pg::Error::server("23505", "duplicate"), core::Status::unavailable},
        {pg::Error::server("54000", "too long"), core::Status::unavailable},
        {pg::Error::server("22P02", "syntax"), core::Status::unavailable},
        {pg::Error::server("57014", "timeout"), core::Status::unavailable},
        {pg::Error::of(pg::Error::Kind::connection, "lost"), core::Status::unavailable},
        {pg::Error::of(pg::Error::Kind::decode, "NULL"), core::Status::unavailable},
        {pg::Error::of(pg::Error::Kind::usage, "no row"), core::Status::unavailable},
        {pg::Error::of(pg::Error::Kind::timeout, "pool"), core::Status::unavailable},
        // A SQLSTATE-looking text on a failure the server did not report decides nothing.
        {pg::Error{pg::Error::Kind::decode, "42501", ""}, core::Status::unavailable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(company::map_company_error(c.error), c.status) << c.error.sqlstate << ' ' << c.error.message;
}

}  // namespace
