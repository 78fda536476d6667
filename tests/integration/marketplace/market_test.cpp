// The marketplace's company-session routes: commands, record reads and the
// directory search. What is refused before the key and the session, replays by
// key, revisions, rights and transitions against the real database functions,
// the error table through a replaced function, and searches over seeded
// profiles (in process, and through the server binary over HTTP/1.1 and
// HTTP/2). Companies, principals, memberships and sessions are made by the
// owner's administrative functions.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/write.hpp"
#include "marketplace/market.hpp"
#include "pg/pool.hpp"
#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/test_db.hpp"
#include "support/text_body.hpp"

namespace qel::marketplace {
namespace {

namespace json = boost::json;
using Handler = Task<core::Response> (*)(core::AppState, core::Request&);

// The three rows' handlers, as the route table has them.
const Handler submit_route = endpoint::endpoint<submit_marketplace_command, endpoint::Company{}, endpoint::BodyFirst>;
const Handler read_route = endpoint::endpoint<read_marketplace_record, endpoint::Company{}>;
const Handler search_route = endpoint::endpoint<search_marketplace_directory, endpoint::Company{}>;

const std::string forbidden = R"({"error":"forbidden"})";
const std::string conflict = R"({"error":"idempotency_conflict"})";
const std::string invalid = R"({"error":"invalid_request"})";
const std::string unauthorized = R"({"error":"unauthorized"})";
const std::string unavailable = R"({"error":"service_unavailable"})";

using test::TextBody;

enum class Route { command, read, search };

struct Call {
    Route route = Route::command;
    std::string token;                  // empty: no authorization header
    std::vector<std::string> keys;      // idempotency-key headers
    std::optional<std::string> body;    // command and search
    std::vector<std::string> params{};  // read: kind, id
};

struct Answer {
    std::uint16_t status = 0;
    std::string body;
    std::string content_type;
};

Answer invoke(test::Runtime& rt, const core::AppState& state, const Call& call) {
    TextBody body;
    core::Request request;
    request.method = call.route == Route::read ? "GET" : "POST";
    for (const auto& p : call.params) request.params.push_back(p);
    if (!call.token.empty()) request.headers.push_back({"authorization", "Bearer " + call.token});
    for (const auto& k : call.keys) request.headers.push_back({"idempotency-key", k});
    if (call.body) {
        body.text = *call.body;
        request.headers.push_back({"content-type", "application/json"});
        request.body = &body;
    }
    const Handler handler = call.route == Route::command ? submit_route
                            : call.route == Route::read  ? read_route
                                                         : search_route;
    auto response = rt.run(handler(state, request));
    return {response.status, response.body, std::string(response.header("content-type").value_or(""))};
}

const std::string P = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string K = "5f0e6a4c-1b2d-4c3e-8f9a-0b1c2d3e4f50";

std::string details_json(const std::string& name, const std::string& extra = "") {
    return R"({"display_name":")" + name +
           R"(","services":["cloud"],"self_reported_skills":[],"available_until":253402300799,"capacity":5,)"
           R"("remote_countries":["DE"],"onsite":null,"directory_consent":true)" +
           extra + "}";
}

std::string profile_put(const std::string& id, int revision, const std::string& name = "Provider",
                        const std::string& company = "null") {
    return R"({"action":"profile_put","id":")" + id + R"(","company_id":)" + company + R"(,"expected_revision":)" +
           std::to_string(revision) + R"(,"details":)" + details_json(name) + "}";
}

// A profile with full details: an on-site area or none, remote countries, consent.
std::string profile_put_full(const std::string& id, const std::string& onsite, const std::string& remote,
                             bool consent) {
    return R"({"action":"profile_put","id":")" + id +
           R"(","expected_revision":0,"details":{"display_name":"Provider )" + id.substr(0, 4) +
           R"(","services":["cloud"],"self_reported_skills":["windows"],"available_until":253402300799,)"
           R"("capacity":3,"remote_countries":)" +
           remote + R"(,"onsite":)" + onsite + R"(,"directory_consent":)" + (consent ? "true" : "false") + "}}";
}

std::string simple(const std::string& action, const std::string& id, const std::string& extra = "") {
    return R"({"action":")" + action + R"(","id":")" + id + "\"" + extra + "}";
}

std::string project_put(const std::string& id, int revision, const std::string& title = "Backups") {
    return R"({"action":"project_put","id":")" + id + R"(","expected_revision":)" + std::to_string(revision) +
           R"(,"details":{"title":")" + title + R"(","summary":"Nightly backups","service":"cloud","mode":"remote"}})";
}

std::string bid(const std::string& project, const std::string& profile, const std::string& bid_id) {
    return R"({"action":"bid","id":")" + project + R"(","profile_id":")" + profile + R"(","bid_id":")" + bid_id +
           R"(","details":{"amount_minor":6000,"currency":"usd","scope":"Set up backups",)"
           R"("milestones":[{"title":"Plan","amount_minor":2000},{"title":"Run","amount_minor":4000}]}})";
}

