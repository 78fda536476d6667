// Retiring a device: revoke_agent as the login role sees it, and the rule that
// nothing brings a retired asset back (a sync that authenticated before the
// revocation reaches its liveness update after it).
#include <gtest/gtest.h>

#include <string>

#include "db/schema/schema_support.hpp"

namespace {

using qel::test::Sql;
using qel::test::TestDatabase;
using namespace qel::test::schema;

const std::string kKey = "\\x" + std::string(64, 'c');

struct Device {
    std::string tenant;
    std::string user;
    std::string asset;
};

// Each device's certificate has its own digest (one live binding per certificate).
Device make_device(Sql& owner, const std::string& name, char digest = 'a') {
    Device d;
    d.tenant = create_tenant(owner, name);
    d.user = create_user(owner, d.tenant, "owner");
    auto group = run(owner, "SELECT control_plane_admin.create_asset_group($1,'{inventory.collect}')", {d.tenant});
    d.asset = run(owner, "SELECT control_plane_admin.create_asset($1,'host-1','linux',$2)",
                  {d.tenant, group.rows.at(0).at(0)})
                  .rows.at(0)
                  .at(0);
    auto issued = run(owner, "SELECT control_plane_admin.issue_agent_binding($1,$2,$3,$4)",
                      {d.tenant, d.asset, "\\x" + std::string(64, digest), kKey});
    EXPECT_TRUE(issued.ok()) << issued.sqlstate;
    return d;
}

// The liveness update of a sync, as the login role runs it; the status after it.
std::string sync_liveness(Sql& app, const Device& d) {
    begin_as(app, d.tenant, d.user);
    auto o = run(app, "UPDATE assets SET last_seen_at=now(),status='online',agent_version=$2 WHERE id=$1",
                 {d.asset, std::string("9.9")});
    EXPECT_TRUE(o.ok()) << o.sqlstate;
    app.exec("COMMIT");
    begin_as(app, d.tenant, d.user);
    auto status = run(app, "SELECT status||' '||coalesce(agent_version,'-') FROM assets WHERE id=$1", {d.asset});
    app.exec("COMMIT");
    return status.rows.at(0).at(0);
}

std::string revoke(Sql& app, const Device& as, const std::string& asset) {
    begin_as(app, as.tenant, as.user);
    auto o = run(app, "SELECT control_plane_private.revoke_agent($1)", {asset});
    app.exec("COMMIT");
    return o.ok() ? o.rows.at(0).at(0) : o.sqlstate;
}

TEST(RetiredAssets, RevokeAgentAnswersWhetherTheTenantHasTheAsset) {
    TestDatabase db;
    auto& owner = db.owner();
    Device mine = make_device(owner, "Mine");
    Device theirs = make_device(owner, "Theirs", 'b');
    Sql app(db.conninfo("qel_app"));

    EXPECT_EQ(revoke(app, mine, theirs.asset), "f");
    EXPECT_EQ(revoke(app, mine, "00000000-0000-4000-8000-000000000000"), "f");
    EXPECT_EQ(db.superuser().scalar("SELECT state FROM control_plane_private.agent_bindings WHERE asset_id='" +
                                    theirs.asset + "'"),
              "issued");

    EXPECT_EQ(revoke(app, mine, mine.asset), "t");
    EXPECT_EQ(db.superuser().scalar("SELECT state||' '||(revoked_at IS NOT NULL) FROM "
                                    "control_plane_private.agent_bindings WHERE asset_id='" +
                                    mine.asset + "'"),
              "revoked true");
    // Already revoked: still the tenant's asset, so true again.
    EXPECT_EQ(revoke(app, mine, mine.asset), "t");
    // Without a tenant nothing is anyone's.
    app.exec("BEGIN");
    EXPECT_EQ(run(app, "SELECT control_plane_private.revoke_agent($1)", {mine.asset}).rows.at(0).at(0), "f");
    app.exec("ROLLBACK");
}

TEST(RetiredAssets, ALateSyncCannotBringARetiredAssetBack) {
    TestDatabase db;
    auto& owner = db.owner();
    Device d = make_device(owner, "Fleet");
    Sql app(db.conninfo("qel_app"));

    EXPECT_EQ(sync_liveness(app, d), "online 9.9");
    begin_as(app, d.tenant, d.user);
    run(app, "UPDATE assets SET status='retired' WHERE id=$1", {d.asset});
    app.exec("COMMIT");
    // The sync's other columns still change; the status stays retired.
    begin_as(app, d.tenant, d.user);
    run(app, "UPDATE assets SET agent_version='1.0' WHERE id=$1", {d.asset});
    app.exec("COMMIT");
    EXPECT_EQ(sync_liveness(app, d), "retired 9.9");
    for (const std::string status : {"offline", "pending"}) {
        begin_as(app, d.tenant, d.user);
        run(app, "UPDATE assets SET status=$2 WHERE id=$1", {d.asset, status});
        app.exec("COMMIT");
        EXPECT_EQ(db.superuser().scalar("SELECT status FROM assets WHERE id='" + d.asset + "'"), "retired") << status;
    }

    // Without the rule the late sync would show the device online again.
    db.superuser().exec("ALTER TABLE assets DISABLE TRIGGER assets_retired_is_final");
    EXPECT_EQ(sync_liveness(app, d), "online 9.9");
    db.superuser().exec("ALTER TABLE assets ENABLE TRIGGER assets_retired_is_final");
}

TEST(RetiredAssets, JobsAreTenantDataWithTheirStatusesChecked) {
    TestDatabase db;
    auto& owner = db.owner();
    Device d = make_device(owner, "Fleet");
    Sql app(db.conninfo("qel_app"));
    begin_as(app, d.tenant, d.user);
    const std::string insert =
        "INSERT INTO jobs(id,tenant_id,asset_id,verb,payload,signature,not_after,requested_by,approved_by) "
        "VALUES(gen_random_uuid(),app_tenant(),$1,'patch.scan','{}',decode(repeat('ab',64),'hex'),"
        "to_timestamp(1700000000123::bigint::double precision/1000),app_user(),app_user()) "
        "RETURNING status,floor(extract(epoch from not_after)*1000)::bigint,created_at IS NOT NULL";
    auto o = run(app, insert, {d.asset});
    ASSERT_TRUE(o.ok()) << o.sqlstate;
    EXPECT_EQ(o.rows.at(0), (std::vector<std::string>{"queued", "1700000000123", "t"}));
    EXPECT_EQ(run(app, "UPDATE jobs SET status='lost'").sqlstate, "23514");
    app.exec("ROLLBACK");
    begin_as(app, d.tenant, d.user);
    EXPECT_EQ(run(app,
                  "INSERT INTO jobs(id,tenant_id,asset_id,verb,payload,signature,not_after,requested_by) "
                  "VALUES(gen_random_uuid(),app_tenant(),$1,'patch.scan','{}',decode('ab','hex'),now(),"
                  "app_user())",
                  {d.asset})
                  .sqlstate,
              "23514");
    app.exec("ROLLBACK");
}

}  // namespace
