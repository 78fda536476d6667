// Two server processes on one database: every lock and idempotency record lives
// in the database, so a key sent to both at once still makes one ticket.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integration/tickets/ticket_env.hpp"

namespace qel::test {
namespace {

TEST(TwoServers, OneKeySentToBothAtOnceMakesOneTicket) {
    TestDatabase db;
    const Operator op = make_operator(db, {"tickets:write", "tickets:read", "audit:read"});
    auto first = ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
    auto second = ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
    ASSERT_NE(first->port(), second->port());

    auto request = [&](ServerProcess& server, const std::string& key, const std::string& body, HttpVersion version) {
        HttpRequest r;
        r.method = "POST";
        r.url = server.base_url() + "/api/v1/tickets";
        r.version = version;
        r.body = body;
        r.headers = {{"content-type", json_type}, {"idempotency-key", key}, {"authorization", "Bearer " + op.token}};
        return r;
    };

    std::set<std::string> tickets;
    for (int round = 0; round < 10; ++round) {
        char key[37];
        std::snprintf(key, sizeof key, "7d3e5c1a-0b2f-4e6d-8a9c-%012d", round);
        const std::string body = R"({"subject":"two servers )" + std::to_string(round) + R"(","body":"same key"})";
        const auto version = round % 2 == 0 ? HttpVersion::http1_1 : HttpVersion::http2_prior_knowledge;
        // Two requests to each server, all four on connections of their own at once.
        std::vector<HttpRequest> requests;
        for (int i = 0; i < 2; ++i) {
            requests.push_back(request(*first, key, body, version));
            requests.push_back(request(*second, key, body, version));
        }
        auto answers = send_all(requests);
        std::multiset<long> statuses;
        std::set<std::string> bodies;
        for (const auto& a : answers) {
            EXPECT_TRUE(a.status == 200 || a.status == 201) << key << ' ' << a.status << ' ' << a.body << a.error;
            statuses.insert(a.status);
            bodies.insert(a.body);
        }
        EXPECT_EQ(statuses.count(201), 1u) << key;
        EXPECT_EQ(statuses.count(200), 3u) << key;
        ASSERT_EQ(bodies.size(), 1u) << key;
        EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM ticket_api_requests WHERE request_key = '" +
                                        std::string(key) + "'"),
                  "1");
        const std::string& answer = *bodies.begin();
        const auto at = answer.find(R"("ticket_id":")");
        ASSERT_NE(at, std::string::npos) << answer;
        tickets.insert(answer.substr(at + 13, 36));
    }
    EXPECT_EQ(tickets.size(), 10u);
    EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM tickets"), "10");
    EXPECT_EQ(db.superuser().scalar("SELECT count(*) FROM audit_log WHERE action = 'ticket.created'"), "10");

    // The audit chain verifies, in the database and through either server.
    EXPECT_TRUE(db.audit_chains_valid());
    for (auto* server : {first.get(), second.get()}) {
        HttpRequest verify;
        verify.url = server->base_url() + "/api/v1/audit/verify";
        verify.headers = {{"authorization", "Bearer " + op.token}};
        auto r = send(verify);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body.rfind(R"({"entries":10,)", 0), 0u) << r.body;
        EXPECT_NE(r.body.find(R"("valid":true)"), std::string::npos) << r.body;
    }
    EXPECT_EQ(first->stop(), 0);
    EXPECT_EQ(second->stop(), 0);
}

}  // namespace
}  // namespace qel::test
