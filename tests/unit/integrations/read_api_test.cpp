// The integration read API without a database: the query record, the
// credential's exact form and digest, the page size, and the OTLP export of a
// findings page with every rule at its boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/json/write.hpp"
#include "endpoint/render.hpp"
#include "integrations/otlp_export.hpp"
#include "integrations/read_api.hpp"

namespace {

using namespace qel;

const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// "ok t a l" with each field "-" when absent, or the status and plain text.
std::string parsed(const std::string& target) {
    core::Request request;
    request.method = "GET";
    request.target = target;
    auto query = integrations::parse_integration_query(request);
    if (!query) return std::to_string(query.error().status) + " " + query.error().body;
    auto text = [](const std::optional<core::Uuid>& id) { return id ? core::uuid_text(*id) : std::string("-"); };
    return "ok " + text(query->target) + " " + text(query->after) + " " +
           (query->limit ? std::to_string(*query->limit) : std::string("-"));
}

TEST(IntegrationQuery, ReadsTheThreeFieldsAndRefusesEverythingElse) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    struct Case {
        std::string target;
        std::string expected;  // a prefix of the answer
    };
    const Case cases[] = {
        {"/x", "ok - - -"},
        {"/x?", "ok - - -"},
        {"/x?limit=0", "ok - - 0"},
        {"/x?limit=4294967295", "ok - - 4294967295"},
        {"/x?target=67E55044-10B1-426F-9247-BB680E5FE0C8&after=67e5504410b1426f9247bb680e5fe0c8&limit=7",
         "ok " + id + " " + id + " 7"},
        {"/x?after=%7B67e55044-10b1-426f-9247-bb680e5fe0c8%7D", "ok - " + id + " -"},
        {"/x?target=urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "ok " + id + " - -"},
        {"/x?limit=abc", "400 Failed to deserialize query string: "},
        {"/x?limit=", "400 Failed to deserialize query string: "},
        {"/x?limit=4294967296", "400 Failed to deserialize query string: "},
        {"/x?limit=-1", "400 Failed to deserialize query string: "},
        {"/x?after=" + id + "&after=" + id, "400 Failed to deserialize query string: "},
        {"/x?cursor=" + id, "400 Failed to deserialize query string: "},
        {"/x?target=", "400 Failed to deserialize query string: "},
        {"/x?target=nope", "400 Failed to deserialize query string: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.target).rfind(c.expected, 0), 0u) << c.target << ": " << parsed(c.target);
}

TEST(IntegrationQuery, LimitIsFiftyByDefaultWithinOneToHundred) {
    integrations::IntegrationQuery q;
    EXPECT_EQ(integrations::integration_limit(q), 50u);
    for (std::uint32_t ok : {1u, 100u}) {
        q.limit = ok;
        EXPECT_EQ(integrations::integration_limit(q), ok);
    }
    for (std::uint32_t bad : {0u, 101u, 4294967295u}) {
        q.limit = bad;
        EXPECT_FALSE(integrations::integration_limit(q)) << bad;
    }
}

TEST(IntegrationCredential, OnlyTheExactFormYieldsADigest) {
    const std::string good = "Bearer qeli_" + digits;
    ASSERT_EQ(good.size(), 76u);
    auto digest = integrations::integration_credential_digest({{"authorization", good}});
    ASSERT_TRUE(digest);
    // The digest covers "qeli_" and the digits, not "Bearer ".
    EXPECT_EQ(*digest, core::sha256("qeli_" + digits));
    EXPECT_TRUE(integrations::integration_credential_digest({{"accept", "x"}, {"authorization", good}}));

    std::string upper = digits;
    upper[10] = 'A';
    struct Case {
        std::string name;
        std::vector<core::Header> headers;
    };
    const std::vector<Case> cases = {
        {"none", {}},
        {"two headers", {{"authorization", good}, {"authorization", good}}},
        {"lower-case bearer", {{"authorization", "bearer qeli_" + digits}}},
        {"two spaces", {{"authorization", "Bearer  qeli_" + digits.substr(1)}}},
        {"tab for the space", {{"authorization", "Bearer\tqeli_" + digits}}},
        {"trailing space", {{"authorization", good + " "}}},
        {"upper-case hex", {{"authorization", "Bearer qeli_" + upper}}},
        {"63 digits", {{"authorization", "Bearer qeli_" + digits.substr(1)}}},
        {"65 digits", {{"authorization", good + "a"}}},
        {"other prefix", {{"authorization", "Bearer qelx_" + digits}}},
        {"a session token", {{"authorization", "Bearer " + digits + "abcd"}}},
        {"non-hex digit", {{"authorization", "Bearer qeli_g" + digits.substr(1)}}},
        {"DEL byte", {{"authorization", "Bearer qeli_\x7f" + digits.substr(1)}}},
        {"high byte", {{"authorization", "Bearer qeli_\xc3" + digits.substr(1)}}},
        {"empty", {{"authorization", ""}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(integrations::integration_credential_digest(c.headers)) << c.name;
}

// ---- OTLP ---------------------------------------------------------------------------

std::string item(const std::string& id, const std::string& asset, const std::string& signal,
                 const std::string& severity, const std::string& ms) {
    return R"({"api":1,"asset_id":)" + asset + R"(,"detected_at":"x","id":)" + id + R"(,"observed_at_unix_ms":)" + ms +
           R"(,"severity":)" + severity + R"(,"signal":)" + signal + "}";
}
std::string good_item(const std::string& field = "", const std::string& value = "") {
    std::string id = "\"f\"", asset = "\"a\"", signal = "\"s\"", severity = "\"warn\"", ms = "5";
    if (field == "id") id = value;
    if (field == "asset_id") asset = value;
    if (field == "signal") signal = value;
    if (field == "severity") severity = value;
    if (field == "ms") ms = value;
    return item(id, asset, signal, severity, ms);
}
std::string page_of(const std::string& items, const std::string& tenant = "\"T\"", const std::string& cursor = "null") {
    return R"({"api_version":"1","items":[)" + items + R"(],"next_cursor":)" + cursor + R"(,"tenant_id":)" + tenant +
           "}";
}

// The document's text, or the failure status.
std::string exported(const std::string& page) {
    auto value = core::json::parse_value(page);
    if (!value) return "not JSON";
    auto document = integrations::findings_otlp_document(*value);
    if (!document) return std::to_string(core::status_code(document.status()));
    return core::json::to_json(*document);
}

std::string attribute(const std::string& key, const std::string& text) {
    return R"({"key":")" + key + R"(","value":{"stringValue":")" + text + R"("}})";
}
std::string point(const std::string& as_int, const std::string& id, const std::string& asset, const std::string& signal,
                  const std::string& nanos) {
    return R"({"asInt":")" + as_int + R"(","attributes":[)" + attribute("qel.finding.id", id) + "," +
           attribute("qel.asset.id", asset) + "," + attribute("qel.signal", signal) + R"(],"timeUnixNano":")" + nanos +
           R"("})";
}
std::string document(const std::string& tenant, const std::string& points) {
    return R"({"resourceMetrics":[{"resource":{"attributes":[)" + attribute("service.name", "qel-control-plane") + "," +
           attribute("qel.tenant.id", tenant) +
           R"(]},"scopeMetrics":[{"metrics":[{"description":"Recorded finding severity: info=0, warn=1, critical=2. )"
           R"(Not a current device-health attestation.","gauge":{"dataPoints":[)" +
           points +
           R"(]},"name":"qel.finding.severity","unit":"1"}],"scope":{"name":"qel.integrations","version":"1"}}]}]})";
}

TEST(OtlpExport, TheExactDocument) {
    const std::string page = page_of(item(R"("f1")", R"("a1")", R"("cpu.load")", R"("warn")", "1700000000123") + "," +
                                         item(R"("f2")", R"("")", R"("disk é")", R"("critical")", "1") + "," +
                                         item(R"("f3")", R"("a1")", R"("x")", R"("info")", "9223372036854"),
                                     R"("7c6b2a0e-0000-4000-8000-000000000001")", R"("f3")");
    EXPECT_EQ(
        exported(page),
        R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"qel-control-plane"}},)"
        R"({"key":"qel.tenant.id","value":{"stringValue":"7c6b2a0e-0000-4000-8000-000000000001"}}]},)"
        R"("scopeMetrics":[{"metrics":[{"description":"Recorded finding severity: info=0, warn=1, critical=2. Not a )"
        R"(current device-health attestation.","gauge":{"dataPoints":[)"
        R"({"asInt":"1","attributes":[{"key":"qel.finding.id","value":{"stringValue":"f1"}},)"
        R"({"key":"qel.asset.id","value":{"stringValue":"a1"}},{"key":"qel.signal","value":{"stringValue":"cpu.load"}}],)"
        R"("timeUnixNano":"1700000000123000000"},)"
        R"({"asInt":"2","attributes":[{"key":"qel.finding.id","value":{"stringValue":"f2"}},)"
        R"({"key":"qel.asset.id","value":{"stringValue":""}},{"key":"qel.signal","value":{"stringValue":"disk é"}}],)"
        R"("timeUnixNano":"1000000"},)"
        R"({"asInt":"0","attributes":[{"key":"qel.finding.id","value":{"stringValue":"f3"}},)"
        R"({"key":"qel.asset.id","value":{"stringValue":"a1"}},{"key":"qel.signal","value":{"stringValue":"x"}}],)"
        R"("timeUnixNano":"9223372036854000000"}]},"name":"qel.finding.severity","unit":"1"}],)"
        R"("scope":{"name":"qel.integrations","version":"1"}}]}]})");
    EXPECT_EQ(exported(page_of("")), document("T", ""));
}

