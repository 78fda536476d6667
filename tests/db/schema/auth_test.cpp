// Credentials: operator tokens and company sessions are found by their digest
// only while live; company AI functions re-check the session and the role.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "db/schema/schema_support.hpp"

namespace {

using qel::test::Sql;
using qel::test::TestDatabase;
using namespace qel::test::schema;

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        tenant = create_tenant(db.owner(), "Acme");
        user = create_user(db.owner(), tenant, "owner");
        other_company = create_tenant(db.owner(), "Other");
    }

    std::string issue_operator(const std::string& token, const std::string& lifetime = "1 day") {
        auto o = run(db.owner(), "SELECT control_plane_admin.issue_operator_token($1,$2,$3,$4,$5)",
                     {tenant, user, digest_hex(db.owner(), token), "{tickets:read,audit:read}", lifetime});
        EXPECT_TRUE(o.ok()) << o.sqlstate;
        return o.ok() ? o.rows.at(0).at(0) : "";
    }

    // A principal with the given role in `tenant` and a session for `token`.
    std::string issue_session(const std::string& token, const std::string& role = "company_admin",
                              const std::string& mfa_age = "0") {
        principal = run(db.owner(), "SELECT control_plane_admin.create_principal('Pat')").rows.at(0).at(0);
        EXPECT_TRUE(
            run(db.owner(), "SELECT control_plane_admin.set_company_membership($1,$2,$3)", {tenant, principal, role})
                .ok());
        auto o =
            run(db.owner(),
                "SELECT control_plane_admin.issue_company_session($1,$2,p_mfa_at=>statement_timestamp()-$3::interval)",
                {principal, digest_hex(db.owner(), token), mfa_age});
        EXPECT_TRUE(o.ok()) << o.sqlstate;
        return principal;
    }

    Outcome as_app(const std::string& sql, const std::vector<Param>& params) {
        Sql app(db.conninfo("qel_app"));
        app.exec("BEGIN");
        auto o = run(app, sql, params);
        app.exec(o.ok() ? "COMMIT" : "ROLLBACK");
        return o;
    }

    std::vector<std::vector<std::string>> operator_rows(const std::string& token) {
        auto o = as_app("SELECT tenant_id,user_id,scopes FROM control_plane_private.authenticate_operator($1)",
                        {digest_hex(db.owner(), token)});
        EXPECT_TRUE(o.ok()) << o.sqlstate;
        return o.rows;
    }

    std::string actor(const std::string& token) {
        auto o = as_app("SELECT control_plane_private.company_actor($1)", {digest_hex(db.owner(), token)});
        EXPECT_TRUE(o.ok()) << o.sqlstate;
        return o.rows.at(0).at(0) == "<null>" ? "" : o.rows.at(0).at(0);
    }

    TestDatabase db;
    std::string tenant, user, other_company, principal;
    const std::string token = "qel-operator-token-aaaaaaaaaaaaaaaaaaaaaaaaaaaa";
};

