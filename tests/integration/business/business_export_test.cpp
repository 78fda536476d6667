// The business export route through the real server and database: pages of
// five with the cursor header in all three formats, the order of its checks,
// and, through an export function replaced as the owner, the size limit, the
// renderer and cursor failures and that a failed export commits nothing.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

// Builds a record id from n, zero-padded to twelve digits after a fixed prefix: 7 gives
// 30000000-0000-4000-8000-000000000007. For n of up to twelve digits the ids sort as text in the
// same order as their numbers, which the expected pages below rely on, since records come back in
// id order.
std::string id_of(int n) {
    std::string digits = std::to_string(n);
    return "30000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// Serializes the title as a JSON string literal, quotes included, so titles with quotes,
// backslashes, line breaks or tabs still make a valid request body.
std::string json_text(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

// A put at expected_revision 0, which creates a new record; details is spliced in as raw JSON, so
// callers pass an object literal.
std::string put_body(const std::string& id, const std::string& title, const std::string& details) {
    return R"({"action":"put","id":")" + id + R"(","expected_revision":0,"title":)" + json_text(title) +
           R"(,"visibility":"internal","details":)" + details + "}";
}

// The exact content types the CSV and calendar forms must carry, compared as whole header values.
const std::string csv_type = "text/csv; charset=utf-8";
const std::string ics_type = "text/calendar; charset=utf-8";
// The fixed lines every calendar starts with, each ended by CR LF; events follow and END:VCALENDAR
// closes it.
const std::string calendar_head =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quelmora//Business export v1//EN\r\nCALSCALE:GREGORIAN\r\n";
// The CSV column line, present even when a page has no records, as the billing case of
// OrderOfChecks shows; its 59 bytes count toward the size limit.
const std::string csv_header = "id,kind,title,state,revision,currency,amount_minor,due_on\r\n";

// The headers the route sets, in the order they came.
std::vector<std::string> export_headers(const HttpResponse& r) {
    std::vector<std::string> names;
    // Keeps only these four headers, in arrival order and with duplicates, so the comparisons
    // ignore whatever else the server adds but still catch a reordered or repeated header.
    for (const auto& [name, value] : r.headers)
        if (name == "content-type" || name == "cache-control" || name == "x-content-type-options" ||
            name == "x-qel-next-cursor")
            names.push_back(name);
    return names;
}

// Each test runs its own server process against db, with one company and a company_admin session
// made in SetUp; further rights and records come from the owner connection or the API.
class BusinessExport : public ::testing::Test {
protected:
    void SetUp() override {
        // The server process gets the test database's URL through its environment.
        server = ServerProcess::start({{"QEL_DATABASE_URL", db.url()}});
        // The new company's id as returned by the admin function; every export URL is built from
        // it.
        company = scalar("SELECT control_plane_admin.create_tenant('Acme Ltd')");
        admin = session_for("company_admin");
    }

    Sql& sql() { return db.owner(); }
    std::string scalar(const std::string& q) { return sql().scalar(q); }

    // Makes a principal with a membership of the given role in the company and a session for it.
    // The database gets only the SHA-256 digest of the token; the raw token is what requests carry
    // in the Bearer header.
    std::string session_for(const std::string& role) {
        std::string principal = scalar("SELECT control_plane_admin.create_principal('Pat')");
        sql().exec("SELECT control_plane_admin.set_company_membership('" + company + "', '" + principal + "', '" +
                   role + "')");
        std::string token = random_token();
        sql().exec("SELECT control_plane_admin.issue_company_session('" + principal + "', sha256(convert_to('" + token +
                   "', 'UTF8')))");
        return token;
    }

    // An empty query adds no question mark and an empty token adds no authorization header, which
    // the no-credential cases need; HTTP/1.1 unless a version is given.
    HttpRequest export_request(const std::string& query, const std::string& token,
                               HttpVersion version = HttpVersion::http1_1) {
        HttpRequest r;
        r.url = server->base_url() + "/api/v1/companies/" + company + "/business/export" +
                (query.empty() ? "" : "?" + query);
        r.version = version;
        if (!token.empty()) r.headers.push_back({"authorization", "Bearer " + token});
        return r;
    }
    // An empty token falls back to the admin session, so requests without a credential have to go
    // through export_request directly.
    HttpResponse export_page(const std::string& query, const std::string& token = "") {
        return send(export_request(query, token.empty() ? admin : token));
    }

    // Creates a record through the change route as admin. The ASSERT returns only from this
    // helper, not from the test, so a failed create is reported and the test carries on.
    void create(const std::string& id, const std::string& title, const std::string& details) {
        HttpRequest r;
        r.method = "POST";
        r.url = server->base_url() + "/api/v1/companies/" + company + "/business";
        r.headers = {{"authorization", "Bearer " + admin}, {"content-type", "application/json"}};
        r.body = put_body(id, title, details);
        auto answer = send(r);
        ASSERT_EQ(answer.status, 200) << title << ": " << answer.body;
    }

    // The export function replaced, as its owner, by one answering `page` (an
    // SQL expression) that first notes the call in a table of its own, so that
    // a test sees whether the export's transaction was committed.
    void replace_export(const std::string& page) {
        // IF NOT EXISTS keeps the table, and its count, across several replacements within one
        // test.
        sql().exec("CREATE TABLE IF NOT EXISTS control_plane_private.export_calls (n serial)");
        // The argument types and the jsonb result match the function being replaced, so CREATE OR
        // REPLACE replaces it instead of adding an overload. The insert runs in the same
        // transaction as the route's call, so its row survives only if the route commits.
        sql().exec(
            "CREATE OR REPLACE FUNCTION control_plane_private.business_export(p_token_digest bytea, p_company uuid, "
            "p_kind text, p_after uuid) RETURNS jsonb LANGUAGE plpgsql VOLATILE SECURITY DEFINER "
            "SET search_path = pg_catalog, pg_temp AS $f$ BEGIN "
            "INSERT INTO control_plane_private.export_calls DEFAULT VALUES; RETURN " +
            page + "; END $f$");
    }
    // Counts, through the superuser connection, how many calls of the replaced function were
    // committed.
    int committed_calls() {
        return std::stoi(db.superuser().scalar("SELECT count(*) FROM control_plane_private.export_calls"));
    }

    // Declared before server, so it is built first and destroyed only after the server process is
    // gone.
    TestDatabase db;
    std::unique_ptr<ServerProcess> server;
    std::string company;
    std::string admin;
};

// Each case pins a refusal to its step: format errors and unknown or repeated keys come before the
// credential, the credential before the right to export.
TEST_F(BusinessExport, OrderOfChecks) {
    const std::string technician = session_for("technician");
    const std::string billing = session_for("billing");
    struct Case {
        std::string name;
        std::string query;
        std::string token;
        long status;
        std::string body;  // empty: not compared
    };
    const std::string invalid = R"({"error":"invalid_request"})";
    // Formats are matched exactly: CSV in capitals, xlsx and an empty value are all 400 even with
    // no credential. An unknown kind with an admin session is also invalid_request. A billing
    // session may export, and with no records its CSV is just the column line; no query string at
    // all is a valid JSON request.
    const std::vector<Case> cases = {
        {"format in capitals, no credential", "format=CSV", "", 400, invalid},
        {"unknown format, no credential", "format=xlsx", "", 400, invalid},
        {"empty format, no credential", "format=", "", 400, invalid},
        {"unknown key", "limit=5", "", 400, ""},
        {"repeated key", "format=csv&format=csv", admin, 400, ""},
        {"cursor not a UUID", "after=zzz", admin, 400, ""},
        {"no credential", "format=csv", "", 401, R"({"error":"unauthorized"})"},
        {"unknown session", "format=ics", "not-a-session", 401, R"({"error":"unauthorized"})"},
        {"no export right", "format=csv", technician, 403, R"({"error":"forbidden"})"},
        {"unknown kind", "kind=spaceship", admin, 400, invalid},
        {"billing may export", "format=csv", billing, 200, csv_header},
        {"no query string", "", admin, 200, ""},
    };
    // Every case runs once over HTTP/1.1 and once over HTTP/2 with prior knowledge, reusing the
    // same sessions.
    for (HttpVersion version : {HttpVersion::http1_1, HttpVersion::http2_prior_knowledge}) {
        for (const auto& c : cases) {
            auto r = send(export_request(c.query, c.token, version));
            EXPECT_EQ(r.status, c.status) << c.name;
            // The body is compared only when the case gives one; for some refusals the exact text
            // isn't fixed here.
            if (!c.body.empty()) {
                EXPECT_EQ(r.body, c.body) << c.name;
            }
            // Refusals never carry the nosniff header; only successful exports set it.
            if (c.status != 200) {
                EXPECT_FALSE(r.header("x-content-type-options")) << c.name;
            }
        }
    }
    // A company segment that isn't a UUID is refused with 400 and a text/plain body, unlike the
    // JSON error bodies of the cases above.
    HttpRequest bad_company = export_request("", admin);
    bad_company.url = server->base_url() + "/api/v1/companies/not-a-uuid/business/export";
    auto refused = send(bad_company);
    EXPECT_EQ(refused.status, 400);
    // value_or("") turns a missing header into a failed find instead of an exception.
    EXPECT_NE(refused.header("content-type").value_or("").find("text/plain"), std::string::npos);

    // With no records the JSON page has empty items and a null cursor; the stamp is read back
    // first so the whole body, keys in byte order, can be compared.
    auto empty = export_page("");
    const std::string stamp(boost::json::parse(empty.body).at("export_stamp").as_string());
    EXPECT_EQ(empty.body, R"({"export_stamp":")" + stamp + R"(","items":[],"next_cursor":null})");
    // Sixteen characters, the length of a stamp such as 20260301T101500Z used by the replaced
    // functions below.
    EXPECT_EQ(stamp.size(), 16u);
}

TEST_F(BusinessExport, TwelveRecordsInPagesOfFive) {
    // The vendor and project come first because the renewals, licence and tasks below name them by
    // id.
    create(id_of(1), "Vendor", R"({"kind":"vendor","contact_reference":"sales","notes":"n"})");
    create(id_of(2), "Project",
           R"({"kind":"project","starts_on":"2026-01-01","ends_on":"2026-12-31","description":"d","budget_id":null})");
    const std::string vendor = id_of(1), project = id_of(2);
    auto renewal = [&](const std::string& due, int amount) {
        return R"({"kind":"renewal","vendor_id":")" + vendor + R"(","due_on":")" + due + R"(","amount_minor":)" +
               std::to_string(amount) + R"(,"currency":"usd","description":"yearly"})";
    };
    auto task = [&](const std::string& due) {
        return R"({"kind":"task","project_id":")" + project + R"(","assigned_to":null,"due_on":")" + due +
               R"(","description":"do it"})";
    };
    // Thirty characters of three bytes each, 90 bytes, long enough to make the calendar fold a
    // summary line between whole characters.
    std::string euros;
    for (int i = 0; i < 30; ++i) euros += "\xe2\x82\xac";
    // Titles starting with characters that spreadsheets read as formulas; the expected CSV below
    // shows the checked ones prefixed with an apostrophe.
    create(id_of(3), "=HYPERLINK(\"http://x\")", renewal("2026-05-01", 12345));
    create(id_of(4), "  +1 task", task("2026-06-02"));
    create(id_of(5), " a licence",
           R"({"kind":"license","vendor_id":")" + vendor +
               R"(","seats":10,"due_on":"2026-07-03","amount_minor":0,"currency":"usd"})");
    create(id_of(6), "Campaign",
           R"({"kind":"campaign","objective":"o","audience_note":"a","consent_basis":"c","due_on":"2026-08-04"})");
    create(id_of(7), "-5 cancelled", task("2026-09-05"));
    // A quote, comma, semicolon, backslash and line break in one title, to check the escaping of
    // both CSV and calendar.
    create(id_of(8), "Quote \"this\", a;b\\c\nnext line", renewal("2026-10-06", 1));
    create(id_of(9), euros, task("2026-11-07"));
    create(id_of(10), "Budget",
           R"({"kind":"budget","starts_on":"2026-01-01","ends_on":"2026-12-31","amount_minor":500,"currency":"usd"})");
    create(id_of(11), "@mention\tand tab", task("2026-12-08"));
    create(id_of(12), "\tTab first", R"({"kind":"document","body":"b","secret_reference":null})");
    {
        // Cancels record 7, taking it from revision 1 to 2; the CSV shows state cancelled and
        // revision 2, and the calendar leaves it out.
        HttpRequest r;
        r.method = "POST";
        r.url = server->base_url() + "/api/v1/companies/" + company + "/business";
        r.headers = {{"authorization", "Bearer " + admin}, {"content-type", "application/json"}};
        r.body = R"({"action":"transition","id":")" + id_of(7) + R"(","expected_revision":1,"state":"cancelled"})";
        ASSERT_EQ(send(r).status, 200);
    }

    // JSON pages 5, 5, 2 with the cursor header, then none.
    std::vector<std::vector<std::string>> pages;
    std::optional<std::string> after;
    // Four requests at most: if the third page still gave a cursor, a fourth page would be stored
    // and the size check below would fail instead of looping on.
    for (int i = 0; i < 4; ++i) {
        auto r = export_page(after ? "after=" + *after : "");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("cache-control"), "no-store");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        auto page = boost::json::parse(r.body);
        std::vector<std::string> ids;
        for (const auto& item : page.at("items").as_array()) ids.emplace_back(item.at("id").as_string());
        pages.push_back(ids);
        const auto& cursor = page.at("next_cursor");
        // A text cursor is also sent as a header, exactly once and last of the four; it is the id
        // of the page's last record and is passed back as after.
        if (cursor.is_string()) {
            EXPECT_EQ(r.header("x-qel-next-cursor"), std::string(cursor.as_string()));
            EXPECT_EQ(r.header_count("x-qel-next-cursor"), 1u);
            EXPECT_EQ(export_headers(r), (std::vector<std::string>{"content-type", "cache-control",
                                                                   "x-content-type-options", "x-qel-next-cursor"}));
            after = std::string(cursor.as_string());
        } else {
            // A null cursor means no header at all, not an empty one.
            EXPECT_FALSE(r.header("x-qel-next-cursor"));
            EXPECT_EQ(export_headers(r),
                      (std::vector<std::string>{"content-type", "cache-control", "x-content-type-options"}));
            break;
        }
    }
    // Twelve records in id order make pages of 5, 5 and 2, with cursors id 5 and id 10.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], (std::vector<std::string>{id_of(1), id_of(2), id_of(3), id_of(4), id_of(5)}));
    EXPECT_EQ(pages[1], (std::vector<std::string>{id_of(6), id_of(7), id_of(8), id_of(9), id_of(10)}));
    EXPECT_EQ(pages[2], (std::vector<std::string>{id_of(11), id_of(12)}));
    // After the last record: an empty page.
    auto past = export_page("after=" + id_of(12));
    // A cursor past the last record is accepted and gives an empty page with no cursor header.
    EXPECT_EQ(boost::json::parse(past.body).at("items").as_array().size(), 0u);
    EXPECT_FALSE(past.header("x-qel-next-cursor"));

    // The three formats of the second page agree, with the same cursor header.
    const std::string second = "after=" + id_of(5);
    // The same page in all three formats, with the query keys in different orders; the cursor
    // header is id 10 even for CSV and calendar, whose bodies don't contain it.
    auto json = export_page(second + "&format=json");
    auto csv = export_page(second + "&format=csv");
    auto ics = export_page("format=ics&" + second);
    ASSERT_EQ(csv.status, 200) << csv.body;
    ASSERT_EQ(ics.status, 200) << ics.body;
    for (const auto* r : {&json, &csv, &ics}) {
        EXPECT_EQ(r->header("x-qel-next-cursor"), id_of(10));
        EXPECT_EQ(export_headers(*r), (std::vector<std::string>{"content-type", "cache-control",
                                                                "x-content-type-options", "x-qel-next-cursor"}));
    }
    EXPECT_EQ(csv.header("content-type"), csv_type);
    EXPECT_EQ(ics.header("content-type"), ics_type);
    // Every CSV field is quoted, numbers included; a missing currency, amount or due date is an
    // empty field. Inside quotes a quote is doubled and the line break stays raw, and the title
    // starting with a minus gets an apostrophe in front.
    EXPECT_EQ(csv.body,
              csv_header + "\"" + id_of(6) +
                  "\",\"campaign\",\"Campaign\",\"draft\",\"1\",\"\",\"\",\"2026-08-04\"\r\n" + "\"" + id_of(7) +
                  "\",\"task\",\"'-5 cancelled\",\"cancelled\",\"2\",\"\",\"\",\"2026-09-05\"\r\n" + "\"" + id_of(8) +
                  "\",\"renewal\",\"Quote \"\"this\"\", a;b\\c\nnext line\",\"draft\",\"1\",\"usd\",\"1\","
                  "\"2026-10-06\"\r\n" +
                  "\"" + id_of(9) + "\",\"task\",\"" + euros + "\",\"draft\",\"1\",\"\",\"\",\"2026-11-07\"\r\n" +
                  "\"" + id_of(10) + "\",\"budget\",\"Budget\",\"draft\",\"1\",\"usd\",\"500\",\"\"\r\n");
    // The calendar's own stamp: another statement's may differ by a second.
    const auto at = ics.body.find("DTSTAMP:");
    ASSERT_NE(at, std::string::npos);
    // DTSTAMP: is 8 characters, the stamp after it 16.
    const std::string stamp = ics.body.substr(at + 8, 16);
    // The JSON stamp comes from a separate request and is checked only by its length.
    EXPECT_EQ(std::string(boost::json::parse(json.body).at("export_stamp").as_string()).size(), 16u);
    // One expected event; both records here are at revision 1, and the expected SEQUENCE is 1.
    auto event = [&](int n, const std::string& date, const std::string& summary) {
        return "BEGIN:VEVENT\r\nUID:" + id_of(n) + "@qel-business\r\nDTSTAMP:" + stamp +
               "\r\nDTSTART;VALUE=DATE:" + date + "\r\n" + summary + "SEQUENCE:1\r\n" +
               "CLASS:PRIVATE\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n";
    };
    // The summary line is SUMMARY: (8 bytes) plus 90. After 21 characters it holds 71 bytes; a
    // 22nd would make 74, over the 73 a line may hold before its CR LF, and characters are never
    // split, so the other 9 go on a continuation line that starts with a space.
    std::string first21, last9;
    for (int i = 0; i < 21; ++i) first21 += "\xe2\x82\xac";
    for (int i = 0; i < 9; ++i) last9 += "\xe2\x82\xac";
    // Only the renewal and the task of this page become events; the campaign, the cancelled task
    // and the budget give none. In the summary a comma, semicolon and backslash get a backslash
    // before them and the line break becomes \n, while quotes stay as they are.
    const std::string expected =
        calendar_head + event(8, "20261006", "SUMMARY:Quote \"this\"\\, a\\;b\\\\c\\nnext line\r\n") +
        event(9, "20261107", "SUMMARY:" + first21 + "\r\n " + last9 + "\r\n") + "END:VCALENDAR\r\n";
    EXPECT_EQ(ics.body, expected);

    // The first page as a calendar: renewal, task and licence; the kind filter.
    auto first_ics = export_page("format=ics");
    // On the first page only records 3, 4 and 5 become events, yet the cursor is still id 5: it
    // follows the page of records, not the events written.
    EXPECT_EQ(first_ics.header("x-qel-next-cursor"), id_of(5));
    for (int n : {3, 4, 5}) EXPECT_NE(first_ics.body.find("UID:" + id_of(n) + "@"), std::string::npos) << n;
    for (int n : {1, 2}) EXPECT_EQ(first_ics.body.find("UID:" + id_of(n) + "@"), std::string::npos) << n;
    // Filtered to tasks there are four records, fewer than a page, and no cursor; the mention
    // title gets its apostrophe and keeps its tab inside the quotes.
    auto tasks = export_page("kind=task&format=csv");
    EXPECT_EQ(tasks.status, 200);
    EXPECT_FALSE(tasks.header("x-qel-next-cursor"));
    EXPECT_EQ(tasks.body.find("\"budget\""), std::string::npos);
    EXPECT_NE(tasks.body.find("\"'@mention\tand tab\""), std::string::npos);
}