TEST(OtlpExport, EveryRuleAtItsBoundaries) {
    const std::string b128(128, 'b');
    const std::string e64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "é";
        return s;
    }();
    struct Pass {
        std::string name;
        std::string field;
        std::string value;
        std::string expected_point;
    };
    const Pass passes[] = {
        {"largest time", "ms", "9223372036854", point("1", "f", "a", "s", "9223372036854000000")},
        {"time 1", "ms", "1", point("1", "f", "a", "s", "1000000")},
        {"128-byte id", "id", '"' + b128 + '"', point("1", b128, "a", "s", "5000000")},
        {"128-byte signal of two-byte characters", "signal", '"' + e64 + '"', point("1", "f", "a", e64, "5000000")},
        {"empty asset id", "asset_id", R"("")", point("1", "f", "", "s", "5000000")},
        {"empty id and signal", "id", R"("")", point("1", "", "a", "s", "5000000")},
        {"info", "severity", R"("info")", point("0", "f", "a", "s", "5000000")},
        {"critical", "severity", R"("critical")", point("2", "f", "a", "s", "5000000")},
        {"U+00A0 is no control", "signal", R"("a\u00a0b")", point("1", "f", "a", "a\u00a0b", "5000000")},
    };
    for (const auto& p : passes)
        EXPECT_EQ(exported(page_of(good_item(p.field, p.value))), document("T", p.expected_point)) << p.name;

    struct Refusal {
        std::string name;
        std::string page;
    };
    const std::vector<Refusal> refusals = {
        {"severity Info", page_of(good_item("severity", R"("Info")"))},
        {"severity error", page_of(good_item("severity", R"("error")"))},
        {"severity a number", page_of(good_item("severity", "1"))},
        {"time 0", page_of(good_item("ms", "0"))},
        {"time -5", page_of(good_item("ms", "-5"))},
        {"time 1.5", page_of(good_item("ms", "1.5"))},
        {"time 1000.0", page_of(good_item("ms", "1000.0"))},
        {"time 1e3", page_of(good_item("ms", "1e3"))},
        {"time a string", page_of(good_item("ms", R"("5")"))},
        {"time past the largest", page_of(good_item("ms", "9223372036855"))},
        {"time 2^64 - 1", page_of(good_item("ms", "18446744073709551615"))},
        {"129-byte id", page_of(good_item("id", '"' + std::string(129, 'b') + '"'))},
        {"129-byte asset id", page_of(good_item("asset_id", '"' + std::string(129, 'b') + '"'))},
        {"id null", page_of(good_item("id", "null"))},
        {"asset id a number", page_of(good_item("asset_id", "7"))},
        {"signal with a line feed", page_of(good_item("signal", R"("a\nb")"))},
        {"signal with a tab", page_of(good_item("signal", R"("a\tb")"))},
        {"signal with U+0085", page_of(good_item("signal", R"("a\u0085b")"))},
        {"signal with U+009F", page_of(good_item("signal", R"("\u009f")"))},
        {"signal with DEL", page_of(good_item("signal", R"("\u007f")"))},
        {"id with NUL", page_of(good_item("id", R"("\u0000")"))},
        {"item missing its signal", page_of(R"({"asset_id":"a","id":"f","observed_at_unix_ms":5,"severity":"warn"})")},
        {"item not an object", page_of("[]")},
        {"a bad item after a good one", page_of(good_item() + "," + good_item("severity", R"("WARN")"))},
        {"tenant missing", R"({"items":[],"next_cursor":null})"},
        {"tenant a number", page_of("", "5")},
        {"tenant null", page_of("", "null")},
        {"items missing", R"({"tenant_id":"T"})"},
        {"items an object", R"({"items":{},"tenant_id":"T"})"},
        {"page an array", "[]"},
        {"page null", "null"},
    };
    for (const auto& r : refusals) EXPECT_EQ(exported(r.page), "503") << r.name;

    std::string hundred, hundred_one;
    for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + good_item();
    hundred_one = hundred + "," + good_item();
    EXPECT_NE(exported(page_of(hundred)), "503");
    EXPECT_EQ(exported(page_of(hundred_one)), "503");
}

