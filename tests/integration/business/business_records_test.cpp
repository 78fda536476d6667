// Business records through the real server and database: creating and editing
// records under their revisions, who may see and do what, the integrity rules,
// listing and search, history pages and report snapshots. Memberships,
// delegations and assignments are written directly as the owner.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

// A record id of its own for every number: 20000000-0000-4000-8000-<n>.
std::string id_of(int n) {
    // Twelve padded digits, so ids of up to twelve digits sort as text in numeric order, which the
    // listing's id order below relies on.
    std::string digits = std::to_string(n);
    return "20000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// Title and visibility go into the JSON unescaped, so a title must already be valid JSON string
// content: the C++ literal Back\\\\slash is the JSON text Back\\slash and the title Back\slash.
std::string put_body(const std::string& id, long long revision, const std::string& title, const std::string& details,
                     const std::string& visibility = "internal") {
    return R"({"action":"put","id":")" + id + R"(","expected_revision":)" + std::to_string(revision) + R"(,"title":")" +
           title + R"(","visibility":")" + visibility + R"(","details":)" + details + "}";
}

// A document's details; the server answers with secret_reference added as null, as document_answer
// shows.
std::string document(const std::string& body) { return R"({"kind":"document","body":")" + body + R"("})"; }

// expected_revision is the record's current revision; each accepted put or transition raises it by
// one.
std::string transition_body(const std::string& id, long long revision, const std::string& state) {
    return R"({"action":"transition","id":")" + id + R"(","expected_revision":)" + std::to_string(revision) +
           R"(,"state":")" + state + R"("})";
}

// The record as the server answers it: keys in byte order at every depth.
std::string document_answer(const std::string& id, const std::string& body, long long revision,
                            const std::string& state, const std::string& title, const std::string& visibility) {
    return R"({"details":{"body":")" + body + R"(","kind":"document","secret_reference":null},"id":")" + id +
           R"(","kind":"document","revision":)" + std::to_string(revision) + R"(,"state":")" + state +
           R"(","title":")" + title + R"(","visibility":")" + visibility + R"("})";
}

// Duplicate creates and stale revisions are answered with this idempotency_conflict body.
const std::string forbidden = R"({"error":"forbidden"})";
const std::string conflict = R"({"error":"idempotency_conflict"})";
const std::string invalid = R"({"error":"invalid_request"})";

// Each test runs its own server against db with a company, a company_admin and a technician
// session; further roles, tenants, delegations and assignments are written as the owner.
class BusinessRecords : public ::testing::Test {
protected:
    void SetUp() override {
        server = ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
        company = scalar("SELECT control_plane_admin.create_tenant('Acme Ltd')");
        admin = session_for(company, "company_admin");
        technician = session_for(company, "technician");
    }

    // The owner connection, used to make tenants, principals, memberships and sessions around the
    // API.
    Sql& sql() { return db.owner(); }
    std::string scalar(const std::string& q) { return sql().scalar(q); }
    // What is stored, read past the tenant policy.
    std::string stored(const std::string& q) { return db.superuser().scalar(q); }

    // A new principal with a membership of that role and a live session.
    std::string session_for(const std::string& of, const std::string& role, std::string* principal_out = nullptr) {
        std::string principal = scalar("SELECT control_plane_admin.create_principal('Pat')");
        // An empty role leaves the new principal with no membership at all, which gives the
        // stranger of the rights test.
        if (!role.empty())
            sql().exec("SELECT control_plane_admin.set_company_membership('" + of + "', '" + principal + "', '" + role +
                       "')");
        if (principal_out) *principal_out = principal;
        return session_of(principal);
    }
    std::string session_of(const std::string& principal) {
        // The database stores only the SHA-256 digest of the token; requests carry the raw token.
        std::string token = random_token();
        sql().exec("SELECT control_plane_admin.issue_company_session('" + principal + "', sha256(convert_to('" + token +
                   "', 'UTF8')))");
        return token;
    }

    // Inserts an asset straight into the table as superuser, for any tenant, so disposals can name
    // an asset of this company or of another.
    std::string asset_of(const std::string& tenant) {
        return db.superuser().scalar("INSERT INTO assets(tenant_id, hostname, os_family) VALUES ('" + tenant +
                                     "', 'pc-1', 'linux') RETURNING id");
    }

    std::string base() const { return server->base_url() + "/api/v1/companies/" + company; }