TEST_F(Credentials, OperatorTokens) {
    issue_operator(token);
    EXPECT_EQ(operator_rows(token),
              (std::vector<std::vector<std::string>>{{tenant, user, "{tickets:read,audit:read}"}}));
    EXPECT_TRUE(operator_rows(token + "x").empty()) << "unknown";

    issue_operator("expired-token-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "1 microsecond");
    ::usleep(2000);
    EXPECT_TRUE(operator_rows("expired-token-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb").empty()) << "expired";

    EXPECT_EQ(run(db.owner(), "SELECT control_plane_admin.revoke_operator_token($1)", {digest_hex(db.owner(), token)})
                  .rows.at(0)
                  .at(0),
              "t");
    EXPECT_TRUE(operator_rows(token).empty()) << "revoked";
    EXPECT_EQ(run(db.owner(), "SELECT control_plane_admin.revoke_operator_token($1)", {digest_hex(db.owner(), token)})
                  .rows.at(0)
                  .at(0),
              "f");
}

TEST_F(Credentials, OperatorTokenIssueIsChecked) {
    auto d = digest_hex(db.owner(), token);
    EXPECT_EQ(
        run(db.owner(), "SELECT control_plane_admin.issue_operator_token($1,$2,$3,'{}')", {tenant, user, d}).sqlstate,
        "22023");
    EXPECT_EQ(
        run(db.owner(), "SELECT control_plane_admin.issue_operator_token($1,$2,$3,'{Tickets}')", {tenant, user, d})
            .sqlstate,
        "22023");
    EXPECT_EQ(run(db.owner(), "SELECT control_plane_admin.issue_operator_token($1,$2,'\\x00','{tickets:read}')",
                  {tenant, user})
                  .sqlstate,
              "23514");
    // A user of another tenant cannot hold a token of this tenant.
    auto stranger = create_user(db.owner(), other_company, "owner");
    EXPECT_EQ(run(db.owner(), "SELECT control_plane_admin.issue_operator_token($1,$2,$3,'{tickets:read}')",
                  {tenant, stranger, d})
                  .sqlstate,
              "23503");
}

TEST_F(Credentials, CompanySessions) {
    auto p = issue_session(token);
    EXPECT_EQ(actor(token), p) << "valid";
    EXPECT_EQ(actor(token + "x"), "") << "unknown";
    run(db.owner(), "SELECT control_plane_admin.revoke_company_session($1)", {digest_hex(db.owner(), token)});
    EXPECT_EQ(actor(token), "") << "revoked";

    const std::string expiring = "session-expiring-cccccccccccccccccccccccccccccc";
    auto o = run(db.owner(), "SELECT control_plane_admin.issue_company_session($1,$2,interval '1 microsecond')",
                 {p, digest_hex(db.owner(), expiring)});
    ASSERT_TRUE(o.ok()) << o.sqlstate;
    ::usleep(2000);
    EXPECT_EQ(actor(expiring), "") << "expired";

    const std::string stale = "session-stale-mfa-dddddddddddddddddddddddddddd";
    issue_session(stale, "company_admin", "13 hours");
    EXPECT_EQ(actor(stale), "") << "MFA older than the session lifetime";
    const std::string fresh = "session-fresh-mfa-eeeeeeeeeeeeeeeeeeeeeeeeeeee";
    issue_session(fresh, "company_admin", "11 hours");
    EXPECT_NE(actor(fresh), "") << "MFA within the session lifetime";

    EXPECT_EQ(run(db.owner(), "SELECT control_plane_admin.issue_company_session($1,$2,interval '13 hours')",
                  {p, digest_hex(db.owner(), "too-long-ffffffffffffffffffffffffffffffffff")})
                  .sqlstate,
              "22023");

    // An MFA time ahead of the statement would keep the session freshly
    // authenticated for its whole life; a minute of clock difference passes.
    struct Case {
        const char* mfa_at;
        const char* sqlstate;
    };
    const Case cases[] = {{"statement_timestamp() + interval '1 hour'", "22023"},
                          {"statement_timestamp() + interval '61 seconds'", "22023"},
                          {"statement_timestamp() + interval '50 seconds'", ""},
                          {"statement_timestamp() - interval '1 minute'", ""}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string t = "session-mfa-at-" + std::to_string(++n) + "-gggggggggggggggggggggggggggg";
        auto issued =
            run(db.owner(),
                std::string("SELECT control_plane_admin.issue_company_session($1,$2,p_mfa_at=>") + c.mfa_at + ")",
                {p, digest_hex(db.owner(), t)});
        EXPECT_EQ(issued.sqlstate, c.sqlstate) << c.mfa_at;
        EXPECT_EQ(actor(t) != "", issued.ok()) << c.mfa_at;
    }
}

TEST_F(Credentials, CompanyAiSwitch) {
    issue_session(token, "company_admin");
    const std::string customer = "session-of-a-customer-gggggggggggggggggggggggg";
    issue_session(customer, "customer");
    const auto d = digest_hex(db.owner(), token);

    auto status = as_app("select control_plane_private.ai_status($1,$2)", {d, tenant});
    ASSERT_TRUE(status.ok()) << status.sqlstate;
    EXPECT_EQ(status.rows.at(0).at(0),
              R"({"calls": [], "ai_enabled": true, "company_id": ")" + tenant +
                  R"(", "disabled_at": null, "budget_cents": 0, "provider_available": false})");

    auto off = as_app("select control_plane_private.ai_off($1,$2)", {d, tenant});
    ASSERT_TRUE(off.ok()) << off.sqlstate;
    EXPECT_NE(off.rows.at(0).at(0).find(R"("ai_enabled": false)"), std::string::npos);
    auto first = run(db.owner(), "SELECT disabled_at FROM control_plane_private.company_ai_policies").rows;
    ::usleep(2000);
    auto again = as_app("select control_plane_private.ai_off($1,$2)", {d, tenant});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.rows, off.rows) << "idempotent, first disabled_at kept";
    EXPECT_EQ(run(db.owner(), "SELECT disabled_at FROM control_plane_private.company_ai_policies").rows, first);
    EXPECT_EQ(as_app("select control_plane_private.ai_status($1,$2)", {d, tenant}).rows, off.rows);

    struct Refusal {
        const char* name;
        std::string digest;
        std::string company;
    };
    const std::vector<Refusal> refusals = {
        {"customer membership", digest_hex(db.owner(), customer), tenant},
        {"admin of another company", d, other_company},
        {"unknown session", digest_hex(db.owner(), "nobody"), tenant},
        {"NULL company", d, ""},
    };
    for (const auto& r : refusals) {
        Param company = r.company.empty() ? Param{} : Param{r.company};
        EXPECT_EQ(as_app("select control_plane_private.ai_status($1,$2)", {r.digest, company}).sqlstate, "42501")
            << r.name;
        EXPECT_EQ(as_app("select control_plane_private.ai_off($1,$2)", {r.digest, company}).sqlstate, "42501")
            << r.name;
    }
    run(db.owner(), "SELECT control_plane_admin.revoke_company_session($1)", {d});
    EXPECT_EQ(as_app("select control_plane_private.ai_status($1,$2)", {d, tenant}).sqlstate, "42501") << "revoked";
}

