// The audit hash chain: concurrent appends in one tenant form one gap-free
// chain, and verification catches any change the owner makes afterwards: the
// sealed verification every request runs catches each change it rechecks (the
// seals, and everything after the newest one), the owner's full one every change.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "db/schema/schema_support.hpp"

namespace {

using qel::test::Sql;
using qel::test::TestDatabase;
using namespace qel::test::schema;

std::string verify(TestDatabase& db, const std::string& tenant, const std::string& user) {
    Sql app(db.conninfo("qel_app"));
    begin_as(app, tenant, user);
    std::string v = run(app, "SELECT verify_audit_chain()").rows.at(0).at(0);
    app.exec("COMMIT");
    return v;
}

void append(TestDatabase& db, const std::string& tenant, const std::string& user, int n) {
    Sql app(db.conninfo("qel_app"));
    begin_as(app, tenant, user);
    for (int i = 0; i < n; ++i) {
        auto o =
            run(app,
                "SELECT "
                "append_audit('ticket.created','ticket',gen_random_uuid(),jsonb_build_object('n',$1::int,'s','é\"'))",
                {std::to_string(i)});
        ASSERT_TRUE(o.ok()) << o.sqlstate;
    }
    app.exec("COMMIT");
}

// Appends n entries in one statement.
void append_many(TestDatabase& db, const std::string& tenant, const std::string& user, int n) {
    Sql app(db.conninfo("qel_app"));
    begin_as(app, tenant, user);
    auto o = run(app,
                 "SELECT count(append_audit('ticket.created','ticket',gen_random_uuid(),jsonb_build_object('n',i))) "
                 "FROM generate_series(1,$1::int) i",
                 {std::to_string(n)});
    ASSERT_TRUE(o.ok()) << o.sqlstate;
    app.exec("COMMIT");
}

// The owner's full re-verification: the `valid` member of its answer.
std::string verify_full(TestDatabase& db, const std::string& tenant) {
    return run(db.owner(), "SELECT control_plane_admin.verify_audit_chain_full($1)->>'valid'", {tenant})
        .rows.at(0)
        .at(0);
}

// The owner's seal of the tenant's tip: the sealed sequence, or "<null>".
std::string seal(TestDatabase& db, const std::string& tenant) {
    return run(db.owner(), "SELECT control_plane_admin.seal_audit_chain($1)", {tenant}).rows.at(0).at(0);
}

// The tenant's seals in order, each followed by "!" where its hash is not the
// hash of the entry at its sequence.
std::string seals(TestDatabase& db, const std::string& tenant) {
    Sql& owner = db.owner();
    owner.exec("BEGIN");
    run(owner, "SELECT set_config('app.tenant_id',$1,true)", {tenant});
    std::string v = owner.scalar(
        "SELECT coalesce(string_agg(s.chain_sequence || CASE WHEN s.hash = l.hash THEN '' ELSE '!' END, ',' "
        "ORDER BY s.chain_sequence), '') FROM control_plane_admin.audit_seals s "
        "LEFT JOIN audit_log l USING (tenant_id, chain_sequence)");
    owner.exec("COMMIT");
    return v;
}

TEST(AuditChain, EmptyChainIsValid) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    EXPECT_EQ(verify(db, t, create_user(db.owner(), t, "owner")), "t");
}

TEST(AuditChain, FiftyConcurrentAppendsFormOneChain) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    auto u = create_user(db.owner(), t, "owner");
    constexpr int kWriters = 50;
    std::vector<std::unique_ptr<Sql>> conns;
    for (int i = 0; i < kWriters; ++i) conns.push_back(std::make_unique<Sql>(db.conninfo("qel_app")));
    std::latch start(kWriters);
    std::vector<std::string> states(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            Sql& c = *conns[i];
            begin_as(c, t, u);
            start.arrive_and_wait();
            states[i] =
                run(c,
                    "SELECT "
                    "append_audit('ticket.created','ticket',gen_random_uuid(),jsonb_build_object('writer',$1::int))",
                    {std::to_string(i)})
                    .sqlstate;
            c.exec("COMMIT");
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(states[i], "") << "writer " << i;

    Sql app(db.conninfo("qel_app"));
    begin_as(app, t, u);
    auto rows = run(app, "SELECT chain_sequence FROM audit_log ORDER BY chain_sequence").rows;
    ASSERT_EQ(rows.size(), static_cast<size_t>(kWriters));
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(run(app, "SELECT count(DISTINCT detail->>'writer') FROM audit_log").rows.at(0).at(0), "50");
    EXPECT_EQ(run(app, "SELECT encode(prev_hash,'hex') FROM audit_log WHERE chain_sequence=1").rows.at(0).at(0),
              std::string(64, '0'));
    EXPECT_EQ(run(app, "SELECT verify_audit_chain()").rows.at(0).at(0), "t");
    app.exec("COMMIT");
}