    HttpRequest request(const std::string& method, const std::string& url, const std::string& token,
                        HttpVersion version = HttpVersion::http1_1) {
        HttpRequest r;
        r.method = method;
        r.url = url;
        r.version = version;
        // No authorization header for an empty token, which the tests of checks made before the
        // session use.
        if (!token.empty()) r.headers.push_back({"authorization", "Bearer " + token});
        return r;
    }
    HttpRequest change_request(const std::string& token, const std::string& body,
                               HttpVersion version = HttpVersion::http1_1) {
        // Every change, put or transition, is a POST of JSON to the business collection of base(),
        // that is, of this test's company.
        auto r = request("POST", base() + "/business", token, version);
        r.headers.push_back({"content-type", "application/json"});
        r.body = body;
        return r;
    }
    HttpResponse change(const std::string& token, const std::string& body) { return send(change_request(token, body)); }
    HttpResponse list(const std::string& token, const std::string& query = "") {
        return send(request("GET", base() + "/business" + (query.empty() ? "" : "?" + query), token));
    }
    HttpResponse history(const std::string& token, const std::string& id, const std::string& query = "") {
        // The history of one record; before= picks the page, as
        // HistoryInThreesAndOneSnapshotPerReport shows.
        return send(
            request("GET", base() + "/business/" + id + "/history" + (query.empty() ? "" : "?" + query), token));
    }
    HttpRequest report_request(const std::string& token, const std::string& id,
                               HttpVersion version = HttpVersion::http1_1) {
        // A report is created or read by a POST to its id, with no body.
        return request("POST", base() + "/business/reports/" + id, token, version);
    }

    // Creates the record and returns its answer.
    HttpResponse create(const std::string& id, const std::string& title, const std::string& details,
                        const std::string& visibility = "internal", const std::string& token = "") {
        // EXPECT rather than ASSERT, so a refused create is recorded and the test carries on with
        // the answer.
        auto r = change(token.empty() ? admin : token, put_body(id, 0, title, details, visibility));
        EXPECT_EQ(r.status, 200) << title << ": " << r.body;
        return r;
    }

    std::vector<std::string> ids_of(const HttpResponse& page) {
        // The ids of a list page in the order given; an answer that isn't JSON with an items array
        // makes parse or at throw.
        std::vector<std::string> ids;
        auto value = boost::json::parse(page.body);
        for (const auto& item : value.at("items").as_array()) ids.emplace_back(item.at("id").as_string());
        return ids;
    }

    // Declared before server, so it is built first and destroyed after the server.
    TestDatabase db;
    std::unique_ptr<ServerProcess> server;
    std::string company;
    std::string admin;
    std::string technician;
};

TEST_F(BusinessRecords, CreateEditAndRevisionConflicts) {
    const std::string id = id_of(1);
    auto created = change(admin, put_body(id, 0, "Printer setup", document("Plug it in"), "customer"));
    ASSERT_EQ(created.status, 200) << created.body;
    // A create answers the whole record at revision 1 in state draft, keys in byte order.
    EXPECT_EQ(created.body, document_answer(id, "Plug it in", 1, "draft", "Printer setup", "customer"));
    EXPECT_EQ(created.header("cache-control"), "no-store");
    EXPECT_EQ(created.header("content-type"), "application/json");

    // The same create again, and a put on a revision already replaced.
    auto again = change(admin, put_body(id, 0, "Printer setup", document("Plug it in"), "customer"));
    // Revision 0 means the record must not exist yet, so repeating the create conflicts.
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, conflict);
    ASSERT_EQ(change(technician, put_body(id, 1, "Printer setup", document("Plug it in firmly"))).status, 200);
    // After the technician's edit the record is at 2, so a put expecting 1 conflicts.
    auto stale = change(admin, put_body(id, 1, "Printer setup", document("Old text")));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, conflict);

    // Ten writers of revision 2 at once, over both protocols: one wins.
    std::vector<HttpRequest> writers;
    // Odd writers go over HTTP/2 and even ones over HTTP/1.1, all expecting revision 2.
    for (int i = 0; i < 10; ++i)
        writers.push_back(change_request(admin, put_body(id, 2, "Writer " + std::to_string(i), document("text")),
                                         i % 2 ? HttpVersion::http2_prior_knowledge : HttpVersion::http1_1));
    int ok = 0, conflicts = 0;
    for (const auto& a : send_all(writers)) {
        if (a.status == 200) ++ok;
        if (a.status == 409) {
            ++conflicts;
            EXPECT_EQ(a.body, conflict);
        }
    }
    // Exactly one wins and nine conflict; losers leave no revision behind, so the stored revisions
    // are 1, 2, 3 and the record is at 3.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflicts, 9);
    EXPECT_EQ(stored("SELECT string_agg(revision::text, ',' ORDER BY revision) FROM "
                     "control_plane_private.business_revisions WHERE record_id = '" +
                     id + "'"),
              "1,2,3");
    EXPECT_EQ(stored("SELECT revision FROM control_plane_private.business_records WHERE id = '" + id + "'"), "3");

    // The kind never changes; only drafts are edited.
    auto kind_change =
        change(admin, put_body(id, 3, "Vendor now", R"({"kind":"vendor","contact_reference":"c","notes":"n"})"));
    // Changing a record's kind is a 400, not a conflict, even at the right revision.
    EXPECT_EQ(kind_change.status, 400);
    EXPECT_EQ(kind_change.body, invalid);
    // Publishing takes it to 4. A published record can't be edited or moved to active, but can go
    // back to draft (5) and then be edited again (6).
    ASSERT_EQ(change(admin, transition_body(id, 3, "published")).status, 200);
    EXPECT_EQ(change(admin, put_body(id, 4, "Edited", document("x"))).status, 400);
    EXPECT_EQ(change(admin, transition_body(id, 4, "active")).status, 400);
    auto unpublished = change(admin, transition_body(id, 4, "draft"));
    EXPECT_EQ(unpublished.status, 200);
    EXPECT_EQ(change(admin, put_body(id, 5, "Edited", document("x"))).status, 200);

    // The same id in another company is another record.
    std::string other = scalar("SELECT control_plane_admin.create_tenant('Other Ltd')");
    std::string other_admin = session_for(other, "company_admin");
    auto elsewhere = send([&] {
        // The URL is replaced to aim this one put at the other company; change() below uses
        // base(), which names this test's company.
        auto r = change_request(other_admin, put_body(id, 0, "Theirs", document("theirs")));
        r.url = server->base_url() + "/api/v1/companies/" + other + "/business";
        return r;
    }());
    EXPECT_EQ(elsewhere.status, 200) << elsewhere.body;
    // That put goes to this company, where the other company's admin has no rights: 403, and the
    // title stays Edited.
    EXPECT_EQ(change(other_admin, put_body(id, 6, "Not mine", document("x"))).status, 403);
    EXPECT_EQ(stored("SELECT title FROM control_plane_private.business_records WHERE tenant_id = '" + company +
                     "' AND id = '" + id + "'"),
              "Edited");
}