TEST_F(Credentials, AiSwitchOffNeedsAnMfaOfTheLast15Minutes) {
    struct Case {
        const char* mfa_age;
        bool switches;
    };
    const Case cases[] = {
        {"0", true},         {"14 minutes 50 seconds", true}, {"15 minutes 10 seconds", false}, {"1 hour", false},
        {"11 hours", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string t = "session-mfa-age-" + std::to_string(i++) + "-hhhhhhhhhhhhhhhhhhhhhhhhhhhh";
        issue_session(t, "company_admin", c.mfa_age);
        const auto d = digest_hex(db.owner(), t);
        // The status read needs no fresh MFA.
        auto status = as_app("select control_plane_private.ai_status($1,$2)", {d, tenant});
        ASSERT_TRUE(status.ok()) << c.mfa_age << ' ' << status.sqlstate;
        EXPECT_NE(status.rows.at(0).at(0).find(R"("ai_enabled": true)"), std::string::npos) << c.mfa_age;

        auto off = as_app("select control_plane_private.ai_off($1,$2)", {d, tenant});
        EXPECT_EQ(off.sqlstate, c.switches ? "" : "42501") << c.mfa_age;
        EXPECT_EQ(run(db.owner(), "SELECT count(*) FROM control_plane_private.company_ai_policies").rows.at(0).at(0),
                  c.switches ? "1" : "0")
            << c.mfa_age;
        run(db.owner(), "DELETE FROM control_plane_private.company_ai_policies");
    }
    // The rule is one shared function: a stale or unknown session is refused by it alone.
    const std::string stale = "session-stale-for-rule-iiiiiiiiiiiiiiiiiiiiiiiiiii";
    auto p = issue_session(stale, "customer", "20 minutes");
    EXPECT_EQ(
        run(db.owner(), "select control_plane_private.require_fresh_mfa($1)", {digest_hex(db.owner(), stale)}).sqlstate,
        "42501");
    EXPECT_EQ(run(db.owner(), "select control_plane_private.require_fresh_mfa($1)", {digest_hex(db.owner(), "nobody")})
                  .sqlstate,
              "42501");
    const std::string fresh = "session-fresh-for-rule-jjjjjjjjjjjjjjjjjjjjjjjjjjj";
    p = issue_session(fresh, "customer", "1 minute");
    EXPECT_EQ(run(db.owner(), "select control_plane_private.require_fresh_mfa($1)", {digest_hex(db.owner(), fresh)})
                  .rows.at(0)
                  .at(0),
              p);
}

TEST_F(Credentials, AiDisabledAtIsIso8601InUtc) {
    issue_session(token, "company_admin");
    const auto d = digest_hex(db.owner(), token);
    Sql app(db.conninfo("qel_app"));
    // Whatever the session's time zone, the offset written is +00:00.
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
        app.exec(std::string("SET TimeZone = '") + zone + "'");
        app.exec("BEGIN");
        auto off = run(app, "select control_plane_private.ai_off($1,$2)->>'disabled_at'", {d, tenant});
        app.exec("COMMIT");
        ASSERT_TRUE(off.ok()) << off.sqlstate;
        const std::string text = off.rows.at(0).at(0);
        EXPECT_EQ(run(db.owner(),
                      "SELECT $1 ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,6})?\\+00:00$' "
                      "AND $1::timestamptz = disabled_at FROM control_plane_private.company_ai_policies",
                      {text})
                      .rows.at(0)
                      .at(0),
                  "t")
            << zone << ' ' << text;
        auto status = as_app("select control_plane_private.ai_status($1,$2)->'disabled_at'", {d, tenant});
        EXPECT_EQ(status.rows.at(0).at(0), "\"" + text + "\"") << zone;
    }
}