TEST(MarketplaceWithoutDatabase, ChecksComeBeforeTheKeyAndTheSession) {
    test::Runtime rt;
    // Nothing listens there: any database work would answer 503.
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), "postgresql://qel_app@127.0.0.1:1/none")};
    const std::string session = test::random_token();
    const std::string good = profile_put(P, 0);
    const std::string bad = profile_put(P, 0, "   ");
    struct Case {
        std::string name;
        Call call;
        std::uint16_t status;  // 0: passes every check (401 without a session, 503 with one)
        std::string text;
    };
    const std::string upper = "5F0E6A4C-1B2D-4C3E-8F9A-0B1C2D3E4F50";
    const Case cases[] = {
        {"good command", {Route::command, "", {K}, good}, 0, ""},
        {"failing command without key", {Route::command, "", {}, bad}, 400, invalid},
        {"failing command with two keys", {Route::command, "", {K, K}, bad}, 400, invalid},
        {"malformed JSON without key", {Route::command, "", {}, "{"}, 400, ""},
        {"wrong shape without key", {Route::command, "", {}, R"({"action":"Profile_put","id":")" + P + "\"}"}, 422, ""},
        {"no key", {Route::command, "", {}, good}, 400, invalid},
        {"two equal keys", {Route::command, "", {K, K}, good}, 400, invalid},
        {"key of 32 digits in braces",
         {Route::command, "", {"{5f0e6a4c1b2d4c3e8f9a0b1c2d3e4f50}"}, good},
         400,
         invalid},
        {"key with a space", {Route::command, "", {" " + K}, good}, 400, invalid},
        {"key with a DEL byte", {Route::command, "", {K + "\x7f"}, good}, 400, invalid},
        {"key not a UUID", {Route::command, "", {"not-a-key"}, good}, 400, invalid},
        {"key in capitals", {Route::command, "", {upper}, good}, 0, ""},
        {"key in braces", {Route::command, "", {"{" + K + "}"}, good}, 0, ""},
        {"key as URN", {Route::command, "", {"urn:uuid:" + K}, good}, 0, ""},
        {"key of 32 digits", {Route::command, "", {"5f0e6a4c1b2d4c3e8f9a0b1c2d3e4f50"}, good}, 0, ""},
        {"read", {Route::read, "", {}, std::nullopt, {"profiles", P}}, 0, ""},
        {"read of any kind", {Route::read, "", {}, std::nullopt, {"bids", P}}, 0, ""},
        {"read of a bad id", {Route::read, "", {}, std::nullopt, {"profiles", "nope"}}, 400, ""},
        {"search",
         {Route::search,
          "",
          {},
          R"({"stage":"nearby","mode":"onsite","service":"cloud","country":"DE",)"
          R"("latitude":90,"longitude":-180})"},
         0,
         ""},
        {"remote search with coordinates",
         {Route::search,
          "",
          {},
          R"({"stage":"global","mode":"remote",)"
          R"("service":"cloud","country":"DE","latitude":1,"longitude":2})"},
         0,
         ""},
        {"search, one coordinate on site",
         {Route::search,
          "",
          {},
          R"({"stage":"nearby","mode":"onsite",)"
          R"("service":"cloud","country":"DE","latitude":1})"},
         400,
         invalid},
        {"search, latitude 90.5",
         {Route::search,
          "",
          {},
          R"({"stage":"nearby","mode":"remote","service":"cloud",)"
          R"("country":"DE","latitude":90.5})"},
         400,
         invalid},
        {"search, longitude 180.5",
         {Route::search,
          "",
          {},
          R"({"stage":"nearby","mode":"remote","service":"cloud",)"
          R"("country":"DE","longitude":180.5})"},
         400,
         invalid},
        {"search, lower-case country",
         {Route::search,
          "",
          {},
          R"({"stage":"global","mode":"remote",)"
          R"("service":"cloud","country":"de"})"},
         400,
         invalid},
        {"search, upper-case service",
         {Route::search,
          "",
          {},
          R"({"stage":"global","mode":"remote",)"
          R"("service":"Cloud","country":"DE"})"},
         400,
         invalid},
        {"search, 81-byte service",
         {Route::search,
          "",
          {},
          R"({"stage":"global","mode":"remote","service":")" + std::string(81, 'a') + R"(","country":"DE"})"},
         400,
         invalid},
        {"search, 80-byte service",
         {Route::search,
          "",
          {},
          R"({"stage":"global","mode":"remote","service":")" + std::string(80, 'a') + R"(","country":"DE"})"},
         0,
         ""},
        {"search, unknown stage",
         {Route::search,
          "",
          {},
          R"({"stage":"local","mode":"remote",)"
          R"("service":"cloud","country":"DE"})"},
         422,
         ""},
        {"search, unknown member",
         {Route::search,
          "",
          {},
          R"({"stage":"global","mode":"remote","service":"cloud",)"
          R"("country":"DE","radius":5})"},
         422,
         ""},
    };
    for (const auto& c : cases) {
        for (bool with_session : {false, true}) {
            Call call = c.call;
            call.token = with_session ? session : "";
            auto a = invoke(rt, state, call);
            const std::uint16_t expected = c.status != 0 ? c.status : (with_session ? 503 : 401);
            EXPECT_EQ(a.status, expected) << c.name << (with_session ? " (session)" : "");
            if (!c.text.empty()) {
                EXPECT_EQ(a.body, c.text) << c.name;
            }
            if (c.status == 0 && !with_session) {
                EXPECT_EQ(a.body, unauthorized) << c.name;
            }
            if (c.status == 422 || (c.status == 400 && c.text.empty())) {
                EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.name;
            }
        }
    }
}

struct Member {
    std::string principal;
    std::string token;
};