// Every case is sent without a credential, so each status shows a check made before the session is
// looked up; only the well-formed case of each route reaches 401.
TEST_F(BusinessRecords, FormAndBoundsAreCheckedBeforeTheSession) {
    struct Case {
        std::string name;
        std::string method;
        std::string path;  // after /api/v1/companies/
        std::string body;
        long status;
        std::string body_prefix;
    };
    const std::string id = id_of(1);
    const std::string good = put_body(id, 0, "Title", document("b"));
    // Visibility is case-sensitive, a transition can't expect revision 0, and details with an
    // unknown field fail deserialization with 422.
    const std::vector<Case> cases = {
        {"company not a UUID", "POST", "nope/business", good, 400, "Invalid URL"},
        {"capital visibility", "POST", company + "/business", put_body(id, 0, "Title", document("b"), "Internal"), 400,
         invalid},
        {"transition from revision 0", "POST", company + "/business", transition_body(id, 0, "active"), 400, invalid},
        {"details of the wrong shape", "POST", company + "/business",
         put_body(id, 0, "Title", R"({"kind":"document","title":"x","body":"b"})"), 422,
         "Failed to deserialize the JSON body into the target type"},
        {"well-formed change", "POST", company + "/business", good, 401, R"({"error":"unauthorized"})"},
        {"history of no UUID", "GET", company + "/business/nope/history", "", 400, "Invalid URL"},
        {"history with limit", "GET", company + "/business/" + id + "/history?limit=1", "", 400,
         "Failed to deserialize query string"},
        {"history", "GET", company + "/business/" + id + "/history?before=0", "", 401, R"({"error":"unauthorized"})"},
        {"report of no UUID", "POST", company + "/business/reports/nope", "", 400, "Invalid URL"},
        {"report", "POST", company + "/business/reports/" + id, "", 401, R"({"error":"unauthorized"})"},
    };
    for (const auto version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        for (const auto& c : cases) {
            // Refused before its body is read: over HTTP/2 the server resets the
            // stream while libcurl may still be sending, which libcurl reports
            // instead of the answer.
            if (version != HttpVersion::http1_1 && c.name == "company not a UUID") continue;
            // Sent with no token, and with a JSON content type only when the case has a body.
            auto r = request(c.method, server->base_url() + "/api/v1/companies/" + c.path, "", version);
            if (!c.body.empty()) {
                r.headers.push_back({"content-type", "application/json"});
                r.body = c.body;
            }
            auto answer = send(r);
            EXPECT_EQ(answer.status, c.status) << c.name << " " << answer.error;
            // rfind at position 0 checks that the body starts with the prefix.
            EXPECT_EQ(answer.body.rfind(c.body_prefix, 0), 0u) << c.name << ": " << answer.body;
        }
    }
    // A report reads no body: JSON, other text or none behave the same.
    auto with_text = request("POST", base() + "/business/reports/" + id, admin);
    // A text/plain body with an admin session still gets the report, and the same snapshot as a
    // bodiless request.
    with_text.headers.push_back({"content-type", "text/plain"});
    with_text.body = "not json";
    auto first = send(with_text);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(send(report_request(admin, id)).body, first.body);
    // None of the refused changes stored a record, and the report made none.
    EXPECT_EQ(stored("SELECT count(*) FROM control_plane_private.business_records"), "0");
}