TEST(DeskStaffEligible, ExactlyMfaStaffOfTheTenant) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    auto other = create_tenant(db.owner(), "O");
    struct Case {
        const char* role;
        bool mfa, marketplace, same_tenant;
        const char* expected;
    };
    const Case cases[] = {
        {"owner", true, false, true, "t"},      {"admin", true, false, true, "t"},
        {"technician", true, false, true, "t"}, {"dispatcher", true, false, true, "f"},
        {"viewer", true, false, true, "f"},     {"owner", false, false, true, "f"},
        {"technician", true, true, true, "f"},  {"technician", true, false, false, "f"},
    };
    auto caller = create_user(db.owner(), t, "owner");
    Sql app(db.conninfo("qel_app"));
    for (const auto& c : cases) {
        auto u = create_user(db.owner(), c.same_tenant ? t : other, c.role, c.mfa, c.marketplace);
        begin_as(app, t, caller);
        EXPECT_EQ(run(app, "SELECT control_plane_private.desk_staff_eligible($1)", {u}).rows.at(0).at(0), c.expected)
            << c.role << " mfa=" << c.mfa << " marketplace=" << c.marketplace << " same_tenant=" << c.same_tenant;
        app.exec("ROLLBACK");
    }
    begin_as(app, t, caller);
    EXPECT_EQ(run(app, "SELECT control_plane_private.desk_staff_eligible(gen_random_uuid())").rows.at(0).at(0), "f");
    EXPECT_EQ(run(app, "SELECT control_plane_private.desk_staff_eligible(NULL)").rows.at(0).at(0), "f");
    app.exec("ROLLBACK");
}