TEST(AuditChain, RollbackLeavesNoEntry) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    auto u = create_user(db.owner(), t, "owner");
    Sql app(db.conninfo("qel_app"));
    begin_as(app, t, u);
    run(app, "SELECT append_audit('x','ticket',NULL,'{}')");
    app.exec("ROLLBACK");
    append(db, t, u, 1);
    begin_as(app, t, u);
    EXPECT_EQ(run(app, "SELECT string_agg(chain_sequence::text,',') FROM audit_log").rows.at(0).at(0), "1");
    app.exec("COMMIT");
}

TEST(AuditChain, LoginRoleCannotChangeEntries) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    auto u = create_user(db.owner(), t, "owner");
    append(db, t, u, 2);
    for (const char* sql : {"UPDATE audit_log SET detail='{}'", "DELETE FROM audit_log", "TRUNCATE audit_log",
                            "INSERT INTO audit_log SELECT * FROM audit_log"}) {
        Sql app(db.conninfo("qel_app"));
        begin_as(app, t, u);
        EXPECT_EQ(app.sqlstate_of(sql), "42501") << sql;
    }
}

struct Tamper {
    const char* name;
    const char* sql;  // run by the owner within the tenant; entries 1..5 exist
};

class AuditTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(AuditTamper, IsDetected) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    auto u = create_user(db.owner(), t, "owner");
    auto other = create_tenant(db.owner(), "Other");
    auto other_user = create_user(db.owner(), other, "owner");
    append(db, t, u, 5);
    append(db, other, other_user, 3);
    ASSERT_EQ(verify(db, t, u), "t");
    db.owner().exec("SELECT set_config('app.tenant_id','" + t + "',false)");
    auto o = run(db.owner(), GetParam().sql);
    ASSERT_TRUE(o.ok()) << o.sqlstate;
    EXPECT_EQ(verify(db, t, u), "f") << GetParam().name;
    EXPECT_EQ(verify_full(db, t), "false") << GetParam().name;
    EXPECT_EQ(verify(db, other, other_user), "t") << "another tenant's chain is unaffected";
    EXPECT_EQ(verify_full(db, other), "true");
}

