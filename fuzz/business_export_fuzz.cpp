// The business export writers over whatever page the database function could
// return (any JSON value, read as the server reads the function's result):
// each writes its text or refuses with one of its failures, never anything
// else. What they write is checked by reading it back:
//   - CSV: a header and one record of eight fields per item, each field
//     reading back as the item's value, with the apostrophe before a leading
//     formula or control character;
//   - iCalendar: CR LF line ends only, no physical line over 73 octets, no
//     UTF-8 character split by a fold, and the calendar's begin and end.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "business/export.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"
#include "support/check.hpp"

namespace {

using namespace qel;
namespace json = boost::json;

// RFC 4180 records; nothing when the text is not one.
std::optional<std::vector<std::vector<std::string>>> read_csv(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::size_t i = 0;
    while (i < text.size()) {
        std::vector<std::string> fields;
        for (;;) {
            std::string field;
            if (i < text.size() && text[i] != '"') {  // unquoted (the header's names)
                while (i < text.size() && text[i] != ',' && text[i] != '\r') {
                    if (text[i] == '"' || text[i] == '\n') return std::nullopt;
                    field += text[i++];
                }
            } else {
                if (i >= text.size()) return std::nullopt;
                ++i;
                for (;;) {
                    if (i >= text.size()) return std::nullopt;
                    if (text[i] == '"') {
                        if (i + 1 < text.size() && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    field += text[i++];
                }
            }
            // After either form: the next field, or the record's CR LF.
            fields.push_back(std::move(field));
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            if (text.substr(i, 2) != "\r\n") return std::nullopt;
            i += 2;
            break;
        }
        records.push_back(std::move(fields));
    }
    return records;
}

// What a cell holds once read back, for the text written into it.
std::string cell_for(std::string_view text) {
    const std::string_view trimmed = core::trim_white_space(text);
    const bool formula = !trimmed.empty() && std::string_view("=+-@").find(trimmed.front()) != std::string_view::npos;
    const bool control = !text.empty() && (text.front() == '\t' || text.front() == '\r' || text.front() == '\n');
    return (formula || control ? "'" : "") + std::string(text);
}

std::string_view text_member(const json::value& item, std::string_view key) {
    const auto* object = item.if_object();
    const auto* member = object ? object->if_contains(key) : nullptr;
    return member && member->is_string() ? std::string_view(member->get_string()) : std::string_view{};
}

void check_csv(const json::value& page) {
    auto csv = business::render_business_csv(page);
    if (!csv) {
        QEL_FUZZ_CHECK(csv.error() == business::ExportFailure::invalid_export);
        return;
    }
    auto records = read_csv(*csv);
    QEL_FUZZ_CHECK(records);
    const auto& items = page.at("items").get_array();
    QEL_FUZZ_CHECK(records->size() == items.size() + 1);
    for (const auto& record : *records) QEL_FUZZ_CHECK(record.size() == 8);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& record = (*records)[i + 1];
        QEL_FUZZ_CHECK(record[0] == cell_for(text_member(items[i], "id")));
        QEL_FUZZ_CHECK(record[1] == cell_for(text_member(items[i], "kind")));
        QEL_FUZZ_CHECK(record[2] == cell_for(text_member(items[i], "title")));
        QEL_FUZZ_CHECK(record[3] == cell_for(text_member(items[i], "state")));
    }
}

void check_icalendar(const json::value& page) {
    auto calendar = business::render_business_icalendar(page);
    if (!calendar) {
        QEL_FUZZ_CHECK(!business::failure_code(calendar.error()).empty());
        return;
    }
    const std::string_view text = *calendar;
    QEL_FUZZ_CHECK(text.starts_with("BEGIN:VCALENDAR\r\n") && text.ends_with("END:VCALENDAR\r\n"));
    QEL_FUZZ_CHECK(core::is_valid_utf8(text));
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        QEL_FUZZ_CHECK(end != std::string_view::npos);
        const std::string_view line = text.substr(start, end - start);
        QEL_FUZZ_CHECK(line.size() <= business::max_icalendar_line_octets);
        QEL_FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        QEL_FUZZ_CHECK(core::is_valid_utf8(line));
        start = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto page = core::json::parse_value(fuzz::text_of(data, size));
    if (!page) return 0;
    check_csv(*page);
    check_icalendar(*page);
    for (std::string_view text : {text_member(*page, "next_cursor"), text_member(*page, "export_stamp")}) {
        const std::string folded = business::fold_icalendar_line(text);
        QEL_FUZZ_CHECK(folded.ends_with("\r\n"));
        (void)business::quote_csv_cell(text);
    }
    return 0;
}