TEST_F(BusinessRecords, RightsFollowRolesAndProviderAssignments) {
    // Customer, billing and a principal with no membership, beside the admin and technician of
    // SetUp.
    std::string customer = session_for(company, "customer");
    std::string billing = session_for(company, "billing");
    std::string stranger = session_for(company, "");
    const std::string shown = id_of(1), internal = id_of(2), draft = id_of(3);
    // The technician creates the customer-visible record, so technicians may create records.
    create(shown, "Shown", document("public"), "customer", technician);
    create(internal, "Internal", document("staff only"), "internal");
    create(draft, "Draft", document("not yet"), "customer");

    // Technicians write but do not publish.
    auto refused = change(technician, transition_body(shown, 1, "published"));
    // Technicians can neither publish nor unpublish: both transitions are 403.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, forbidden);
    ASSERT_EQ(change(admin, transition_body(shown, 1, "published")).status, 200);
    ASSERT_EQ(change(admin, transition_body(internal, 1, "published")).status, 200);
    EXPECT_EQ(change(technician, transition_body(shown, 2, "draft")).status, 403);

    // A customer sees only a published record with customer visibility, neither the published
    // internal one nor the customer-visible draft, and all permissions are false.
    auto seen = list(customer, "kind=document&q=");
    ASSERT_EQ(seen.status, 200) << seen.body;
    EXPECT_EQ(ids_of(seen), std::vector<std::string>{shown});
    EXPECT_NE(seen.body.find(R"("permissions":{"export":false,"history":false,"publish_knowledge":false,)"
                             R"("write_knowledge":false})"),
              std::string::npos);
    // Asking for a hidden record by id gives an empty page, not a refusal.
    EXPECT_EQ(ids_of(list(customer, "id=" + draft)), std::vector<std::string>{});
    EXPECT_EQ(history(customer, shown).status, 403);
    EXPECT_EQ(history(customer, shown).body, forbidden);
    EXPECT_EQ(change(customer, put_body(id_of(9), 0, "Mine", document("x"))).status, 403);

    // Billing sees every record, drafts and internal ones included, and may export, but gets no
    // history and may not write.
    auto everything = list(billing);
    EXPECT_EQ(ids_of(everything), (std::vector<std::string>{shown, internal, draft}));
    EXPECT_NE(everything.body.find(R"("permissions":{"export":true,"history":false,"publish_knowledge":false,)"
                                   R"("write_knowledge":false})"),
              std::string::npos);
    EXPECT_EQ(history(billing, shown).status, 403);
    EXPECT_EQ(change(billing, put_body(id_of(9), 0, "Mine", document("x"))).status, 403);
    // A session without a membership is refused the listing.
    EXPECT_EQ(list(stranger).status, 403);

    // Provider staff assigned to the company through an enabled delegation act as technicians.
    std::string provider = scalar("SELECT control_plane_admin.create_tenant('Provider Ltd')");
    std::string staff_principal;
    std::string staff = session_for(provider, "technician", &staff_principal);
    // At this point the company has one company_admin, the one from SetUp, so the query returns a
    // single row.
    std::string admin_principal = scalar(
        "SELECT principal_id FROM control_plane_private.company_memberships "
        "WHERE tenant_id = '" +
        company + "' AND role = 'company_admin'");
    // Positional VALUES: a delegation of this company to the provider, enabled and granted by the
    // admin, then an enabled assignment of the staff principal by the provider to this company.
    sql().exec("INSERT INTO control_plane_private.company_delegations VALUES ('" + company + "', '" + provider +
               "', true, '" + admin_principal +
               "');"
               "INSERT INTO control_plane_private.company_assignments VALUES ('" +
               provider + "', '" + company + "', '" + staff_principal + "', true, '" + admin_principal + "')");
    // The assigned provider technician sees all records with history and write rights but no
    // export, can edit a draft and can't publish.
    auto as_staff = list(staff);
    EXPECT_EQ(ids_of(as_staff), (std::vector<std::string>{shown, internal, draft}));
    EXPECT_NE(as_staff.body.find(R"("permissions":{"export":false,"history":true,"publish_knowledge":false,)"
                                 R"("write_knowledge":true})"),
              std::string::npos);
    EXPECT_EQ(history(staff, shown).status, 200);
    EXPECT_EQ(change(staff, put_body(draft, 1, "Draft", document("revised"), "customer")).status, 200);
    EXPECT_EQ(change(staff, transition_body(draft, 2, "published")).status, 403);
    // Disabling the delegation shuts the staff member out, although the assignment stays enabled.
    sql().exec("UPDATE control_plane_private.company_delegations SET enabled = false");
    EXPECT_EQ(list(staff).status, 403);
}

