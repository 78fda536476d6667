// The export renderers over crafted pages: CSV cells that no spreadsheet
// evaluates, calendar lines folded on whole characters, what the calendar
// skips and what makes it fail, and the export query's format check.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "business/export.hpp"
#include "core/json/extract.hpp"

namespace {

using namespace qel;
using business::ExportFailure;

const std::string calendar_head =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quelmora//Business export v1//EN\r\nCALSCALE:GREGORIAN\r\n";
const std::string calendar_tail = "END:VCALENDAR\r\n";
const std::string csv_header = "id,kind,title,state,revision,currency,amount_minor,due_on\r\n";

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(BusinessExportCsv, CellsAreQuotedAndFormulasDefused) {
    struct Case {
        std::string text;
        std::string cell;
    };
    const std::vector<Case> cases = {
        {"=1", "\"'=1\""},
        {"  +1", "\"'  +1\""},
        {" a", "\" a\""},
        {"\t", "\"'\t\""},
        {"\tplain", "\"'\tplain\""},
        {"\rx", "\"'\rx\""},
        {"\nx", "\"'\nx\""},
        {"-5", "\"'-5\""},
        {"@x", "\"'@x\""},
        {"say \"hi\"\r\nbye", "\"say \"\"hi\"\"\r\nbye\""},
        {"", "\"\""},
        {"   ", "\"   \""},
        // U+00A0 and U+3000 are white space before the formula sign.
        {"\xc2\xa0=SUM(A1)", "\"'\xc2\xa0=SUM(A1)\""},
        {"\xe3\x80\x80-1", "\"'\xe3\x80\x80-1\""},
        {"a=1", "\"a=1\""},
        {"5", "\"5\""},
        {"'=1", "\"'=1\""},
        {"20000000-0000-4000-8000-000000000001", "\"20000000-0000-4000-8000-000000000001\""},
    };
    for (const auto& c : cases) EXPECT_EQ(business::quote_csv_cell(c.text), c.cell) << c.text;
}

TEST(BusinessExportCsv, RowsForEveryItem) {
    const std::string page = R"({"items":[
        {"id":"=cmd","kind":"renewal","title":"Backup, \"nightly\"","state":"active","revision":3,
         "details":{"kind":"renewal","currency":"usd","amount_minor":0,"due_on":"2026-03-01"}},
        {"id":"x","kind":"budget","title":" a","state":"draft","revision":"7",
         "details":{"currency":5,"amount_minor":-1,"due_on":null}},
        {"id":"y","title":"t","details":{"amount_minor":2.5}},
        {"details":"not an object","revision":null},
        42,
        "text"
      ],"next_cursor":null})";
    auto csv = business::render_business_csv(boost::json::parse(page));
    ASSERT_TRUE(csv.has_value());
    EXPECT_EQ(*csv, csv_header +
                        "\"'=cmd\",\"renewal\",\"Backup, \"\"nightly\"\"\",\"active\",\"3\",\"usd\",\"0\","
                        "\"2026-03-01\"\r\n"
                        "\"x\",\"budget\",\" a\",\"draft\",\"\"\"7\"\"\",\"\",\"\",\"\"\r\n"
                        "\"y\",\"\",\"t\",\"\",\"null\",\"\",\"\",\"\"\r\n"
                        "\"\",\"\",\"\",\"\",\"null\",\"\",\"\",\"\"\r\n"
                        "\"\",\"\",\"\",\"\",\"null\",\"\",\"\",\"\"\r\n"
                        "\"\",\"\",\"\",\"\",\"null\",\"\",\"\",\"\"\r\n");
}