class MarketplaceTest : public ::testing::Test {
protected:
    test::TestDatabase db;
    test::Runtime rt{3};
    core::AppState state{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    int keys = 0;

    std::string company(const std::string& name) {
        return db.owner().scalar("SELECT control_plane_admin.create_tenant('" + name + "')");
    }
    std::string principal() { return db.owner().scalar("SELECT control_plane_admin.create_principal('Pat')"); }
    void join(const std::string& principal, const std::string& company, const std::string& role,
              const std::string& status = "active") {
        db.owner().exec("SELECT control_plane_admin.set_company_membership('" + company + "', '" + principal + "', '" +
                        role + "', '" + status + "')");
    }
    Member session(const std::string& principal) {
        Member m{principal, test::random_token()};
        db.owner().exec("SELECT control_plane_admin.issue_company_session('" + principal + "', sha256(convert_to('" +
                        m.token + "', 'UTF8')))");
        return m;
    }
    // A new principal with one membership and a live session.
    Member member(const std::string& of, const std::string& role) {
        const std::string p = principal();
        join(p, of, role);
        return session(p);
    }
    std::string new_id() { return db.owner().scalar("SELECT gen_random_uuid()"); }
    std::string new_key() {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", ++keys);
        return buffer;
    }

    Answer command(const Member& who, const std::string& body, const std::string& key) {
        return invoke(rt, state, {Route::command, who.token, {key}, body});
    }
    Answer command(const Member& who, const std::string& body) { return command(who, body, new_key()); }
    Answer read(const Member& who, const std::string& kind, const std::string& id) {
        return invoke(rt, state, {Route::read, who.token, {}, std::nullopt, {kind, id}});
    }
    Answer search(const Member& who, const std::string& body) {
        return invoke(rt, state, {Route::search, who.token, {}, body});
    }

    // Replaces a market function by a double with the same arguments.
    void replace(const std::string& name, const std::string& args, const std::string& returns,
                 const std::string& body) {
        db.owner().exec("DROP FUNCTION control_plane_private." + name + "(" + args + ");" +
                        "CREATE FUNCTION control_plane_private." + name + "(" + args + ") RETURNS " + returns +
                        " LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$ BEGIN " +
                        body + " END $f$;" + "GRANT EXECUTE ON FUNCTION control_plane_private." + name + "(" + args +
                        ") TO qel_app;");
    }
};

std::string member_of(const std::string& answer, const std::string& name) {
    auto v = json::parse(answer);
    return core::json::to_json(v.as_object().at(name));
}

TEST_F(MarketplaceTest, ReplaysAnswerTheSameBytesAcrossKeyFormsAndBodyForms) {
    const std::string provider = company("Provider Ltd");
    const Member admin = member(provider, "company_admin");
    const Member other = member(provider, "dispatcher");
    const std::string object_form = profile_put(P, 0);
    const std::string array_form =
        R"(["profile_put",")" + P + R"(",null,0,["Provider",["cloud"],[],253402300799,5,["DE"],null,true]])";
    const std::string reordered = R"({"details":)" + details_json("Provider") +
                                  R"(,"expected_revision":0,"id":"67E55044-10B1-426F-9247-BB680E5FE0C8",)"
                                  R"("action":"profile_put"})";

    auto first = command(admin, object_form, K);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.content_type, "application/json");
    EXPECT_EQ(first.body, R"({"company_id":")" + provider + R"(","details":)" +
                              core::json::to_json(json::parse(details_json("Provider"))) + R"(,"id":")" + P +
                              R"(","kind":"profile","revision":1,"state":"draft"})");
    const std::string forms[] = {K, "5F0E6A4C-1B2D-4C3E-8F9A-0B1C2D3E4F50", "{" + K + "}", "urn:uuid:" + K,
                                 "5f0e6a4c1b2d4c3e8f9a0b1c2d3e4f50"};
    for (const auto& key : forms) {
        for (const auto* body : {&object_form, &array_form, &reordered}) {
            auto again = command(admin, *body, key);
            EXPECT_EQ(again.status, 200) << key << " " << *body;
            EXPECT_EQ(again.body, first.body) << key << " " << *body;
        }
    }
    // Another command under the key is refused; the record is untouched.
    auto changed = command(admin, profile_put(P, 0, "Renamed"), K);
    EXPECT_EQ(changed.status, 409);
    EXPECT_EQ(changed.body, conflict);
    EXPECT_EQ(read(admin, "profiles", P).body, first.body);
    // Another principal's key is its own: the same command is run for it (the
    // id is taken), and another command succeeds.
    auto same = command(other, object_form, K);
    EXPECT_EQ(same.status, 409);
    const std::string Q = new_id();
    auto own = command(other, profile_put(Q, 0, "Second"), K);
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(member_of(own.body, "id"), "\"" + Q + "\"");
    EXPECT_EQ(command(other, profile_put(Q, 0, "Second"), K).body, own.body);
    EXPECT_EQ(db.owner().scalar("SELECT count(*) FROM control_plane_private.market_command_requests"), "2");
}