TEST_F(BusinessRecords, IntegrityOfDatesReferencesAndBudgets) {
    auto budget = [](const std::string& starts, const std::string& ends, int amount) {
        return R"({"kind":"budget","starts_on":")" + starts + R"(","ends_on":")" + ends + R"(","amount_minor":)" +
               std::to_string(amount) + R"(,"currency":"usd"})";
    };
    struct Refusal {
        std::string name;
        std::string details;
        long status;
    };
    // An asset of a freshly made tenant, for the cross-company refusal.
    const std::string vendor = id_of(1), budget_id = id_of(2),
                      foreign_asset = asset_of(scalar("SELECT control_plane_admin.create_tenant('Other')"));
    create(vendor, "Vendor", R"({"kind":"vendor","contact_reference":"sales","notes":"n"})");
    create(budget_id, "Budget", budget("2024-01-01", "2024-12-31", 1000));
    // A procurement charged against the budget of 1000 minor units.
    auto procurement = [&](const std::string& vendor_id, int amount) {
        return R"({"kind":"procurement","vendor_id":")" + vendor_id + R"(","budget_id":")" + budget_id +
               R"(","amount_minor":)" + std::to_string(amount) + R"(,"currency":"usd","purpose":"laptops"})";
    };
    const std::string own_asset = asset_of(company);
    // Impossible dates, a period ending before it starts, references to a record of the wrong
    // kind, to no record or to another company's asset are 400; spending 1001 of a 1000 budget is
    // 429.
    const std::vector<Refusal> refusals = {
        {"February 30th", budget("2024-02-30", "2024-12-31", 1), 400},
        {"month 13", budget("2024-13-01", "2024-12-31", 1), 400},
        {"ends before it starts", budget("2024-02-01", "2024-01-31", 1), 400},
        {"vendor that is a budget", procurement(budget_id, 1), 400},
        {"unknown vendor", procurement(id_of(77), 1), 400},
        {"asset of another company", R"({"kind":"disposal","asset_id":")" + foreign_asset + R"(","reason":"broken"})",
         400},
        {"task of no project",
         R"({"kind":"task","project_id":")" + vendor +
             R"(","assigned_to":null,"due_on":"2024-01-01",)"
             R"("description":"d"})",
         400},
        {"review of no report",
         R"({"kind":"review","report_id":")" + id_of(78) + R"(","summary":"s","decisions":"d","due_on":"2024-01-01"})",
         400},
        {"over the budget", procurement(vendor, 1001), 429},
    };
    // Each attempt gets a fresh id from 11 on, so no refusal is a revision conflict and none
    // collides with the vendor, the budget or the ids from 50.
    int n = 10;
    for (const auto& r : refusals) {
        auto answer = change(admin, put_body(id_of(++n), 0, "Refused", r.details));
        EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
    }
    // The over-budget refusal is answered as rate_limited.
    EXPECT_EQ(change(admin, put_body(id_of(++n), 0, "Over", procurement(vendor, 1001))).body,
              R"({"error":"rate_limited"})");
    // Only the vendor and budget were stored, one revision each: no refusal left a trace.
    EXPECT_EQ(stored("SELECT count(*) FROM control_plane_private.business_records"), "2");
    EXPECT_EQ(stored("SELECT count(*) FROM control_plane_private.business_revisions"), "2");

    // Within the budget, then its remainder only.
    const std::string first = id_of(50), second = id_of(51);
    create(first, "Laptops", procurement(vendor, 600), "internal", technician);
    // After 600 the remainder is 400, so 401 is refused and 400 fits exactly.
    EXPECT_EQ(change(admin, put_body(second, 0, "More", procurement(vendor, 401))).status, 429);
    create(second, "More", procurement(vendor, 400));
    create(id_of(52), "Disposal", R"({"kind":"disposal","asset_id":")" + own_asset + R"(","reason":"old"})");

    // Approval by someone other than the submitter.
    ASSERT_EQ(change(technician, transition_body(first, 1, "submitted")).status, 200);
    // The technician submitted the procurement and so may not approve it; an admin may.
    auto self = change(technician, transition_body(first, 2, "approved"));
    EXPECT_EQ(self.status, 403);
    EXPECT_EQ(self.body, forbidden);
    // Received can't follow submitted directly: 400.
    EXPECT_EQ(change(technician, transition_body(first, 2, "received")).status, 400);
    auto approved = change(admin, transition_body(first, 2, "approved"));
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_NE(approved.body.find(R"("revision":3,"state":"approved")"), std::string::npos);
    // Ordered and received follow in turn, revisions 4 and 5; a received procurement can't be
    // cancelled.
    EXPECT_EQ(change(technician, transition_body(first, 3, "ordered")).status, 200);
    EXPECT_EQ(change(technician, transition_body(first, 4, "received")).status, 200);
    EXPECT_EQ(change(technician, transition_body(first, 5, "cancelled")).status, 400);
    // A cancelled procurement frees its share of the budget.
    ASSERT_EQ(change(admin, transition_body(second, 1, "cancelled")).status, 200);
    create(id_of(53), "Spare", procurement(vendor, 400));
}

