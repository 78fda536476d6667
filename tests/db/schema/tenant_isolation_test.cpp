// Row-level security: a tenant sees and writes only its own rows; a request
// key belongs to the user who used it; without a tenant nothing is visible.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/schema/schema_support.hpp"

namespace {

using qel::test::Sql;
using qel::test::TestDatabase;
using namespace qel::test::schema;

// Every table holding tenant data that the login role may read.
const std::vector<std::string> kReadable = {
    "users",        "assets",           "tickets",           "ticket_api_requests",  "findings",
    "desk_triage",  "desk_workflows",   "desk_notes",        "desk_operations",      "ticket_assignments",
    "time_entries", "audit_log",        "learning_profiles", "learning_enrollments", "learning_credits",
    "agent_events", "agent_heartbeats", "metric_rollups",    "job_api_requests",     "billing_quote_snapshots",
    "jobs"};

class TenantIsolation : public ::testing::Test {
protected:
    void SetUp() override {
        a = create_tenant(db.owner(), "A");
        b = create_tenant(db.owner(), "B");
        a_user = create_user(db.owner(), a, "owner");
        a_user2 = create_user(db.owner(), a, "technician");
        b_user = create_user(db.owner(), b, "owner");
        // Tenant A gets one row in each readable table.
        Sql app(db.conninfo("qel_app"));
        begin_as(app, a, a_user);
        db.owner().exec("SELECT set_config('app.tenant_id','" + a + "',false)");
        a_asset = run(db.owner(),
                      "INSERT INTO assets(tenant_id,hostname,os_family) VALUES(app_tenant(),'pc','linux') RETURNING id")
                      .rows.at(0)
                      .at(0);
        a_ticket = run(app,
                       "INSERT INTO tickets(tenant_id,opened_by,source,subject,body,asset_id) "
                       "VALUES(app_tenant(),app_user(),'api','s','b',$1) RETURNING id",
                       {a_asset})
                       .rows.at(0)
                       .at(0);
        const std::vector<std::pair<std::string, std::vector<Param>>> seed = {
            {"INSERT INTO ticket_api_requests(tenant_id,user_id,request_key,request_digest,ticket_id) "
             "VALUES(app_tenant(),app_user(),$1,sha256('d'),$2)",
             {kKey, a_ticket}},
            {"INSERT INTO findings(tenant_id,asset_id,signal,severity,reason,ticket_id) "
             "VALUES(app_tenant(),$1,'cpu','warn','r',$2)",
             {a_asset, a_ticket}},
            {"INSERT INTO desk_triage(ticket_id,tenant_id,result,catalogue_hash) "
             "VALUES($1,app_tenant(),'{}',repeat('a',64))",
             {a_ticket}},
            {"INSERT INTO desk_workflows(ticket_id,tenant_id) VALUES($1,app_tenant())", {a_ticket}},
            {"INSERT INTO desk_notes(tenant_id,ticket_id,author_id,body,visibility,parent_id,sequence) "
             "VALUES(app_tenant(),$1,app_user(),'n','internal',NULL,1)",
             {a_ticket}},
            {"INSERT INTO desk_operations(tenant_id,actor_id,request_key,request_digest,response) "
             "VALUES(app_tenant(),app_user(),$1,sha256('d'),'{}')",
             {kKey}},
            {"WITH a AS (INSERT INTO ticket_assignments(tenant_id,ticket_id,technician_id) "
             "VALUES(app_tenant(),$1,app_user()) RETURNING id) "
             "INSERT INTO time_entries(tenant_id,assignment_id,technician_id,billable) SELECT "
             "app_tenant(),id,app_user(),false FROM a",
             {a_ticket}},
            {"SELECT append_audit('ticket.created','ticket',$1,'{}')", {a_ticket}},
            {"INSERT INTO learning_profiles(tenant_id,user_id,tag,comfort) VALUES(app_tenant(),app_user(),'network',2)",
             {}},
            {"INSERT INTO learning_enrollments(tenant_id,user_id,ticket_id,tag,catalogue_hash,module) "
             "VALUES(app_tenant(),app_user(),$1,'network','h','{}')",
             {a_ticket}},
            {"INSERT INTO learning_credits(tenant_id,user_id,ticket_id,awarded_by,delta,reason) "
             "VALUES(app_tenant(),app_user(),$1,app_user(),10,'r')",
             {a_ticket}},
            {"INSERT INTO agent_events(tenant_id,asset_id,event_id,event_digest,kind,body,captured_at_unix_ms) "
             "VALUES(app_tenant(),$1,'e1',sha256('e'),'k','{}',1)",
             {a_asset}},
            {"INSERT INTO agent_heartbeats(tenant_id,asset_id,sent_at_unix_ms,body) VALUES(app_tenant(),$1,1,'{}')",
             {a_asset}},
            {"INSERT INTO metric_rollups(asset_id,bucket_start,signal,min_v,max_v,avg_v,sample_count) "
             "VALUES($1,to_timestamp(60),'cpu',1,1,1,1)",
             {a_asset}},
            {"INSERT INTO job_api_requests VALUES(app_tenant(),app_user(),$1,sha256('d'),gen_random_uuid())", {kKey}},
            {"INSERT INTO jobs(id,tenant_id,asset_id,verb,payload,signature,not_after,requested_by,approved_by) "
             "VALUES(gen_random_uuid(),app_tenant(),$1,'patch.scan','{}',decode(repeat('ab',64),'hex'),now(),"
             "app_user(),app_user())",
             {a_asset}},
            {"INSERT INTO billing_quote_snapshots(tenant_id,user_id,request_key,request_digest,snapshot) "
             "VALUES(app_tenant(),app_user(),$1,sha256('d'),'{}') ON CONFLICT(tenant_id,user_id,request_key) DO "
             "NOTHING",
             {kKey}},
        };
        for (const auto& [sql, params] : seed) {
            auto o = run(app, sql, params);
            ASSERT_TRUE(o.ok()) << o.sqlstate << " " << sql;
        }
        app.exec("COMMIT");
    }

