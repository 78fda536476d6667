// A tenant with devices in a verb group, its jobs seeded as the owner, and the
// real server on the database (with or without a pinned job key).
#pragma once
#include <sodium.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {

inline const std::string json_type = "application/json";

// An Ed25519 key pair for jobs: the public half is what the server pins.
struct JobKeyPair {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
    JobKeyPair() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    std::string public_hex() const { return core::hex_lower(public_key); }
};

class JobsDatabase : public ::testing::Test {
protected:
    // The owner runs `sql` with the tenant bound (tenant tables force their
    // policies on the owner too) and answers its first value.
    std::string as_tenant(const std::string& tenant, const std::string& sql) {
        auto& owner = db.owner();
        owner.exec("BEGIN; SELECT set_config('app.tenant_id','" + tenant + "',true)");
        std::string value = owner.scalar(sql);
        owner.exec("COMMIT");
        return value;
    }

    // A group of the tenant allowing these verbs, e.g. "'{inventory.collect}'".
    std::string make_group(const std::string& tenant, const std::string& verbs_array) {
        return db.owner().scalar("SELECT control_plane_admin.create_asset_group('" + tenant + "'," + verbs_array + ")");
    }

    // An asset of the tenant in the group, with this status.
    std::string make_asset(const std::string& tenant, const std::string& group, const std::string& status) {
        std::string id = db.owner().scalar("SELECT control_plane_admin.create_asset('" + tenant + "','pc','windows','" +
                                           group + "')");
        as_tenant(tenant, "UPDATE assets SET status='" + status + "' WHERE id='" + id + "' RETURNING id");
        return id;
    }

    // A job row as delivery would find it (its signature is not looked at here).
    std::string make_job(const std::string& tenant, const std::string& asset, const std::string& user,
                         const std::string& status) {
        return as_tenant(tenant,
                         "INSERT INTO jobs(id,tenant_id,asset_id,verb,payload,signature,not_after,requested_by,"
                         "approved_by,status) VALUES(gen_random_uuid(),'" +
                             tenant + "','" + asset +
                             "','inventory.collect','{}',decode(repeat('ab',64),'hex'),"
                             "now()+interval '1 hour','" +
                             user + "','" + user + "','" + status + "') RETURNING id");
    }

    std::string su(const std::string& sql) { return db.superuser().scalar(sql); }
    std::string count(const std::string& table) { return su("SELECT count(*) FROM " + table); }
    std::string audit_count(const std::string& action) {
        return su("SELECT count(*) FROM audit_log WHERE action='" + action + "'");
    }

    TestDatabase db;
};

class ServedJobs : public JobsDatabase {
protected:
    void start(std::optional<std::string> job_key) {
        Environment env = {{"QEL_DATABASE_URL", db.url()}};
        if (job_key) env.push_back({"QEL_JOB_PUBLIC_KEY", *job_key});
        server = ServerProcess::start(env);
    }

    HttpResponse request(const std::string& method, const std::string& path, const std::string& token,
                         const std::optional<std::string>& body = std::nullopt,
                         const std::vector<std::string>& keys = {}, HttpVersion version = HttpVersion::http1_1) {
        HttpRequest r;
        r.method = method;
        r.url = server->base_url() + path;
        r.version = version;
        r.body = body;
        if (body) r.headers.push_back({"content-type", json_type});
        for (const auto& k : keys) r.headers.push_back({"idempotency-key", k});
        if (!token.empty()) r.headers.push_back({"authorization", "Bearer " + token});
        return send(r);
    }

    std::unique_ptr<ServerProcess> server;
};

}  // namespace qel::test