TEST_F(BusinessExport, SizeLimitOfRenderedText) {
    // CSV: header, then "", "", "<title>", "", "null", "", "", "" and CR LF.
    const std::size_t csv_fixed = csv_header.size() + 29;
    const std::string uid = "2a000000-0000-4000-8000-0000000000ab";
    // Predicts the calendar size for a title length: content is SUMMARY: plus the title, the first
    // line holds 73 bytes of it and each continuation 72 more, and every fold adds 3 bytes of CR
    // LF and space. For 98 bytes of content that is (98 - 73 + 71) / 72 = 1 fold.
    auto ics_size = [&](std::size_t title) {
        const std::size_t content = 8 + title;
        const std::size_t folds = content > 73 ? (content - 73 + 71) / 72 : 0;
        return calendar_head.size() + std::string("BEGIN:VEVENT\r\n").size() +
               ("UID:" + uid + "@qel-business\r\n").size() + std::string("DTSTAMP:20260301T101500Z\r\n").size() +
               std::string("DTSTART;VALUE=DATE:20260430\r\n").size() + content + 2 + 3 * folds +
               std::string("SEQUENCE:1\r\n").size() +
               std::string("CLASS:PRIVATE\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n").size() +
               std::string("END:VCALENDAR\r\n").size();
    };
    // Searches upward from 60,000 for a title giving exactly 65,536 bytes while one more byte
    // gives 65,537; where one more byte starts a new fold it adds 4 bytes and would skip 65,536,
    // so both sizes are required.
    std::size_t ics_title = 60'000;
    while (!(ics_size(ics_title) == 65'536 && ics_size(ics_title + 1) == 65'537)) ++ics_title;

    struct Case {
        std::string format;
        std::size_t title;
        long status;
    };
    const std::vector<Case> cases = {
        {"csv", 65'536 - csv_fixed, 200},
        {"csv", 65'537 - csv_fixed, 413},
        {"ics", ics_title, 200},
        {"ics", ics_title + 1, 413},
    };
    int commits = 0;
    for (const auto& c : cases) {
        // A CSV row needs only a title, but a calendar event also needs the id, kind, state,
        // revision and due date.
        const std::string item = c.format == "csv"
                                     ? "jsonb_build_object('title', repeat('x', " + std::to_string(c.title) + "))"
                                     : "jsonb_build_object('id', '" + uid +
                                           "', 'kind', 'task', 'state', 'active', 'revision', 1, "
                                           "'details', jsonb_build_object('due_on', '2026-04-30'), "
                                           "'title', repeat('x', " +
                                           std::to_string(c.title) + "))";
        // The cursor c1 isn't a UUID and is still sent as the header on success; the fixed stamp
        // gives DTSTAMP a known length.
        replace_export("jsonb_build_object('items', jsonb_build_array(" + item +
                       "), 'next_cursor', 'c1', 'export_stamp', '20260301T101500Z')");
        auto r = export_page("format=" + c.format);
        ASSERT_EQ(r.status, c.status) << c.format << " " << c.title;
        if (c.status == 200) {
            ++commits;
            // A success sits exactly at the limit, which applies to the rendered text.
            EXPECT_EQ(r.body.size(), 65'536u) << c.format;
            EXPECT_EQ(r.header("x-qel-next-cursor"), "c1");
        } else {
            // An oversized render is a 413 with neither the cursor nor the nosniff header.
            EXPECT_EQ(r.body, R"({"error":"payload_too_large"})");
            EXPECT_FALSE(r.header("x-qel-next-cursor"));
            EXPECT_FALSE(r.header("x-content-type-options"));
        }
        // The count rises only with successes, so a 413 rolls back the function's insert along
        // with the rest of the export's transaction.
        EXPECT_EQ(committed_calls(), commits) << c.format << " " << c.title;
    }
}

TEST_F(BusinessExport, RendererAndCursorFailures) {
    const std::string unavailable = R"({"error":"service_unavailable"})";
    // A renewal item complete enough for every format, with its id in capitals.
    const std::string good =
        "jsonb_build_object('id', '2A000000-0000-4000-8000-0000000000AB', 'kind', 'renewal', "
        "'state', 'draft', 'title', 't', 'revision', 2, 'details', "
        "jsonb_build_object('due_on', '2026-04-30'))";
    // Wraps one item in a page object and appends further key-value pairs given as SQL text, such
    // as a stamp or a cursor.
    auto page = [](const std::string& item, const std::string& rest) {
        return "jsonb_build_object('items', jsonb_build_array(" + item + ")" + rest + ")";
    };
    const std::string stamp = ", 'export_stamp', '20260301T101500Z'";
    struct Case {
        std::string name;
        std::string page;
        // Statuses for json, csv and ics.
        long json, csv, ics;
        std::optional<std::string> cursor;  // the header expected on successes
    };
    // The JSON form passes most content through, while the calendar needs a proper date, a UUID id
    // and a 16-character stamp. A cursor that isn't text gives no header but no error, a tab in it
    // is kept, and other control characters, line breaks and DEL fail every format. A non-object
    // page breaks CSV and calendar only, a SQL NULL breaks all three, and an oversized page gives
    // 503 as JSON and 413 as CSV while the calendar succeeds.
    const std::vector<Case> cases = {
        {"a good page", page(good, stamp + ", 'next_cursor', 'abc\tdef'"), 200, 200, 200, "abc\tdef"},
        {"bad date shape",
         page("jsonb_set(" + good + ", '{details,due_on}', '\"2026-4-30\"')", stamp + ", 'next_cursor', null"), 200,
         200, 503, std::nullopt},
        {"id not a UUID", page("jsonb_set(" + good + ", '{id}', '\"nope\"')", stamp), 200, 200, 503, std::nullopt},
        {"no stamp", page(good, ""), 200, 200, 503, std::nullopt},
        {"15-character stamp", page(good, ", 'export_stamp', '20260301T10150Z'"), 200, 200, 503, std::nullopt},
        {"cursor a number", page(good, stamp + ", 'next_cursor', 5"), 200, 200, 200, std::nullopt},
        {"cursor with a control character", page(good, stamp + ", 'next_cursor', 'a' || chr(1)"), 503, 503, 503,
         std::nullopt},
        {"cursor with a line break", page(good, stamp + ", 'next_cursor', 'a' || chr(10) || 'b'"), 503, 503, 503,
         std::nullopt},
        {"cursor with DEL", page(good, stamp + ", 'next_cursor', 'a' || chr(127)"), 503, 503, 503, std::nullopt},
        {"not an object", "'[]'::jsonb", 200, 503, 503, std::nullopt},
        {"SQL NULL", "NULL", 503, 503, 503, std::nullopt},
        {"JSON over 1 MiB", page("jsonb_build_object('title', repeat('x', 1048576))", stamp), 503, 413, 200,
         std::nullopt},
    };
    int commits = 0;
    for (const auto& c : cases) {
        replace_export(c.page);
        // Each case is requested in all three formats, each request a fresh call of the replaced
        // function.
        const std::pair<std::string, long> formats[] = {{"json", c.json}, {"csv", c.csv}, {"ics", c.ics}};
        for (const auto& [format, status] : formats) {
            auto r = export_page("format=" + format);
            EXPECT_EQ(r.status, status) << c.name << " as " << format << ": " << r.body.substr(0, 200);
            // Successes are committed and counted, with the case's cursor header or none.
            if (status == 200) {
                ++commits;
                EXPECT_EQ(r.header("x-qel-next-cursor"), c.cursor) << c.name << " as " << format;
                EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
            } else {
                // Only 503 bodies are compared here; the 413 body is checked in
                // SizeLimitOfRenderedText.
                if (status == 503) {
                    EXPECT_EQ(r.body, unavailable) << c.name << " as " << format;
                }
                EXPECT_FALSE(r.header("x-qel-next-cursor"));
                EXPECT_FALSE(r.header("x-content-type-options"));
            }
            // A 503 or 413 leaves the count unchanged, so those answers roll back the export's
            // transaction too.
            EXPECT_EQ(committed_calls(), commits) << c.name << " as " << format;
        }
    }
    // The JSON form passes the page through with its keys in byte order, a
    // non-text cursor included.
    replace_export(R"('{"z":1,"next_cursor":5,"items":[{"b":1,"a":2}]}'::jsonb)");
    // Keys are re-sorted by bytes at every depth: b and a become a and b, and z moves after
    // next_cursor, unlike jsonb's own order, which puts shorter keys first. The numeric cursor
    // stays in the body but gives no header.
    auto json = export_page("");
    EXPECT_EQ(json.body, R"({"items":[{"a":2,"b":1}],"next_cursor":5,"z":1})");
    EXPECT_FALSE(json.header("x-qel-next-cursor"));
}

}  // namespace
}  // namespace qel::test