    long count_in(Sql& app, const std::string& table) {
        return std::stol(run(app, "SELECT count(*) FROM " + table).rows.at(0).at(0));
    }

    static constexpr const char* kKey = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    TestDatabase db;
    std::string a, b, a_user, a_user2, b_user, a_asset, a_ticket;
};

TEST_F(TenantIsolation, OwnTenantSeesItsRows) {
    Sql app(db.conninfo("qel_app"));
    begin_as(app, a, a_user);
    for (const auto& t : kReadable) EXPECT_GE(count_in(app, t), 1) << t;
    app.exec("ROLLBACK");
}

TEST_F(TenantIsolation, OtherTenantSeesNothing) {
    Sql app(db.conninfo("qel_app"));
    begin_as(app, b, b_user);
    for (const auto& t : kReadable) EXPECT_EQ(count_in(app, t), t == "users" ? 1 : 0) << t;
    app.exec("ROLLBACK");
}

TEST_F(TenantIsolation, NoTenantSeesNothing) {
    for (const char* tenant : {"", "unset"}) {
        Sql app(db.conninfo("qel_app"));
        app.exec("BEGIN");
        if (std::string(tenant).empty()) app.exec("SELECT set_config('app.tenant_id','',true)");
        for (const auto& t : kReadable) EXPECT_EQ(count_in(app, t), 0) << t << " with tenant " << tenant;
        EXPECT_EQ(app.sqlstate_of("INSERT INTO tickets(tenant_id,source,subject) VALUES('" + a + "','api','x')"),
                  "42501");
        app.exec("ROLLBACK");
    }
}

TEST_F(TenantIsolation, OtherTenantCannotWrite) {
    struct Write {
        std::string sql;
        std::string state;     // expected SQLSTATE, "" for success
        std::string affected;  // expected rows when it succeeds
    };
    const std::vector<Write> writes = {
        {"INSERT INTO tickets(tenant_id,source,subject) VALUES('" + a + "','api','x')", "42501", ""},
        {"UPDATE tickets SET severity='critical' WHERE id='" + a_ticket + "' RETURNING id", "", "0"},
        {"UPDATE assets SET status='retired' WHERE id='" + a_asset + "' RETURNING id", "", "0"},
        {"UPDATE tickets SET tenant_id='" + a + "' RETURNING id", "", "0"},
        // A row of B may not point at A's rows.
        {"INSERT INTO tickets(tenant_id,source,subject,asset_id) VALUES(app_tenant(),'api','x','" + a_asset + "')",
         "23503", ""},
        {"INSERT INTO desk_triage(ticket_id,tenant_id,result,catalogue_hash) VALUES('" + a_ticket +
             "',app_tenant(),'{}',repeat('a',64))",
         "23505", ""},
        // A conflict with a row B cannot see changes nothing, and updating it is refused.
        {"INSERT INTO desk_triage(ticket_id,tenant_id,result,catalogue_hash) VALUES('" + a_ticket +
             "',app_tenant(),'{}',repeat('a',64)) ON CONFLICT DO NOTHING RETURNING ticket_id",
         "", "0"},
        {"INSERT INTO desk_triage(ticket_id,tenant_id,result,catalogue_hash) VALUES('" + a_ticket +
             "',app_tenant(),'{}',repeat('a',64)) ON CONFLICT(ticket_id) DO UPDATE SET result=excluded.result",
         "42501", ""},
        {"SELECT append_audit('x','ticket',NULL,'{}')", "", "1"},
    };
    for (const auto& w : writes) {
        Sql app(db.conninfo("qel_app"));
        begin_as(app, b, b_user);
        auto o = run(app, w.sql);
        EXPECT_EQ(o.sqlstate, w.state) << w.sql;
        if (o.ok()) {
            EXPECT_EQ(std::to_string(o.rows.size()), w.affected) << w.sql;
        }
        app.exec("ROLLBACK");
    }
    // B's own audit entry starts B's own chain at 1 and A's chain is untouched.
    Sql app(db.conninfo("qel_app"));
    begin_as(app, b, b_user);
    run(app, "SELECT append_audit('x','ticket',NULL,'{}')");
    EXPECT_EQ(run(app, "SELECT chain_sequence FROM audit_log").rows, (std::vector<std::vector<std::string>>{{"1"}}));
    app.exec("COMMIT");
    begin_as(app, a, a_user);
    EXPECT_EQ(run(app, "SELECT max(chain_sequence) FROM audit_log").rows.at(0).at(0), "1");
    EXPECT_EQ(run(app, "SELECT verify_audit_chain()").rows.at(0).at(0), "t");
    app.exec("ROLLBACK");
}

TEST_F(TenantIsolation, RequestKeysBelongToTheirUser) {
    Sql app(db.conninfo("qel_app"));
    begin_as(app, a, a_user2);
    EXPECT_TRUE(
        run(app, "SELECT request_digest,ticket_id FROM ticket_api_requests WHERE request_key=$1", {kKey}).rows.empty());
    EXPECT_TRUE(
        run(app, "SELECT request_digest,response FROM desk_operations WHERE request_key=$1", {kKey}).rows.empty());
    EXPECT_TRUE(
        run(app, "SELECT request_digest,job_id FROM job_api_requests WHERE request_key=$1", {kKey}).rows.empty());
    EXPECT_TRUE(run(app,
                    "INSERT INTO job_api_requests VALUES(app_tenant(),app_user(),$1,sha256('o'),gen_random_uuid())",
                    {kKey})
                    .ok());
    app.exec("SAVEPOINT job_keys");
    EXPECT_EQ(run(app,
                  "INSERT INTO job_api_requests VALUES(app_tenant(),$1,gen_random_uuid(),sha256('x'),"
                  "gen_random_uuid())",
                  {a_user})
                  .sqlstate,
              "42501");
    app.exec("ROLLBACK TO SAVEPOINT job_keys");
    // The same key is free for another user of the tenant.
    auto o = run(app,
                 "INSERT INTO ticket_api_requests(tenant_id,user_id,request_key,request_digest,ticket_id) "
                 "VALUES(app_tenant(),app_user(),$1,sha256('other'),$2)",
                 {kKey, a_ticket});
    EXPECT_TRUE(o.ok()) << o.sqlstate;
    // Recording a key in another user's name is refused.
    EXPECT_EQ(run(app,
                  "INSERT INTO ticket_api_requests(tenant_id,user_id,request_key,request_digest,ticket_id) "
                  "VALUES(app_tenant(),$1,gen_random_uuid(),sha256('x'),$2)",
                  {a_user, a_ticket})
                  .sqlstate,
              "42501");
    app.exec("ROLLBACK");
    begin_as(app, a, a_user);
    EXPECT_EQ(run(app,
                  "INSERT INTO ticket_api_requests(tenant_id,user_id,request_key,request_digest,ticket_id) "
                  "VALUES(app_tenant(),app_user(),$1,sha256('again'),$2)",
                  {kKey, a_ticket})
                  .sqlstate,
              "23505");
    app.exec("ROLLBACK");
}

}  // namespace