TEST_F(MarketplaceTest, RevisionsRightsAndTransitions) {
    const std::string provider = company("Provider Ltd");
    const std::string provider2 = company("Second Provider");
    const std::string customer = company("Customer Ltd");
    const std::string stranger_company = company("Stranger");
    const Member pa = member(provider, "company_admin");
    const Member pd = member(provider, "dispatcher");
    const Member pt = member(provider, "technician");
    const Member qa = member(provider2, "company_admin");
    const Member ca = member(customer, "company_admin");
    const Member cc = member(customer, "customer");
    const Member xa = member(stranger_company, "company_admin");
    const Member suspended = [&] {
        const std::string p = principal();
        join(p, provider, "company_admin", "suspended");
        return session(p);
    }();
    const std::string both_principal = principal();
    join(both_principal, provider, "company_admin");
    join(both_principal, customer, "dispatcher");
    const Member both = session(both_principal);

    const std::string p1 = new_id(), p2 = new_id(), j = new_id(), b1 = new_id(), b2 = new_id(), b3 = new_id();
    const std::string q = "\"" + provider + "\"";
    struct Step {
        std::string what;
        const Member* who;
        std::string body;
        std::uint16_t status;
        std::string state;  // the answer's "state", when 200
    };
    const std::vector<Step> steps = {
        {"create a profile", &pa, profile_put(p1, 0), 200, "draft"},
        {"create it again", &pa, profile_put(p1, 0), 409, ""},
        {"update at revision 1", &pd, profile_put(p1, 1, "Renamed"), 200, "draft"},
        {"update at a stale revision", &pa, profile_put(p1, 1), 409, ""},
        {"update at a future revision", &pa, profile_put(p1, 7), 409, ""},
        {"a technician updates", &pt, profile_put(p1, 2), 403, ""},
        {"a suspended admin updates", &suspended, profile_put(p1, 2), 403, ""},
        {"another company updates", &xa, profile_put(p1, 2), 403, ""},
        {"another company names the owner", &xa, profile_put(new_id(), 0, "X", q), 403, ""},
        {"move to another company", &both, profile_put(p1, 2, "X", "\"" + customer + "\""), 403, ""},
        {"several companies, none named", &both, profile_put(new_id(), 0), 400, ""},
        {"several companies, one named", &both, profile_put(new_id(), 0, "Both", q), 200, "draft"},
        {"no right anywhere", &pt, profile_put(new_id(), 0), 403, ""},
        {"submit", &pa, simple("profile_submit", p1), 200, "submitted"},
        {"submit twice", &pa, simple("profile_submit", p1), 400, ""},
        {"submit unknown", &pa, simple("profile_submit", new_id()), 403, ""},
        {"second provider's profile", &qa, profile_put(p2, 0), 200, "draft"},
        {"its submit", &qa, simple("profile_submit", p2), 200, "submitted"},
        {"a customer-role member creates a project", &cc, project_put(new_id(), 0), 403, ""},
        {"create a project", &ca, project_put(j, 0), 200, "open"},
        {"update the project", &ca, project_put(j, 1, "Backups v2"), 200, "open"},
        {"a provider updates the project", &pa, project_put(j, 2), 403, ""},
        {"bid before an invitation", &pa, bid(j, p1, b1), 403, ""},
        {"the provider invites itself", &pa, simple("invite", j, R"(,"profile_id":")" + p1 + "\""), 403, ""},
        {"invite", &ca, simple("invite", j, R"(,"profile_id":")" + p1 + "\""), 200, "open"},
        {"invite twice", &ca, simple("invite", j, R"(,"profile_id":")" + p1 + "\""), 409, ""},
        {"invite the second provider", &ca, simple("invite", j, R"(,"profile_id":")" + p2 + "\""), 200, "open"},
        {"bid for another company's profile", &xa, bid(j, p1, b1), 403, ""},
        {"bid", &pd, bid(j, p1, b1), 200, "open"},
        {"a second live bid", &pa, bid(j, p1, b3), 409, ""},
        {"a taken bid id", &qa, bid(j, p2, b1), 409, ""},
        {"the second provider bids", &qa, bid(j, p2, b2), 200, "open"},
        {"withdraw another's bid", &qa, simple("withdraw_bid", j, R"(,"bid_id":")" + b1 + "\""), 403, ""},
        {"a bidder awards", &pa, simple("award", j, R"(,"bid_id":")" + b1 + "\""), 403, ""},
        {"a stranger disputes early", &xa, simple("dispute", j, R"(,"reason":"Late")"), 403, ""},
        {"dispute before an award", &ca, simple("dispute", j, R"(,"reason":"Late")"), 400, ""},
        {"award", &ca, simple("award", j, R"(,"bid_id":")" + b1 + "\""), 200, "awarded"},
        {"award again", &ca, simple("award", j, R"(,"bid_id":")" + b2 + "\""), 400, ""},
        {"withdraw a declined bid", &qa, simple("withdraw_bid", j, R"(,"bid_id":")" + b2 + "\""), 400, ""},
        {"the losing bidder disputes", &qa, simple("dispute", j, R"(,"reason":"Unfair")"), 403, ""},
        {"the winning bidder disputes", &pa, simple("dispute", j, R"(,"reason":"Unpaid")"), 200, "disputed"},
        {"cancel a disputed project", &ca, simple("cancel", j, R"(,"reason":"Stop")"), 400, ""},
        {"appeal a submitted profile", &pa, simple("appeal", p1, R"(,"reason":"Why")"), 400, ""},
        {"another company offboards", &xa, simple("profile_offboard", p1), 403, ""},
        {"offboard", &pa, simple("profile_offboard", p1), 200, "offboarded"},
        {"update an offboarded profile", &pa, profile_put(p1, 4), 400, ""},
        {"another company appeals", &qa, simple("appeal", p1, R"(,"reason":"Why")"), 403, ""},
        {"appeal", &pd, simple("appeal", p1, R"(,"reason":"Please review")"), 200, "appealed"},
    };
    for (const auto& s : steps) {
        auto a = command(*s.who, s.body);
        EXPECT_EQ(a.status, s.status) << s.what << ": " << a.body;
        if (s.status == 200 && a.status == 200) {
            EXPECT_EQ(member_of(a.body, "state"), "\"" + s.state + "\"") << s.what;
        }
        if (s.status == 403) {
            EXPECT_EQ(a.body, forbidden) << s.what;
        }
        if (s.status == 409) {
            EXPECT_EQ(a.body, conflict) << s.what;
        }
        if (s.status == 400) {
            EXPECT_EQ(a.body, invalid) << s.what;
        }
    }
    EXPECT_EQ(member_of(read(pa, "profiles", p1).body, "revision"), "5");

    // The project's company sees every bid; each bidder only its own.
    auto bids_seen = [&](const Member& who) {
        auto a = read(who, "projects", j);
        std::vector<std::string> ids;
        if (a.status != 200) return std::vector<std::string>{std::to_string(a.status)};
        const json::value project = json::parse(a.body);
        for (const auto& b : project.at("bids").as_array()) ids.emplace_back(b.at("id").as_string());
        return ids;
    };
    std::vector<std::string> all{b1, b2};
    EXPECT_EQ(bids_seen(ca), all);
    EXPECT_EQ(bids_seen(pa), std::vector<std::string>{b1});
    EXPECT_EQ(bids_seen(qa), std::vector<std::string>{b2});
    EXPECT_EQ(bids_seen(xa), std::vector<std::string>{"403"});
    EXPECT_EQ(bids_seen(cc), std::vector<std::string>{"403"});
    EXPECT_EQ(read(ca, "projects", new_id()).body, forbidden);
    EXPECT_EQ(read(ca, "bids", b1).body, invalid);
    // A listed profile is visible to any member; an offboarded one only to its company.
    EXPECT_EQ(read(xa, "profiles", p2).status, 200);
    EXPECT_EQ(read(xa, "profiles", p1).body, forbidden);
    EXPECT_EQ(read(pt, "profiles", p1).body, forbidden);
    EXPECT_EQ(read(pd, "profiles", p1).status, 200);
}

