// GET /api/v1/audit/verify and POST /api/v1/audit/checkpoint/verify against the
// real database.
#include "audit/verification.hpp"
#include "integration/audit/harness.hpp"

namespace qel::test {
namespace {

class AuditVerificationTest : public HandlerTest {
protected:
    Operator op = make_operator(db, {"audit:read"});

    void append(const std::string& tenant, int n) {
        as_tenant(tenant, "DO $$ BEGIN FOR i IN 1.." + std::to_string(n) +
                              " LOOP PERFORM append_audit('ticket.created','ticket',gen_random_uuid(),"
                              "jsonb_build_object('i',i)); END LOOP; END $$");
    }
    std::string hash_of(const std::string& tenant, int sequence) {
        return scalar_as_tenant(
            tenant, "SELECT encode(hash,'hex') FROM audit_log WHERE chain_sequence=" + std::to_string(sequence));
    }
    core::Response verify(const std::string& token) {
        return get(endpoint::endpoint<audit::verify_audit, endpoint::Operator{"audit:read"}>, "/api/v1/audit/verify",
                   token);
    }
    core::Response checkpoint(const std::string& body, const std::string& token) {
        return post(endpoint::endpoint<audit::verify_audit_checkpoint, endpoint::Operator{"audit:read"}>,
                    "/api/v1/audit/checkpoint/verify", body, token);
    }
    static std::string checkpoint_body(const std::string& tenant, std::int64_t sequence, const std::string& hash) {
        return R"({"tenant_id":")" + tenant + R"(","sequence":)" + std::to_string(sequence) + R"(,"hash":")" + hash +
               "\"}";
    }
    static std::string snapshot(bool valid, int entries, const std::string& tip_hash, const std::string& tip_sequence) {
        return R"({"entries":)" + std::to_string(entries) + R"(,"external_checkpoint_verified":false,"tip_hash":)" +
               tip_hash + R"(,"tip_sequence":)" + tip_sequence + R"(,"valid":)" + (valid ? "true" : "false") +
               R"(,"verification":"database_snapshot"})";
    }
    static std::string comparison(bool chain_valid, bool matches) {
        return std::string(R"({"chain_valid":)") + (chain_valid ? "true" : "false") + R"(,"checkpoint_matches":)" +
               (matches ? "true" : "false") + R"(,"checkpoint_provenance_verified":false})";
    }
};

TEST_F(AuditVerificationTest, AnEmptyChainIsValidWithoutATip) {
    auto r = verify(op.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, snapshot(true, 0, "null", "null"));
}

TEST_F(AuditVerificationTest, AnIntactChainThenATamperedOne) {
    append(op.tenant, 3);
    const std::string tip = hash_of(op.tenant, 3);
    EXPECT_EQ(verify(op.token).body, snapshot(true, 3, "\"" + tip + "\"", "3"));

    // Rewriting an entry's detail (only the owner can) breaks its hash.
    as_tenant(op.tenant, R"(UPDATE audit_log SET detail='{"i":99}' WHERE chain_sequence=2)");
    auto r = verify(op.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, snapshot(false, 3, "\"" + tip + "\"", "3"));
    EXPECT_EQ(checkpoint(checkpoint_body(op.tenant, 3, tip), op.token).body, comparison(false, true));
}

// Seals change what a verification rechecks, not what it answers: a sealed
// chain answers as before, and a rewrite of its sealed stretch that keeps every
// link and hash consistent, which no link check can see, fails on its seal.
TEST_F(AuditVerificationTest, ASealedChainAnswersTheSameAndHoldsItsSeal) {
    append(op.tenant, 4);
    ASSERT_EQ(db.owner().scalar("SELECT control_plane_admin.seal_audit_chain('" + op.tenant + "')"), "4");
    append(op.tenant, 2);
    const std::string tip = hash_of(op.tenant, 6);
    const std::string sealed = hash_of(op.tenant, 4);
    EXPECT_EQ(verify(op.token).body, snapshot(true, 6, "\"" + tip + "\"", "6"));
    EXPECT_EQ(checkpoint(checkpoint_body(op.tenant, 4, sealed), op.token).body, comparison(true, true));

    as_tenant(op.tenant,
              "DO $$ DECLARE prev bytea; h bytea; r record; BEGIN "
              "UPDATE audit_log SET detail='{\"i\":99}' WHERE chain_sequence=2; "
              "SELECT hash INTO prev FROM audit_log WHERE chain_sequence=1; "
              "FOR r IN SELECT * FROM audit_log WHERE chain_sequence>=2 ORDER BY chain_sequence LOOP "
              "h := control_plane_private.audit_entry_hash(prev, r.id, r.tenant_id, r.chain_sequence, r.at, "
              "r.actor_id, r.action, r.target_kind, r.target_id, r.detail); "
              "UPDATE audit_log SET prev_hash=prev, hash=h WHERE chain_sequence=r.chain_sequence; prev := h; "
              "END LOOP; END $$");
    const std::string rewritten_tip = hash_of(op.tenant, 6);
    ASSERT_NE(rewritten_tip, tip);
    EXPECT_EQ(verify(op.token).body, snapshot(false, 6, "\"" + rewritten_tip + "\"", "6"));
    EXPECT_EQ(checkpoint(checkpoint_body(op.tenant, 4, sealed), op.token).body, comparison(false, false));
}

// The owner's seal and full verification work on the tenant they are given,
// also for a role that row-level security does not hold, such as the cluster's
// superuser without SET ROLE: sealing one tenant while another's chain is longer
// (and sealed by its own append) seals that tenant's own tip, and its chain goes
// on verifying, through the route and in full, for the owner and the superuser.
TEST_F(AuditVerificationTest, TheSuperuserSealsAndVerifiesOnlyTheTenantNamed) {
    Operator longer = make_operator(db, {"audit:read"});
    const int interval = std::stoi(db.superuser().scalar("SELECT control_plane_private.audit_seal_interval()"));
    append(longer.tenant, interval + 4);
    append(op.tenant, 10);
    const std::string tip = hash_of(op.tenant, 10);
    const std::string longer_tip = hash_of(longer.tenant, interval + 4);
    auto seals_of = [&](const std::string& tenant) {
        return db.superuser().scalar(
            "SELECT coalesce(string_agg(chain_sequence || ':' || encode(hash,'hex'), ',' ORDER BY chain_sequence), "
            "'') FROM control_plane_admin.audit_seals WHERE tenant_id='" +
            tenant + "'");
    };
    const std::string longer_seals = seals_of(longer.tenant);
    ASSERT_EQ(longer_seals, std::to_string(interval) + ":" + hash_of(longer.tenant, interval));

    EXPECT_EQ(db.superuser().scalar("SELECT control_plane_admin.seal_audit_chain('" + op.tenant + "')"), "10");
    EXPECT_EQ(seals_of(op.tenant), "10:" + tip);
    EXPECT_EQ(seals_of(longer.tenant), longer_seals);
    // Sealing again finds nothing new; the longer chain seals its own tip.
    EXPECT_EQ(db.superuser().scalar("SELECT control_plane_admin.seal_audit_chain('" + op.tenant + "')"), "10");
    EXPECT_EQ(db.superuser().scalar("SELECT control_plane_admin.seal_audit_chain('" + longer.tenant + "')"),
              std::to_string(interval + 4));

    EXPECT_EQ(verify(op.token).body, snapshot(true, 10, "\"" + tip + "\"", "10"));
    EXPECT_EQ(verify(longer.token).body,
              snapshot(true, interval + 4, "\"" + longer_tip + "\"", std::to_string(interval + 4)));
    const std::string full = "SELECT control_plane_admin.verify_audit_chain_full('" + op.tenant +
                             "') = jsonb_build_object('tenant_id','" + op.tenant +
                             "'::uuid,'valid',true,'verification','full','entries',10,'tip_sequence',10,"
                             "'first_broken_sequence',NULL,'seals',1,'sealed_sequence',10,'first_broken_seal',NULL)";
    const std::string longer_full =
        "SELECT control_plane_admin.verify_audit_chain_full('" + longer.tenant + "')->>'valid'";
    // The route's function, bound to the tenant as the server binds it.
    const std::string bound = "SELECT set_config('app.tenant_id','" + op.tenant + "',false)";
    for (Sql* who : {&db.owner(), &db.superuser()}) {
        EXPECT_EQ(who->scalar(full), "t");
        EXPECT_EQ(who->scalar(longer_full), "true");
        who->exec(bound);
        EXPECT_EQ(who->scalar("SELECT verify_audit_chain()"), "t");
        who->exec("RESET app.tenant_id");
    }
}

TEST_F(AuditVerificationTest, CheckpointsMatchOnlyTheCallersOwnEntry) {
    Operator other = make_operator(db, {"audit:read"});
    append(op.tenant, 3);
    append(other.tenant, 3);
    const std::string tip = hash_of(op.tenant, 3);
    const std::string second = hash_of(op.tenant, 2);
    const std::string others_tip = hash_of(other.tenant, 3);
    ASSERT_NE(tip, others_tip);

    struct Case {
        std::string what;
        std::string body;
        bool matches;
    };
    const Case cases[] = {
        {"the tip", checkpoint_body(op.tenant, 3, tip), true},
        {"an older entry", checkpoint_body(op.tenant, 2, second), true},
        {"array form", "[\"" + op.tenant + "\",3,\"" + tip + "\"]", true},
        {"another hash", checkpoint_body(op.tenant, 3, second), false},
        {"beyond the tip", checkpoint_body(op.tenant, 4, tip), false},
        {"far beyond the tip", checkpoint_body(op.tenant, 9'007'199'254'740'992, tip), false},
        {"another tenant's id", checkpoint_body(other.tenant, 3, tip), false},
        {"another tenant's own checkpoint", checkpoint_body(other.tenant, 3, others_tip), false},
    };
    for (const auto& c : cases) {
        auto r = checkpoint(c.body, op.token);
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(r.body, comparison(true, c.matches)) << c.what;
    }
    // The other tenant's checkpoint matches for that tenant.
    EXPECT_EQ(checkpoint(checkpoint_body(other.tenant, 3, others_tip), other.token).body, comparison(true, true));
}

TEST_F(AuditVerificationTest, BothRoutesNeedTheScope) {
    Operator no_scope = make_operator(db, {"tickets:read", "assets:read"}, op.tenant);
    const std::string body = checkpoint_body(op.tenant, 1, std::string(64, '0'));
    struct Case {
        std::string token;
        std::uint16_t status;
        std::string body;
    };
    const Case cases[] = {
        {"", 401, R"({"error":"unauthorized"})"},
        {random_token(), 401, R"({"error":"unauthorized"})"},
        {no_scope.token, 403, R"({"error":"forbidden"})"},
    };
    for (const auto& c : cases) {
        auto v = verify(c.token);
        EXPECT_EQ(v.status, c.status);
        EXPECT_EQ(v.body, c.body);
        auto k = checkpoint(body, c.token);
        EXPECT_EQ(k.status, c.status);
        EXPECT_EQ(k.body, c.body);
    }
}

}  // namespace
}  // namespace qel::test