TEST(BusinessExportCsv, EmptyPageAndBadPages) {
    auto empty = business::render_business_csv(boost::json::parse(R"({"items":[]})"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, csv_header);
    for (const char* bad : {R"([])", R"({})", R"({"items":{}})", R"({"items":null})", R"("items")", "null"}) {
        auto csv = business::render_business_csv(boost::json::parse(bad));
        ASSERT_FALSE(csv.has_value()) << bad;
        EXPECT_EQ(csv.error(), ExportFailure::invalid_export) << bad;
    }
}

TEST(BusinessExportCalendar, FoldsAt73OctetsOnWholeCharacters) {
    const std::string a65(65, 'a');
    EXPECT_EQ(business::fold_icalendar_line("SUMMARY:" + a65), "SUMMARY:" + a65 + "\r\n");
    EXPECT_EQ(business::fold_icalendar_line("SUMMARY:" + a65 + "b"), "SUMMARY:" + a65 + "\r\n b\r\n");
    const std::string euro = "\xe2\x82\xac";
    // 8 + 21 * 3 = 71 octets; the 22nd euro would make 74, so it moves whole.
    EXPECT_EQ(business::fold_icalendar_line("SUMMARY:" + repeat(euro, 30)),
              "SUMMARY:" + repeat(euro, 21) + "\r\n " + repeat(euro, 9) + "\r\n");
    // A continuation holds the space and 72 octets.
    const std::string long_line = "X:" + std::string(71 + 72 + 5, 'c');
    EXPECT_EQ(business::fold_icalendar_line(long_line),
              "X:" + std::string(71, 'c') + "\r\n " + std::string(72, 'c') + "\r\n " + std::string(5, 'c') + "\r\n");
    EXPECT_EQ(business::fold_icalendar_line(""), "\r\n");
}

// A page of one item with the given members (JSON text without braces).
std::string one_item(const std::string& members, const std::string& stamp = R"("export_stamp":"20260301T101500Z")") {
    return R"({"items":[{)" + members + "}]" + (stamp.empty() ? "" : "," + stamp) + "}";
}

const std::string renewal_members =
    R"("id":"{2A000000-0000-4000-8000-0000000000AB}","kind":"renewal","state":"draft","title":"Renew, licence; \\ now\nfor\r you","revision":4,"details":{"due_on":"2026-04-30"})";

TEST(BusinessExportCalendar, OneEventForAQualifyingRecord) {
    auto ics = business::render_business_icalendar(boost::json::parse(one_item(renewal_members)));
    ASSERT_TRUE(ics.has_value());
    EXPECT_EQ(*ics, calendar_head +
                        "BEGIN:VEVENT\r\n"
                        "UID:2a000000-0000-4000-8000-0000000000ab@qel-business\r\n"
                        "DTSTAMP:20260301T101500Z\r\n"
                        "DTSTART;VALUE=DATE:20260430\r\n"
                        "SUMMARY:Renew\\, licence\\; \\\\ now\\nfor you\r\n"
                        "SEQUENCE:4\r\n"
                        "CLASS:PRIVATE\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n" +
                        calendar_tail);
}

TEST(BusinessExportCalendar, SkippedItems) {
    const std::string due = R"("details":{"due_on":"2026-04-30"})";
    const std::string base = R"("id":"2a000000-0000-4000-8000-0000000000ab","title":"t","revision":1,)";
    const std::vector<std::string> skipped = {
        base + R"("kind":"campaign","state":"active",)" + due,
        base + R"("kind":"budget","state":"active",)" + due,
        base + R"("kind":"Task","state":"active",)" + due,
        base + R"("kind":7,"state":"active",)" + due,
        base + R"("state":"active",)" + due,
        base + R"("kind":"task","state":"cancelled",)" + due,
        base + R"("kind":"review","state":"archived",)" + due,
        base + R"("kind":"license","state":"closed",)" + due,
        base + R"("kind":"warranty","state":"completed",)" + due,
        base + R"("kind":"task","state":"draft","details":{})",
        base + R"("kind":"task","state":"draft","details":{"due_on":null})",
        base + R"("kind":"task","state":"draft","details":{"due_on":20260430})",
        base + R"("kind":"task","state":"draft","details":"2026-04-30")",
        base + R"("kind":"task","state":"draft")",
    };
    // Nothing qualifies, so the stamp is never examined: missing, empty or malformed.
    for (const std::string& stamp :
         {std::string(), std::string(R"("export_stamp":"20260301T1015Z")"), std::string(R"("export_stamp":null)")}) {
        for (const auto& members : skipped) {
            auto ics = business::render_business_icalendar(boost::json::parse(one_item(members, stamp)));
            ASSERT_TRUE(ics.has_value()) << members << stamp;
            EXPECT_EQ(*ics, calendar_head + calendar_tail) << members;
        }
        auto non_object = business::render_business_icalendar(
            boost::json::parse(R"({"items":[1,"x",null,[]])" + (stamp.empty() ? "" : "," + stamp) + "}"));
        ASSERT_TRUE(non_object.has_value());
        EXPECT_EQ(*non_object, calendar_head + calendar_tail);
    }
    // Any other state, or one that is not text, keeps the record.
    for (const char* state : {R"("state":"active",)", R"("state":"published",)", R"("state":5,)", ""}) {
        auto ics =
            business::render_business_icalendar(boost::json::parse(one_item(base + R"("kind":"task",)" + state + due)));
        ASSERT_TRUE(ics.has_value()) << state;
        EXPECT_NE(ics->find("BEGIN:VEVENT"), std::string::npos) << state;
    }
}

TEST(BusinessExportCalendar, Failures) {
    const std::string good_id = R"("id":"2a000000-0000-4000-8000-0000000000ab")";
    const std::string rest = R"("kind":"task","state":"active","title":"t","revision":1)";
    const std::string due = R"("details":{"due_on":"2026-04-30"})";
    const std::string stamp = R"("export_stamp":"20260301T101500Z")";
    struct Case {
        std::string page;
        ExportFailure failure;
    };
    auto page = [&](const std::string& members, const std::string& stamp_member) {
        return one_item(members, stamp_member);
    };
    const std::vector<Case> cases = {
        {R"([])", ExportFailure::invalid_export},
        {R"({"items":{}})", ExportFailure::invalid_export},
        {R"({"export_stamp":"20260301T101500Z"})", ExportFailure::invalid_export},
        {page(good_id + "," + rest + R"(,"details":{"due_on":"2026-4-30"})", stamp), ExportFailure::invalid_date},
        {page(good_id + "," + rest + R"(,"details":{"due_on":"2026/04/30"})", stamp), ExportFailure::invalid_date},
        {page(good_id + "," + rest + R"(,"details":{"due_on":""})", stamp), ExportFailure::invalid_date},
        {page(R"("id":"not-a-uuid",)" + rest + "," + due, stamp), ExportFailure::invalid_id},
        {page(R"("id":7,)" + rest + "," + due, stamp), ExportFailure::invalid_id},
        {page(rest + "," + due, stamp), ExportFailure::invalid_id},
        {page(good_id + "," + rest + "," + due, ""), ExportFailure::missing_export_time},
        {page(good_id + "," + rest + "," + due, R"("export_stamp":20260301)"), ExportFailure::missing_export_time},
        {page(good_id + "," + rest + "," + due, R"("export_stamp":"20260301T10150Z")"),
         ExportFailure::invalid_export_time},
        {page(good_id + "," + rest + "," + due, R"("export_stamp":"20260301T101500Z1")"),
         ExportFailure::invalid_export_time},
        {page(good_id + "," + rest + "," + due, R"("export_stamp":"2026-03-01T10150")"),
         ExportFailure::invalid_export_time},
        {page(good_id + R"(,"kind":"task","state":"active","title":5,"revision":1,)" + due, stamp),
         ExportFailure::invalid_title},
        {page(good_id + R"(,"kind":"task","state":"active","revision":1,)" + due, stamp), ExportFailure::invalid_title},
        {page(good_id + R"(,"kind":"task","state":"active","title":"t","revision":-1,)" + due, stamp),
         ExportFailure::invalid_revision},
        {page(good_id + R"(,"kind":"task","state":"active","title":"t","revision":1.5,)" + due, stamp),
         ExportFailure::invalid_revision},
        {page(good_id + R"(,"kind":"task","state":"active","title":"t","revision":"1",)" + due, stamp),
         ExportFailure::invalid_revision},
        {page(good_id + R"(,"kind":"task","state":"active","title":"t",)" + due, stamp),
         ExportFailure::invalid_revision},
    };
    for (const auto& c : cases) {
        auto ics = business::render_business_icalendar(boost::json::parse(c.page));
        ASSERT_FALSE(ics.has_value()) << c.page;
        EXPECT_EQ(business::failure_code(ics.error()), business::failure_code(c.failure)) << c.page;
    }
    // A bad record after a good one discards the whole text.
    auto mixed = business::render_business_icalendar(
        boost::json::parse(R"({"export_stamp":"20260301T101500Z","items":[{)" + good_id + "," + rest + "," + due +
                           R"(},{"id":"bad",)" + rest + "," + due + "}]}"));
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error(), ExportFailure::invalid_id);
}

TEST(BusinessExportQuery, FormatIsCheckedBeforeTheSession) {
    auto none = core::json::decode_query<business::BusinessExportQuery>(std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->kind || none->after || none->format);
    EXPECT_TRUE(business::acceptable(*none));

    for (const char* refused : {"limit=5", "q=x", "format=csv&format=ics", "after=", "after=nope", "kind=a&kind=b"})
        EXPECT_FALSE(core::json::decode_query<business::BusinessExportQuery>(refused).has_value()) << refused;

    struct Case {
        const char* query;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{"format=json", true},
                                           {"format=csv", true},
                                           {"format=ics", true},
                                           {"format=CSV", false},
                                           {"format=", false},
                                           {"format=xlsx", false},
                                           {"format=csv%20", false},
                                           {"kind=task&after=%7B2A000000-0000-4000-8000-0000000000AB%7D", true}}) {
        auto query = core::json::decode_query<business::BusinessExportQuery>(std::string(c.query));
        ASSERT_TRUE(query.has_value()) << c.query;
        EXPECT_EQ(business::acceptable(*query), c.accepted) << c.query;
    }
}

}  // namespace