// A submitted profile whose provider withholds directory consent is, to every
// other company, what an unknown id is, for reading and for invitations; its
// own company reads and manages it, and a company that invited it while it was
// listed keeps reading it.
TEST_F(MarketplaceTest, AProfileWithoutConsentAnswersOthersAsAnUnknownId) {
    const std::string provider = company("Provider Ltd");
    const std::string customer = company("Customer Ltd");
    const std::string earlier = company("Earlier Customer");
    const Member pa = member(provider, "company_admin");
    const Member pt = member(provider, "technician");
    const Member ca = member(customer, "company_admin");
    const Member cc = member(customer, "customer");
    const Member ea = member(earlier, "company_admin");
    const std::string hidden = new_id(), listed = new_id(), unknown = new_id();
    const std::string onsite = R"({"country":"DE","latitude":52.5,"longitude":13.4,"radius_km":30.0})";
    ASSERT_EQ(command(pa, profile_put_full(hidden, onsite, R"(["DE"])", true)).status, 200);
    ASSERT_EQ(command(pa, simple("profile_submit", hidden)).status, 200);
    ASSERT_EQ(command(pa, profile_put_full(listed, "null", R"(["DE"])", true)).status, 200);
    ASSERT_EQ(command(pa, simple("profile_submit", listed)).status, 200);
    // Invited while listed; then the provider withdraws its consent.
    const std::string earlier_project = new_id();
    ASSERT_EQ(command(ea, project_put(earlier_project, 0)).status, 200);
    ASSERT_EQ(command(ea, simple("invite", earlier_project, R"(,"profile_id":")" + hidden + "\"")).status, 200);
    const std::string withdrawn = R"({"action":"profile_put","id":")" + hidden +
                                  R"(","company_id":null,"expected_revision":2,"details":{"display_name":"Quiet",)"
                                  R"("services":["cloud"],"self_reported_skills":[],"available_until":253402300799,)"
                                  R"("capacity":3,"remote_countries":["DE"],"onsite":)" +
                                  onsite + R"(,"directory_consent":false}})";
    auto put = command(pa, withdrawn);
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_EQ(member_of(put.body, "state"), "\"submitted\"");

    // Reads: the provider's own members, any member for a listed profile, the
    // earlier inviter; everyone else gets exactly the unknown id's answer.
    const auto unknown_read = read(ca, "profiles", unknown);
    ASSERT_EQ(unknown_read.status, 403);
    EXPECT_EQ(read(pa, "profiles", hidden).status, 200);
    EXPECT_EQ(read(ea, "profiles", hidden).status, 200);
    for (const Member* other : {&ca, &cc, &pt}) {
        auto a = read(*other, "profiles", hidden);
        EXPECT_EQ(a.status, unknown_read.status);
        EXPECT_EQ(a.body, unknown_read.body);
        EXPECT_EQ(a.body.find("latitude"), std::string::npos);
        EXPECT_EQ(read(*other, "profiles", listed).status, 200);
    }
    // Invitations: the same answer as for an unknown profile, and nothing stored.
    const std::string project = new_id();
    ASSERT_EQ(command(ca, project_put(project, 0)).status, 200);
    const auto invite_unknown = command(ca, simple("invite", project, R"(,"profile_id":")" + unknown + "\""));
    const auto invite_hidden = command(ca, simple("invite", project, R"(,"profile_id":")" + hidden + "\""));
    EXPECT_EQ(invite_unknown.status, 403);
    EXPECT_EQ(invite_hidden.status, invite_unknown.status);
    EXPECT_EQ(invite_hidden.body, invite_unknown.body);
    EXPECT_EQ(command(ca, simple("invite", project, R"(,"profile_id":")" + listed + "\"")).status, 200);
    EXPECT_EQ(db.owner().scalar("SELECT count(*) FROM control_plane_private.market_invitations "
                                "WHERE profile_id = '" +
                                hidden + "'"),
              "1");
    // The provider still manages it, and listing it again shows it to everyone.
    EXPECT_EQ(command(pa, profile_put(hidden, 3, "Listed again")).status, 200);
    EXPECT_EQ(read(cc, "profiles", hidden).status, 200);
}