TEST_F(BusinessRecords, ListingPagesAndSearchesLiterally) {
    // Titles with a percent sign, an underscore, a backslash and mixed case, to show that search
    // treats them as plain text; the C++ Back\\\\slash becomes the title Back\slash.
    const std::vector<std::pair<std::string, std::string>> records = {
        {"Discount 100% sure", "body"},
        {"Discount 100 percent", "body"},
        {"snake_case", "body"},
        {"snakeXcase", "body"},
        {"Back\\\\slash", "body"},
        {"Plain", "MIXED Case Body"},
        {"Seventh", "body"},
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < records.size(); ++i) {
        ids.push_back(id_of(static_cast<int>(i) + 1));
        create(ids.back(), records[i].first, document(records[i].second));
    }
    // The vendor has its percent sign only in contact_reference, not in the title.
    create(id_of(20), "A vendor", R"({"kind":"vendor","contact_reference":"percent%","notes":"n"})");

    struct Search {
        std::string query;
        std::vector<std::string> ids;
    };
    // %25 matches the vendor's contact_reference and the title with %, but not 100 percent, so %
    // is no wildcard; _ finds snake_case only; %5C finds the backslash; matching ignores case and
    // covers a document's body. An empty q with a kind lists all of that kind.
    const std::vector<Search> searches = {
        {"q=%25", {ids[0], id_of(20)}},           {"kind=document&q=%25", {ids[0]}},
        {"kind=document&q=_", {ids[2]}},          {"kind=document&q=%5C", {ids[4]}},
        {"kind=document&q=mixed+case", {ids[5]}}, {"kind=document&q=DISCOUNT", {ids[0], ids[1]}},
        {"kind=vendor&q=", {id_of(20)}},          {"kind=document&q=nothing", {}},
    };
    for (const auto& s : searches) {
        auto page = list(admin, s.query);
        ASSERT_EQ(page.status, 200) << s.query << ": " << page.body;
        EXPECT_EQ(ids_of(page), s.ids) << s.query;
    }

    // Pages of five in id order, then the rest after the cursor.
    auto first = list(admin, "kind=document&q=");
    // With no limit, five documents come back in id order and the cursor is the last of them.
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(ids_of(first), std::vector<std::string>(ids.begin(), ids.begin() + 5));
    EXPECT_NE(first.body.find(R"("next_cursor":")" + ids[4] + "\""), std::string::npos);
    // After ids[4] only the two remaining documents come back, and the cursor is null.
    auto rest = list(admin, "kind=document&q=&limit=5&after=" + ids[4]);
    EXPECT_EQ(ids_of(rest), std::vector<std::string>(ids.begin() + 5, ids.end()));
    EXPECT_NE(rest.body.find(R"("next_cursor":null)"), std::string::npos);
    EXPECT_EQ(ids_of(list(admin, "limit=1&id=" + ids[3])), std::vector<std::string>{ids[3]});

    // The whole answer, keys in byte order at every depth.
    auto one = list(admin, "kind=document&id=" + ids[6]);
    // The admin's four permissions are all true.
    EXPECT_EQ(one.body, R"({"items":[)" + document_answer(ids[6], "body", 1, "draft", "Seventh", "internal") +
                            R"(],"next_cursor":null,"permissions":{"export":true,"history":true,)"
                            R"("publish_knowledge":true,"write_knowledge":true}})");
    EXPECT_EQ(one.header("cache-control"), "no-store");

    // Refusals: bounds before the credential, an unknown kind by the database.
    std::string q200, q201;
    // One hundred two-byte UTF-8 sequences make 200 bytes; q201 is one byte longer.
    for (int i = 0; i < 100; ++i) q200 += "%C3%A9";
    q201 = q200 + "a";
    struct Refused {
        std::string query;
        std::string token;
        long status;
        std::string body_prefix;
    };
    // A q over the bound and a limit outside 1 to 50 are refused even without a credential, while
    // a q of 200 bytes reaches the 401. Negative and too-large limits, unknown and repeated keys
    // and an empty after fail while parsing; an unknown or empty kind is refused only once the
    // database sees it.
    const std::vector<Refused> refused = {
        {"q=" + q201, "", 400, invalid},
        {"q=" + q201, admin, 400, invalid},
        {"q=" + q200, "", 401, R"({"error":"unauthorized"})"},
        {"limit=0", "", 400, invalid},
        {"limit=51", "", 400, invalid},
        {"limit=-1", "", 400, "Failed to deserialize query string"},
        {"limit=4294967296", "", 400, "Failed to deserialize query string"},
        {"format=json", "", 400, "Failed to deserialize query string"},
        {"kind=a&kind=b", "", 400, "Failed to deserialize query string"},
        {"after=", "", 400, "Failed to deserialize query string"},
        {"kind=nope", admin, 400, invalid},
        {"kind=", admin, 400, invalid},
        {"limit=50", admin, 200, "{"},
        {"limit=1", admin, 200, "{"},
    };
    for (const auto& r : refused) {
        auto answer = list(r.token, r.query);
        EXPECT_EQ(answer.status, r.status) << r.query;
        EXPECT_EQ(answer.body.rfind(r.body_prefix, 0), 0u) << r.query << ": " << answer.body;
    }
}