const Tamper kTampers[] = {
    {"detail", "UPDATE audit_log SET detail='{\"n\":99}' WHERE chain_sequence=3"},
    {"detail member added", "UPDATE audit_log SET detail=detail||'{\"s\":\"x\"}' WHERE chain_sequence=5"},
    {"hash", "UPDATE audit_log SET hash=sha256('forged') WHERE chain_sequence=3"},
    {"hash of the tip", "UPDATE audit_log SET hash=sha256('forged') WHERE chain_sequence=5"},
    {"prev_hash", "UPDATE audit_log SET prev_hash=sha256('forged') WHERE chain_sequence=1"},
    {"middle row deleted", "DELETE FROM audit_log WHERE chain_sequence=3"},
    {"first row deleted", "DELETE FROM audit_log WHERE chain_sequence=1"},
    {"time", "UPDATE audit_log SET at=at+interval '1 microsecond' WHERE chain_sequence=2"},
    {"action", "UPDATE audit_log SET action='ticket.deleted' WHERE chain_sequence=4"},
    {"actor", "UPDATE audit_log SET actor_id=NULL WHERE chain_sequence=4"},
    {"target", "UPDATE audit_log SET target_id=gen_random_uuid() WHERE chain_sequence=2"},
    {"sequence renumbered", "UPDATE audit_log SET chain_sequence=chain_sequence+10 WHERE chain_sequence=5"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AuditTamper, ::testing::ValuesIn(kTampers),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The same owner's changes once entries 1..3 are sealed (entries 4 and 5 follow
// the seal). A verification within a request rechecks each seal against its
// entry, the link out of every seal, and every entry after the newest seal; the
// content of entries inside a sealed stretch is rechecked only by the owner's
// full verification, which fails for every case.
struct SealedTamper {
    const char* name;
    const char* sql;           // run by the owner within the tenant
    const char* request_view;  // verify_audit_chain() afterwards
};

class AuditSealedTamper : public ::testing::TestWithParam<SealedTamper> {};

TEST_P(AuditSealedTamper, IsDetectedByWhatRechecksIt) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    auto u = create_user(db.owner(), t, "owner");
    auto other = create_tenant(db.owner(), "Other");
    auto other_user = create_user(db.owner(), other, "owner");
    append(db, t, u, 3);
    ASSERT_EQ(seal(db, t), "3");
    append(db, t, u, 2);
    append(db, other, other_user, 3);
    ASSERT_EQ(seal(db, other), "3");
    ASSERT_EQ(verify(db, t, u), "t");
    ASSERT_EQ(verify_full(db, t), "true");
    db.owner().exec("SELECT set_config('app.tenant_id','" + t + "',false)");
    auto o = run(db.owner(), GetParam().sql);
    ASSERT_TRUE(o.ok()) << o.sqlstate;
    EXPECT_EQ(verify(db, t, u), GetParam().request_view) << GetParam().name;
    EXPECT_EQ(verify_full(db, t), "false") << GetParam().name;
    EXPECT_EQ(verify(db, other, other_user), "t") << "another tenant's chain is unaffected";
    EXPECT_EQ(verify_full(db, other), "true");
}

// Rewrites entry 2 and recomputes every later link and hash, so each entry
// checks against the one before it and only the seal at 3 tells.
constexpr const char* kConsistentRewrite =
    "DO $$ DECLARE prev bytea; h bytea; r record; BEGIN "
    "UPDATE audit_log SET detail='{\"n\":99}' WHERE chain_sequence=2; "
    "SELECT hash INTO prev FROM audit_log WHERE chain_sequence=1; "
    "FOR r IN SELECT * FROM audit_log WHERE chain_sequence>=2 ORDER BY chain_sequence LOOP "
    "h := control_plane_private.audit_entry_hash(prev, r.id, r.tenant_id, r.chain_sequence, r.at, r.actor_id, "
    "r.action, r.target_kind, r.target_id, r.detail); "
    "UPDATE audit_log SET prev_hash=prev, hash=h WHERE chain_sequence=r.chain_sequence; prev := h; "
    "END LOOP; END $$";

const SealedTamper kSealedTampers[] = {
    // Inside the sealed stretch: left to the full verification.
    {"detail inside", "UPDATE audit_log SET detail='{\"n\":99}' WHERE chain_sequence=2", "t"},
    {"time inside", "UPDATE audit_log SET at=at+interval '1 microsecond' WHERE chain_sequence=2", "t"},
    {"prev_hash of the first entry", "UPDATE audit_log SET prev_hash=sha256('forged') WHERE chain_sequence=1", "t"},
    {"entry inside deleted", "DELETE FROM audit_log WHERE chain_sequence=2", "t"},
    {"detail of the sealed entry", "UPDATE audit_log SET detail='{\"n\":99}' WHERE chain_sequence=3", "t"},
    // The seal itself, and what follows it.
    {"hash of the sealed entry", "UPDATE audit_log SET hash=sha256('forged') WHERE chain_sequence=3", "f"},
    {"sealed entry deleted", "DELETE FROM audit_log WHERE chain_sequence=3", "f"},
    {"chain shortened past the seal", "DELETE FROM audit_log WHERE chain_sequence>=3", "f"},
    {"chain rewritten with its hashes", kConsistentRewrite, "f"},
    {"link out of the seal", "UPDATE audit_log SET prev_hash=sha256('forged') WHERE chain_sequence=4", "f"},
    {"first entry after the seal deleted", "DELETE FROM audit_log WHERE chain_sequence=4", "f"},
    {"detail after the seal", "UPDATE audit_log SET detail='{\"n\":99}' WHERE chain_sequence=4", "f"},
    {"hash of the tip", "UPDATE audit_log SET hash=sha256('forged') WHERE chain_sequence=5", "f"},
    {"tip renumbered", "UPDATE audit_log SET chain_sequence=chain_sequence+10 WHERE chain_sequence=5", "f"},
    {"seal forged", "INSERT INTO control_plane_admin.audit_seals VALUES (app_tenant(), 4, sha256('forged'))", "f"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AuditSealedTamper, ::testing::ValuesIn(kSealedTampers),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(AuditSeals, OnlyTheOwnerReadsOrWritesThem) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    auto u = create_user(db.owner(), t, "owner");
    append(db, t, u, 2);
    for (const char* sql : {
             "INSERT INTO control_plane_admin.audit_seals(tenant_id,chain_sequence,hash) "
             "VALUES (app_tenant(),2,sha256('forged'))",
             "SELECT count(*) FROM control_plane_admin.audit_seals",
             "DELETE FROM control_plane_admin.audit_seals",
             "SELECT control_plane_admin.seal_audit_chain(app_tenant())",
             "SELECT control_plane_admin.verify_audit_chain_full(app_tenant())",
             "SELECT control_plane_private.seal_audit_tip()",
             "SELECT control_plane_private.audit_links_intact(0,sha256('x'))",
         }) {
        Sql app(db.conninfo("qel_app"));
        begin_as(app, t, u);
        EXPECT_EQ(app.sqlstate_of(sql), "42501") << sql;
    }
    EXPECT_EQ(seals(db, t), "");
    EXPECT_EQ(verify(db, t, u), "t");
}

TEST(AuditSeals, AChangedStretchIsNeverSealed) {
    TestDatabase db;
    auto t = create_tenant(db.owner(), "T");
    auto u = create_user(db.owner(), t, "owner");
    append(db, t, u, 3);
    ASSERT_EQ(seal(db, t), "3");
    append(db, t, u, 3);
    db.owner().exec("SELECT set_config('app.tenant_id','" + t + "',false)");
    db.owner().exec("UPDATE audit_log SET detail='{}' WHERE chain_sequence=5");
    EXPECT_EQ(seal(db, t), "<null>");
    EXPECT_EQ(seals(db, t), "3");
    EXPECT_EQ(verify(db, t, u), "f");
}

// A seal that a tenant was given from another tenant's entry (what sealing as a
// role outside row-level security stored before the seal functions filtered on
// their tenant) goes when the schema is brought up to date on an existing
// database; a seal that fails for any other reason stays as evidence.
TEST(AuditSeals, UpdatingTheSchemaDropsSealsTakenFromAnotherTenant) {
    TestDatabase db;
    auto a = create_tenant(db.owner(), "A");
    auto a_user = create_user(db.owner(), a, "owner");
    auto b = create_tenant(db.owner(), "B");
    auto b_user = create_user(db.owner(), b, "owner");
    append(db, b, b_user, 3);
    ASSERT_EQ(seal(db, b), "3");
    append(db, b, b_user, 3);
    append(db, a, a_user, 8);
    db.superuser().exec(
        "INSERT INTO control_plane_admin.audit_seals(tenant_id,chain_sequence,hash) "
        "SELECT '" +
        b + "', chain_sequence, hash FROM audit_log WHERE tenant_id='" + a +
        "' AND chain_sequence=6; "
        "INSERT INTO control_plane_admin.audit_seals(tenant_id,chain_sequence,hash) VALUES ('" +
        a + "', 2, sha256('forged'))");
    ASSERT_EQ(seals(db, b), "3,6!");
    ASSERT_EQ(verify(db, b, b_user), "f");

    std::ifstream file(QEL_SOURCE_DIR "/db/migrations/034_audit_tenant_binding.sql");
    ASSERT_TRUE(file) << "the migration";
    const std::string migration((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    db.owner().exec(migration);

    EXPECT_EQ(seals(db, b), "3");
    EXPECT_EQ(verify(db, b, b_user), "t");
    EXPECT_EQ(verify_full(db, b), "true");
    EXPECT_EQ(seals(db, a), "2!");
    EXPECT_EQ(verify(db, a, a_user), "f");
    EXPECT_EQ(verify_full(db, a), "false");
    // Row-level security is forced again on both tables.
    EXPECT_EQ(db.superuser().scalar("SELECT bool_and(relforcerowsecurity) FROM pg_class WHERE oid IN "
                                    "('audit_log'::regclass, 'control_plane_admin.audit_seals'::regclass)"),
              "t");
}

TEST(AuditSeals, TheAppendThatCompletesAnIntervalSealsIt) {
    TestDatabase db;
    const int interval = std::stoi(db.owner().scalar("SELECT control_plane_private.audit_seal_interval()"));
    auto t = create_tenant(db.owner(), "T");
    auto u = create_user(db.owner(), t, "owner");
    auto changed = create_tenant(db.owner(), "Changed");
    auto changed_user = create_user(db.owner(), changed, "owner");
    append_many(db, t, u, interval - 1);
    append_many(db, changed, changed_user, interval - 1);
    EXPECT_EQ(seals(db, t), "");

    // The seal belongs to the append's transaction.
    Sql app(db.conninfo("qel_app"));
    begin_as(app, t, u);
    ASSERT_TRUE(run(app, "SELECT append_audit('ticket.created','ticket',NULL,'{}')").ok());
    app.exec("ROLLBACK");
    EXPECT_EQ(seals(db, t), "");

    append(db, t, u, 1);
    EXPECT_EQ(seals(db, t), std::to_string(interval));
    EXPECT_EQ(verify(db, t, u), "t");
    append(db, t, u, 2);
    EXPECT_EQ(verify(db, t, u), "t");
    EXPECT_EQ(verify_full(db, t), "true");

    // A stretch changed before its last append is left unsealed, and stays invalid.
    db.owner().exec("SELECT set_config('app.tenant_id','" + changed + "',false)");
    db.owner().exec("UPDATE audit_log SET detail='{}' WHERE chain_sequence=10");
    append(db, changed, changed_user, 1);
    EXPECT_EQ(seals(db, changed), "");
    EXPECT_EQ(verify(db, changed, changed_user), "f");
}

}  // namespace