// A repeated key is answered from the journal only while the caller keeps the
// right its command needed: suspended, nothing comes back and nothing is
// written; reinstated, the same key gives the same bytes again.
TEST_F(MarketplaceTest, AReplayNeedsTheCallersCurrentRight) {
    const std::string provider = company("Provider Ltd");
    const std::string customer = company("Customer Ltd");
    const std::string provider_admin = principal();
    join(provider_admin, provider, "company_admin");
    const Member pa = session(provider_admin);
    const std::string customer_admin = principal();
    join(customer_admin, customer, "company_admin");
    const Member ca = session(customer_admin);
    const std::string profile = new_id(), project = new_id(), bid_id = new_id();
    ASSERT_EQ(command(pa, profile_put(profile, 0)).status, 200);
    ASSERT_EQ(command(pa, simple("profile_submit", profile)).status, 200);
    ASSERT_EQ(command(ca, project_put(project, 0)).status, 200);
    ASSERT_EQ(command(ca, simple("invite", project, R"(,"profile_id":")" + profile + "\"")).status, 200);

    struct Case {
        std::string what;
        const Member* who;
        std::string principal;
        std::string company;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"a profile command", &pa, provider_admin, provider, profile_put(new_id(), 0, "Second")},
        {"a project command", &ca, customer_admin, customer, project_put(new_id(), 0)},
        {"a bid, which acts for the bidder", &pa, provider_admin, provider, bid(project, profile, bid_id)},
    };
    auto journal = [&] {
        return db.owner().scalar("SELECT count(*) FROM control_plane_private.market_command_requests");
    };
    for (const auto& c : cases) {
        const std::string key = new_key();
        auto first = command(*c.who, c.body, key);
        ASSERT_EQ(first.status, 200) << c.what << ": " << first.body;
        const std::string stored = journal();
        for (const std::string status : {"suspended", "offboarded"}) {
            join(c.principal, c.company, "company_admin", status);
            auto refused = command(*c.who, c.body, key);
            EXPECT_EQ(refused.status, 403) << c.what << " " << status;
            EXPECT_EQ(refused.body, forbidden) << c.what;
            // Another command under the key is refused alike, before the conflict.
            EXPECT_EQ(command(*c.who, simple("profile_submit", new_id()), key).body, forbidden) << c.what;
            EXPECT_EQ(journal(), stored) << c.what;
        }
        join(c.principal, c.company, "company_admin", "active");
        auto again = command(*c.who, c.body, key);
        EXPECT_EQ(again.status, 200) << c.what;
        EXPECT_EQ(again.body, first.body) << c.what;
    }
    // The right the command needed, not any membership: an active technician
    // of the company may not act in the market; a dispatcher may.
    const std::string key = new_key();
    const std::string body = profile_put(new_id(), 0, "Third");
    ASSERT_EQ(command(pa, body, key).status, 200);
    join(provider_admin, provider, "company_admin", "suspended");
    join(provider_admin, provider, "technician");
    EXPECT_EQ(command(pa, body, key).body, forbidden);
    join(provider_admin, provider, "dispatcher");
    EXPECT_EQ(command(pa, body, key).status, 200);
}