// Dropping the read function drops its grants, so EXECUTE is granted again to qel_app. The
// replacement echoes its arguments, raises the SQLSTATE given as a five-character kind, or returns
// NULL for kind sqlnull.
TEST_F(BusinessRecords, ListBindsItsDefaultsAndMapsEverySqlstate) {
    // The function replaced by one that shows its arguments, or raises the
    // SQLSTATE named by `kind`.
    sql().exec(R"sql(
        DROP FUNCTION control_plane_private.business_read(bytea, uuid, text, text, uuid, integer, uuid);
        CREATE FUNCTION control_plane_private.business_read(d bytea, c uuid, k text, q text, a uuid, l integer, i uuid)
          RETURNS jsonb LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
        BEGIN
          IF k ~ '^[0-9A-Z]{5}$' THEN RAISE EXCEPTION 'refused' USING ERRCODE = k; END IF;
          IF k = 'sqlnull' THEN RETURN NULL; END IF;
          RETURN jsonb_build_object('after', a, 'company', c, 'digest', octet_length(d), 'id', i, 'kind', k,
                                    'limit', l, 'q', q, 'nested', jsonb_build_object('b', 1, 'aa', jsonb_build_object('y', 1, 'xx', 2)));
        END $f$;
        GRANT EXECUTE ON FUNCTION control_plane_private.business_read(bytea, uuid, text, text, uuid, integer, uuid)
          TO qel_app;)sql");
    // Keys in byte order at every depth: aa before b, xx before y.
    const std::string nested = R"("nested":{"aa":{"xx":2,"y":1},"b":1})";
    // With no query the server passes null for kind, q, after and id, a limit of 5, and a 32-byte
    // digest, the length of a SHA-256.
    auto defaults = list(admin);
    EXPECT_EQ(defaults.status, 200);
    EXPECT_EQ(defaults.body, R"({"after":null,"company":")" + company +
                                 R"(","digest":32,"id":null,"kind":null,)"
                                 R"("limit":5,)" +
                                 nested + R"(,"q":null})");
    // An empty kind and q arrive as empty strings, not null.
    auto empty = list(admin, "kind=&q=");
    EXPECT_EQ(empty.body, R"({"after":null,"company":")" + company +
                              R"(","digest":32,"id":null,"kind":"",)"
                              R"("limit":5,)" +
                              nested + R"(,"q":""})");
    // A braced, capitalized UUID for after, a urn:uuid: form for id and +50 for limit are accepted
    // and passed on as lower-case UUIDs and 50; + in q becomes a space and %25 a percent sign.
    const std::string upper = "20000000-0000-4000-8000-00000000000A";
    auto given = list(admin, "kind=runbook&q=a+b%25&after=%7B" + upper + "%7D&limit=%2B50&id=urn:uuid:" + upper);
    EXPECT_EQ(given.body, R"({"after":"20000000-0000-4000-8000-00000000000a","company":")" + company +
                              R"(","digest":32,"id":"20000000-0000-4000-8000-00000000000a","kind":"runbook",)"
                              R"("limit":50,)" +
                              nested + R"(,"q":"a b%"})");

    struct Mapping {
        std::string sqlstate;
        long status;
        std::string body;
    };
    // Each SQLSTATE the function raises maps to one status and body; serialization failures,
    // cancellations, a plain RAISE and a SQL NULL result are all 503, with no message passed on.
    const std::vector<Mapping> table = {
        {"42501", 403, forbidden},
        {"23505", 409, conflict},
        {"54000", 429, R"({"error":"rate_limited"})"},
        {"22023", 400, invalid},
        {"22007", 400, invalid},
        {"22008", 400, invalid},
        {"23514", 400, invalid},
        {"23503", 400, invalid},
        {"22P02", 400, invalid},
        {"40001", 503, R"({"error":"service_unavailable"})"},
        {"57014", 503, R"({"error":"service_unavailable"})"},
        {"P0001", 503, R"({"error":"service_unavailable"})"},
        {"sqlnull", 503, R"({"error":"service_unavailable"})"},
    };
    for (const auto& m : table) {
        auto answer = list(admin, "kind=" + m.sqlstate);
        EXPECT_EQ(answer.status, m.status) << m.sqlstate;
        EXPECT_EQ(answer.body, m.body) << m.sqlstate;
    }
}

