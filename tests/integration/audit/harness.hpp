// In-process calls of the audit and console-state handlers against a fresh
// database, with the helpers their tests share.
#pragma once
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "core/app_state.hpp"
#include "core/http.hpp"
#include "pg/pool.hpp"
#include "support/fixtures.hpp"
#include "support/runtime.hpp"
#include "support/test_db.hpp"

namespace qel::test {

using Handler = Task<core::Response> (*)(core::AppState, core::Request&);

// A request body handed over whole.
struct FixedBody final : core::BodySource {
    std::string data;
    Task<core::BodyRead> read_all(std::size_t) override {
        co_return core::BodyRead{core::BodyRead::Outcome::complete, data, {}};
    }
};

class HandlerTest : public ::testing::Test {
protected:
    TestDatabase db;
    Runtime rt;
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};

    core::Response get(Handler handler, std::string target, const std::string& token) {
        core::Request r;
        r.method = "GET";
        r.target = std::move(target);
        if (!token.empty()) r.headers.push_back({"authorization", "Bearer " + token});
        return rt.run(handler(state, r));
    }

    core::Response post(Handler handler, std::string target, std::string body, const std::string& token) {
        FixedBody source;
        source.data = std::move(body);
        core::Request r;
        r.method = "POST";
        r.target = std::move(target);
        r.headers.push_back({"content-type", "application/json"});
        if (!token.empty()) r.headers.push_back({"authorization", "Bearer " + token});
        r.body = &source;
        return rt.run(handler(state, r));
    }

    // Statements run by the owner role with the tenant bound, as one transaction.
    void as_tenant(const std::string& tenant, const std::string& sql) {
        db.owner().exec("BEGIN; SELECT set_config('app.tenant_id','" + tenant + "',true); " + sql + "; COMMIT;");
    }
    std::string scalar_as_tenant(const std::string& tenant, const std::string& sql) {
        db.owner().exec("BEGIN; SELECT set_config('app.tenant_id','" + tenant + "',true)");
        std::string v = db.owner().scalar(sql);
        db.owner().exec("COMMIT");
        return v;
    }
};

inline boost::json::value parse(const std::string& text) { return boost::json::parse(text); }

inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace qel::test