// The rendered answer of a page: status, body, cursor header.
core::Response answered(const std::string& page) {
    auto value = core::json::parse_value(page);
    EXPECT_TRUE(value) << page;
    return endpoint::render(integrations::findings_otlp_answer(*value));
}

TEST(OtlpExport, TheCursorHeaderOnlyForAStringCursor) {
    auto with = answered(page_of(good_item(), "\"T\"", R"("67e55044-10b1-426f-9247-bb680e5fe0c8")"));
    EXPECT_EQ(with.status, 200);
    EXPECT_EQ(with.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(with.header("x-qel-next-cursor").value_or(""), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(with.body, document("T", point("1", "f", "a", "s", "5000000")));
    // Any string is passed through, a TAB included.
    EXPECT_EQ(answered(page_of("", "\"T\"", R"("a\tb")")).header("x-qel-next-cursor").value_or(""), "a\tb");
    for (const std::string cursor : {"null", "5", "{}", "[\"x\"]"}) {
        auto without = answered(page_of("", "\"T\"", cursor));
        EXPECT_EQ(without.status, 200) << cursor;
        EXPECT_FALSE(without.header("x-qel-next-cursor")) << cursor;
    }
    EXPECT_FALSE(answered(R"({"items":[],"tenant_id":"T"})").header("x-qel-next-cursor"));
    for (const std::string cursor : {R"("a\nb")", R"("\u0000")", R"("x\u007f")", R"("\u001f")"}) {
        auto refused = answered(page_of("", "\"T\"", cursor));
        EXPECT_EQ(refused.status, 500) << cursor;
        EXPECT_EQ(refused.body, R"({"error":"service_unavailable"})") << cursor;
        EXPECT_FALSE(refused.header("x-qel-next-cursor")) << cursor;
    }
    // A page the export refuses is 503 whatever its cursor.
    EXPECT_EQ(answered(page_of("", "5", R"("a\nb")")).status, 503);
}

}  // namespace