TEST_F(BusinessRecords, HistoryInThreesAndOneSnapshotPerReport) {
    // Revision 1 and six edits leave the record at revision 7.
    const std::string id = id_of(1);
    create(id, "Rev 1", document("b"));
    for (int revision = 1; revision < 7; ++revision)
        ASSERT_EQ(
            change(technician, put_body(id, revision, "Rev " + std::to_string(revision + 1), document("b"))).status,
            200);

    auto revisions_of = [](const HttpResponse& page) {
        std::vector<long long> out;
        const auto parsed = boost::json::parse(page.body);
        for (const auto& item : parsed.at("items").as_array()) out.push_back(item.at("revision").as_int64());
        return out;
    };
    // A history page holds three revisions, newest first; next_revision is the last one given and
    // serves as before for the next page.
    auto latest = history(technician, id);
    ASSERT_EQ(latest.status, 200) << latest.body;
    EXPECT_EQ(latest.header("cache-control"), "no-store");
    EXPECT_EQ(revisions_of(latest), (std::vector<long long>{7, 6, 5}));
    auto parsed = boost::json::parse(latest.body);
    EXPECT_EQ(parsed.at("next_revision").as_int64(), 5);
    // A snapshot keeps state, title and visibility, and at is a string.
    const auto& newest = parsed.at("items").at(0);
    EXPECT_EQ(boost::json::serialize(newest.at("snapshot")),
              R"({"state":"draft","title":"Rev 7","visibility":"internal"})");
    EXPECT_TRUE(newest.at("at").is_string());
    auto older = history(admin, id, "before=5");
    EXPECT_EQ(revisions_of(older), (std::vector<long long>{4, 3, 2}));
    EXPECT_EQ(boost::json::parse(older.body).at("next_revision").as_int64(), 2);
    // Before 2 there is only revision 1, and next_revision is null at the end.
    auto oldest = history(admin, id, "before=2");
    EXPECT_EQ(revisions_of(oldest), (std::vector<long long>{1}));
    EXPECT_TRUE(boost::json::parse(oldest.body).at("next_revision").is_null());
    // A negative before is valid and gives an empty page.
    EXPECT_EQ(history(admin, id, "before=-5").body, R"({"items":[],"next_revision":null})");
    // An empty or non-numeric before, one past the largest signed 64-bit value, an unknown key or
    // a repeated before fail while parsing, before any credential.
    for (const auto& bad : {"before=", "before=x", "before=9223372036854775808", "after=1", "before=1&before=2"}) {
        auto answer = history("", id, bad);
        EXPECT_EQ(answer.status, 400) << bad;
        EXPECT_EQ(answer.body.rfind("Failed to deserialize query string", 0), 0u) << bad;
    }

    // A report: created once, then answered as stored, also to concurrent first requests.
    const std::string report = id_of(90);
    // The first POST to a report id stores a snapshot of the company's counts by kind and state.
    auto made = send(report_request(admin, report));
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.header("cache-control"), "no-store");
    auto snapshot = boost::json::parse(made.body);
    EXPECT_EQ(std::string(snapshot.at("id").as_string()), report);
    EXPECT_EQ(boost::json::serialize(snapshot.at("counts")), R"({"document":{"draft":1}})");
    create(id_of(2), "Later", document("b"));
    // A later record changes nothing: the stored snapshot comes back as it was.
    EXPECT_EQ(send(report_request(admin, report)).body, made.body);
    // The technician may not read reports.
    EXPECT_EQ(send(report_request(technician, report)).status, 403);

    std::vector<HttpRequest> firsts;
    // Six first requests for one new report id, over both protocols, all get the same snapshot,
    // and only one is stored.
    for (int i = 0; i < 6; ++i)
        firsts.push_back(
            report_request(admin, id_of(91), i % 2 ? HttpVersion::http2_prior_knowledge : HttpVersion::http1_1));
    auto answers = send_all(firsts);
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, answers.front().body);
    }
    // Two snapshots in all, one per report id; the second counts both drafts. The review created
    // next may name the first report, unlike the unknown one refused in the integrity test.
    EXPECT_EQ(stored("SELECT count(*) FROM control_plane_private.business_report_snapshots"), "2");
    EXPECT_NE(answers.front().body.find(R"("counts":{"document":{"draft":2}})"), std::string::npos);

    // A review names a report of its company.
    create(id_of(3), "Quarterly review",
           R"({"kind":"review","report_id":")" + report + R"(","summary":"s","decisions":"d","due_on":"2024-01-01"})");
}

}  // namespace
}  // namespace qel::test