TEST_F(MarketplaceTest, DatabaseRefusalsGoThroughTheMarketplaceTable) {
    const Member admin = member(company("Acme Ltd"), "company_admin");
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string answer;
    };
    auto raise = [](const std::string& code) { return "RAISE EXCEPTION 'no' USING ERRCODE = '" + code + "';"; };
    const Case cases[] = {
        {raise("42501"), 403, forbidden},
        {raise("54000"), 429, R"({"error":"rate_limited"})"},
        {raise("23505"), 409, conflict},
        {raise("22023"), 400, invalid},
        {raise("23503"), 400, invalid},
        {raise("23514"), 400, invalid},
        {raise("22P02"), 400, invalid},
        {raise("23502"), 503, unavailable},
        {raise("P0001"), 503, unavailable},
        {raise("40001"), 503, unavailable},
        {"RETURN NULL;", 503, unavailable},
        {"RETURN jsonb_build_object('kind', $2, 'id', $3, 'digest_bytes', octet_length($1));", 200,
         R"({"digest_bytes":32,"id":")" + P + "\",\"kind\":\"caf\xc3\xa9 s\"}"},
        // No size guard on the function's answer: 2 MiB pass through.
        {"RETURN jsonb_build_object('blob', repeat('x', 2097152));", 200,
         R"({"blob":")" + std::string(2'097'152, 'x') + R"("})"},
    };
    for (const auto& c : cases) {
        replace("market_read", "bytea, text, uuid", "jsonb", c.body);
        // New connections: a connection's cached statement would refuse the replaced function.
        core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
        auto a = invoke(rt, fresh, {Route::read, admin.token, {}, std::nullopt, {"caf%C3%A9%20s", P}});
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 80);
    }
    // A json (not jsonb) answer comes out with its keys in byte order; text is no answer.
    replace("market_read", "bytea, text, uuid", "json", R"(RETURN '{"b":1,"a":{"d":null,"c":[true]}}';)");
    core::AppState fresh{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    EXPECT_EQ(invoke(rt, fresh, {Route::read, admin.token, {}, std::nullopt, {"projects", P}}).body,
              R"({"a":{"c":[true],"d":null},"b":1})");
    replace("market_read", "bytea, text, uuid", "text", R"(RETURN '{"a":1}';)");
    core::AppState again{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    EXPECT_EQ(invoke(rt, again, {Route::read, admin.token, {}, std::nullopt, {"projects", P}}).body, unavailable);
    // The command route answers the same table.
    replace("market_command", "bytea, uuid, jsonb", "jsonb", raise("22P02"));
    core::AppState third{std::nullopt, pg::Pool::create(rt.executor(), db.url())};
    EXPECT_EQ(invoke(rt, third, {Route::command, admin.token, {K}, profile_put(P, 0)}).body, invalid);
}

// Seeded providers around a point in Berlin, each created and submitted through
// commands; distances along the meridian are exact multiples of 111.195 km.
class MarketplaceSearchTest : public MarketplaceTest {
protected:
    std::string provider;
    Member admin;
    std::string near_id, regional_id, extended_id, remote_id, star_id;

    static std::string area(double latitude) {
        return R"({"country":"DE","latitude":)" + std::to_string(latitude) + R"(,"longitude":13.4,"radius_km":500.0})";
    }

    void SetUp() override {
        provider = company("Provider Ltd");
        admin = member(provider, "company_admin");
        // Ids in the order the answers list them.
        near_id = "10000000-0000-4000-8000-000000000001";
        regional_id = "20000000-0000-4000-8000-000000000002";
        extended_id = "30000000-0000-4000-8000-000000000003";
        remote_id = "40000000-0000-4000-8000-000000000004";
        star_id = "50000000-0000-4000-8000-000000000005";
        listed(near_id, area(52.59), "[]", true);      // 10.0 km
        listed(regional_id, area(53.04), "[]", true);  // 60.0 km
        listed(extended_id, area(55.2), "[]", true);   // 300.2 km
        listed(remote_id, "null", R"(["DE"])", true);
        listed(star_id, "null", R"(["*"])", true);
        // At the request point, but not consenting, offboarded, or never submitted.
        listed("00000000-0000-4000-8000-00000000000a", area(52.5), R"(["DE","*"])", false);
        listed("00000000-0000-4000-8000-00000000000b", area(52.5), R"(["DE","*"])", true, "profile_offboard");
        ASSERT_EQ(
            command(admin, profile_put_full("00000000-0000-4000-8000-00000000000c", area(52.5), R"(["DE","*"])", true))
                .status,
            200);
    }

    void listed(const std::string& id, const std::string& onsite, const std::string& remote, bool consent,
                const std::string& then = "") {
        ASSERT_EQ(command(admin, profile_put_full(id, onsite, remote, consent)).status, 200) << id;
        ASSERT_EQ(command(admin, simple("profile_submit", id)).status, 200) << id;
        if (!then.empty()) {
            ASSERT_EQ(command(admin, simple(then, id)).status, 200) << id;
        }
    }

    // The ids and distances of one search's matches, and its truncation flag.
    std::string found(const std::string& stage, const std::string& mode) {
        auto a = search(admin, R"({"stage":")" + stage + R"(","mode":")" + mode +
                                   R"(","service":"cloud","country":"DE","latitude":52.5,"longitude":13.4})");
        if (a.status != 200) return std::to_string(a.status) + " " + a.body;
        auto v = json::parse(a.body).as_object();
        EXPECT_EQ(v.at("stage"), json::value(stage));
        EXPECT_EQ(v.at("automatic_expansion"), json::value(false));
        EXPECT_EQ(v.at("public_dispatch_enabled"), json::value(false));
        std::string out = v.at("truncated").as_bool() ? "truncated:" : "";
        for (const auto& m : v.at("matches").as_array()) {
            out += std::string(m.at("profile_id").as_string()).substr(0, 1) + "@" +
                   core::json::to_json(m.at("distance_km")) + " ";
        }
        return out;
    }
};

TEST_F(MarketplaceSearchTest, EachStageReachesItsProviders) {
    EXPECT_EQ(found("nearby", "onsite"), "1@10.0 ");
    EXPECT_EQ(found("regional", "onsite"), "1@10.0 2@60.0 ");
    EXPECT_EQ(found("extended", "onsite"), "1@10.0 2@60.0 3@300.0 ");
    EXPECT_EQ(found("global", "onsite"), "");
    EXPECT_EQ(found("nearby", "remote"), "");
    EXPECT_EQ(found("regional", "remote"), "");
    EXPECT_EQ(found("extended", "remote"), "4@null ");
    EXPECT_EQ(found("global", "remote"), "4@null 5@null ");
    // A full answer, keys in byte order.
    auto a = search(admin, R"({"stage":"nearby","mode":"onsite","service":"cloud","country":"DE",)"
                           R"("latitude":52.5,"longitude":13.4})");
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, R"({"automatic_expansion":false,"matches":[{"capacity_status":"provider_reported",)"
                      R"("dispatch_enabled":false,"display_name":"Provider 1000","distance_km":10.0,)"
                      R"("profile_id":")" +
                          near_id +
                          R"(","skills_status":"self_reported"}],"public_dispatch_enabled":false,)"
                          R"("stage":"nearby","truncated":false})");
    // A session without any active membership cannot search.
    const Member loner = session(principal());
    EXPECT_EQ(search(loner, R"({"stage":"global","mode":"remote","service":"cloud","country":"DE"})").body,
              unavailable);
}