TEST(Privileges, LoginRoleHoldsOnlyWhatItNeeds) {
    TestDatabase db;
    Sql& su = db.superuser();
    // Functions of our schemas that the login role may execute.
    auto callable = su.rows(
        "SELECT n.nspname||'.'||p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid=p.pronamespace "
        "WHERE n.nspname IN ('public','control_plane_private','control_plane_admin') "
        "AND has_function_privilege('qel_app',p.oid,'EXECUTE') ORDER BY 1");
    std::vector<std::string> names;
    for (const auto& r : callable) names.push_back(r[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"control_plane_private.ai_off",
                                               "control_plane_private.ai_status",
                                               "control_plane_private.audit_entry_encoding",
                                               "control_plane_private.audit_entry_hash",
                                               "control_plane_private.authenticate_agent",
                                               "control_plane_private.authenticate_operator",
                                               "control_plane_private.business_change",
                                               "control_plane_private.business_export",
                                               "control_plane_private.business_history",
                                               "control_plane_private.business_read",
                                               "control_plane_private.business_report",
                                               "control_plane_private.company_accept",
                                               "control_plane_private.company_actor",
                                               "control_plane_private.company_assign",
                                               "control_plane_private.company_customer_access",
                                               "control_plane_private.company_delegate",
                                               "control_plane_private.company_directory",
                                               "control_plane_private.company_directory_put",
                                               "control_plane_private.company_invite",
                                               "control_plane_private.company_memberships",
                                               "control_plane_private.company_offboard",
                                               "control_plane_private.confirm_agent",
                                               "control_plane_private.desk_staff_eligible",
                                               "control_plane_private.integration_admin",
                                               "control_plane_private.integration_inspect",
                                               "control_plane_private.integration_list",
                                               "control_plane_private.integration_read",
                                               "control_plane_private.market_command",
                                               "control_plane_private.market_directory",
                                               "control_plane_private.market_read",
                                               "control_plane_private.revoke_agent",
                                               "control_plane_private.security_review_change",
                                               "control_plane_private.security_review_read",
                                               "public.app_tenant",
                                               "public.app_user",
                                               "public.append_audit",
                                               "public.verify_audit_chain"}));
    // Every SECURITY DEFINER function pins its search path.
    EXPECT_EQ(su.scalar("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid=p.pronamespace "
                        "WHERE n.nspname IN ('public','control_plane_private','control_plane_admin') AND p.prosecdef "
                        "AND NOT coalesce(p.proconfig @> ARRAY['search_path=pg_catalog, pg_temp'],false)"),
              "0");
    // No DELETE or TRUNCATE anywhere; nothing but SELECT on audit_log; nothing on credential tables.
    EXPECT_EQ(
        su.scalar(
            "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
            "WHERE n.nspname IN ('public','control_plane_private','control_plane_admin') AND c.relkind='r' "
            "AND (has_table_privilege('qel_app',c.oid,'DELETE') OR has_table_privilege('qel_app',c.oid,'TRUNCATE') "
            "OR has_table_privilege('qel_app',c.oid,'REFERENCES') OR has_table_privilege('qel_app',c.oid,'TRIGGER'))"),
        "0");
    EXPECT_EQ(su.scalar("SELECT has_table_privilege('qel_app','audit_log','INSERT') OR "
                        "has_table_privilege('qel_app','audit_log','UPDATE')"),
              "f");
    EXPECT_EQ(su.scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
                        "WHERE n.nspname IN ('control_plane_private','control_plane_admin') AND c.relkind='r' "
                        "AND has_table_privilege('qel_app',c.oid,'SELECT,INSERT,UPDATE')"),
              "0");
    // Every table holding tenant data has row-level security on.
    EXPECT_EQ(
        su.scalar("SELECT string_agg(c.relname,',') FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
                  "WHERE n.nspname IN ('public','control_plane_private') AND c.relkind='r' AND NOT c.relrowsecurity"),
        "");
    EXPECT_EQ(su.scalar("SELECT has_schema_privilege('qel_app','control_plane_admin','USAGE')"), "f");
    // The random source of the integration functions is theirs alone.
    EXPECT_EQ(su.scalar("SELECT has_schema_privilege('qel_app','control_plane_crypto','USAGE')"), "f");
    Sql app(db.conninfo("qel_app"));
    EXPECT_EQ(app.sqlstate_of("SELECT control_plane_admin.create_tenant('x')"), "42501");
    EXPECT_EQ(app.sqlstate_of("SELECT * FROM control_plane_private.operator_tokens"), "42501");
    EXPECT_EQ(app.sqlstate_of("CREATE TABLE public.x(i int)"), "42501");
    EXPECT_EQ(su.scalar("SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname=current_database()"),
              "UTF8");
    EXPECT_EQ(su.scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
                        "WHERE n.nspname IN ('public','control_plane_private','control_plane_admin') "
                        "AND c.relowner<>'qel_owner'::regrole"),
              "0");
}

}  // namespace