TEST_F(MarketplaceSearchTest, SixHundredProvidersMakeAnIncompleteSearch) {
    db.owner().exec(
        "INSERT INTO control_plane_private.market_profiles "
        "(id, company_id, state, revision, details, directory_consent, updated_by, updated_at) "
        "SELECT ('60000000-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, '" +
        provider +
        "', 'submitted', 2, jsonb_build_object('display_name', 'Bulk ' || n, 'services', '[\"cloud\"]'::jsonb, "
        "'self_reported_skills', '[]'::jsonb, 'available_until', 253402300799, 'capacity', 1, "
        "'remote_countries', '[\"DE\"]'::jsonb, 'onsite', null, 'directory_consent', true), true, '" +
        admin.principal + "', now() FROM generate_series(1, 600) n");
    const std::string answer = found("extended", "remote");
    EXPECT_EQ(answer.rfind("truncated:4@null 6@null ", 0), 0u) << answer.substr(0, 80);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '@'), 100);
    // The directory stops at 501 rows, in id order.
    const Member reader = member(company("Reader"), "customer");
    EXPECT_EQ(db.owner().scalar("SELECT jsonb_array_length(control_plane_private.market_directory(sha256(convert_to('" +
                                reader.token + "', 'UTF8'))))"),
              "501");
    // One undecodable row fails the whole search.
    db.owner().exec("UPDATE control_plane_private.market_profiles SET details = details - 'capacity' WHERE id = '" +
                    near_id + "'");
    EXPECT_EQ(found("nearby", "onsite"), "503 " + unavailable);
}

// The three routes through the server binary, over both protocols: the order
// of checks and one search end to end.
TEST_F(MarketplaceSearchTest, RoutesOverBothProtocols) {
    auto server = test::ServerProcess::start({{"PGHOST", std::nullopt},
                                              {"PGPORT", std::nullopt},
                                              {"PGUSER", std::nullopt},
                                              {"PGDATABASE", std::nullopt},
                                              {"QEL_DATABASE_URL", db.url("qel_app")}});
    const std::string base = server->base_url() + "/api/v1/marketplace/";
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
    const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + admin.token};
    const std::pair<std::string, std::string> stranger{"authorization", "Bearer " + test::random_token()};
    const std::string nearby = R"({"stage":"nearby","mode":"onsite","service":"cloud","country":"DE",)"
                               R"("latitude":52.5,"longitude":13.4})";
    struct Case {
        std::string what;
        std::string method;
        std::string path;
        Headers headers;
        std::optional<std::string> body;
        long status;
        std::string answer;  // checked when not empty
    };
    const std::vector<Case> cases = {
        {"bad command, no key, no session", "POST", "commands", {json_type}, profile_put(P, 0, ""), 400, invalid},
        {"good command, bad key",
         "POST",
         "commands",
         {json_type, {"idempotency-key", "x"}},
         profile_put(P, 0),
         400,
         invalid},
        {"good command and key, no session",
         "POST",
         "commands",
         {json_type, {"idempotency-key", K}},
         profile_put(P, 0),
         401,
         unauthorized},
        {"good command, unknown session",
         "POST",
         "commands",
         {json_type, {"idempotency-key", K}, stranger},
         profile_put(P, 0),
         401,
         unauthorized},
        {"command",
         "POST",
         "commands",
         {json_type, {"idempotency-key", K}, bearer},
         simple("profile_submit", near_id),
         400,
         invalid},
        {"read, no session", "GET", "profiles/" + near_id, {}, std::nullopt, 401, unauthorized},
        {"read, bad id", "GET", "profiles/xyz", {bearer}, std::nullopt, 400, ""},
        {"read", "GET", "profiles/" + near_id, {bearer}, std::nullopt, 200, ""},
        {"read of an unknown kind", "GET", "bids/" + near_id, {bearer}, std::nullopt, 400, invalid},
        {"search, bad country, no session",
         "POST",
         "search",
         {json_type},
         R"({"stage":"global","mode":"remote","service":"cloud","country":"de"})",
         400,
         invalid},
        {"search, no session", "POST", "search", {json_type}, nearby, 401, unauthorized},
        {"search", "POST", "search", {json_type, bearer}, nearby, 200, ""},
        {"search, GET", "GET", "search", {bearer}, std::nullopt, 405, ""},
    };
    for (auto version : {test::HttpVersion::http1_1, test::HttpVersion::http2_prior_knowledge}) {
        for (const auto& c : cases) {
            // Over HTTP/2 an answer may overtake a body still being sent; bodies go over HTTP/1.1.
            if (version == test::HttpVersion::http2_prior_knowledge && c.body) continue;
            test::HttpRequest request;
            request.method = c.method;
            request.url = base + c.path;
            request.headers = c.headers;
            request.body = c.body;
            request.version = version;
            auto r = test::send(request);
            const std::string what = c.what + (version == test::HttpVersion::http1_1 ? " (HTTP/1.1)" : " (HTTP/2)");
            EXPECT_EQ(r.error, "") << what;
            EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
            if (!c.answer.empty()) {
                EXPECT_EQ(r.body, c.answer) << what;
            }
            EXPECT_EQ(r.header("cache-control").value_or(""), "no-store") << what;
            if (c.what == "search") {
                EXPECT_NE(r.body.find("\"distance_km\":10.0"), std::string::npos) << what;
            }
            if (c.what == "read") {
                EXPECT_NE(r.body.find("\"state\":\"submitted\""), std::string::npos) << what;
            }
        }
    }
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace qel::marketplace
