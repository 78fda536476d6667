// The business export writers over whatever page the database function could
// return (any JSON value, read as the server reads the function's result):
// each writes its text or refuses with one of its failures, never anything
// else. What they write is checked by reading it back:
//   - CSV: a header and one record of eight fields per item, each field
//     reading back as the item's value, with the apostrophe before a leading
//     formula or control character;
//   - iCalendar: CR LF line ends only, no physical line over 73 octets, no
//     UTF-8 character split by a fold, a fold only where the next character
//     would not fit, and the calendar's begin and end. Unfolded, the content
//     lines are exactly those the page asks for, worked out here from the
//     page alone: one event per open dated record of the five kinds, or the
//     failure of the first record that cannot be written. Each SUMMARY reads
//     back, once its TEXT escapes are undone, as its title without CRs; a
//     ";", "," or backslash left bare, or an escape TEXT has not, is a fault.
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "business/export.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"
#include "support/check.hpp"
#include "support/oracle.hpp"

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

// The octets of the UTF-8 character led by `lead`.
std::size_t char_octets(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    return 1;
}

// The content lines of a calendar: every physical line ends in CR LF and holds
// at most 73 octets; a line that starts with one space continues the one
// before, which was folded only because the continuation's first character
// would not have fitted on it.
std::vector<std::string> unfold(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t previous = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        QEL_FUZZ_CHECK(end != std::string_view::npos);
        const std::string_view line = text.substr(start, end - start);
        QEL_FUZZ_CHECK(line.size() <= business::max_icalendar_line_octets);
        QEL_FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        QEL_FUZZ_CHECK(core::is_valid_utf8(line));
        if (!line.empty() && line.front() == ' ') {
            QEL_FUZZ_CHECK(!lines.empty() && line.size() > 1);
            QEL_FUZZ_CHECK(previous + char_octets(static_cast<unsigned char>(line[1])) >
                           business::max_icalendar_line_octets);
            lines.back() += line.substr(1);
        } else {
            lines.emplace_back(line);
        }
        previous = line.size();
        start = end + 2;
    }
    return lines;
}

// A TEXT value with its escapes undone; nothing when it holds a bare ";", ","
// or backslash, or an escape other than \\ \; \, \n \N.
std::optional<std::string> unescape_text(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ';' || c == ',') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case '\\': out += '\\'; break;
            case ';': out += ';'; break;
            case ',': out += ','; break;
            case 'n':
            case 'N': out += '\n'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

bool date_shape(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

const json::value* find(const json::value* v, std::string_view key) {
    const auto* object = v ? v->if_object() : nullptr;
    return object ? object->if_contains(key) : nullptr;
}

template <std::size_t N>
bool among(const json::value* v, const std::array<std::string_view, N>& names) {
    if (!v || !v->is_string()) return false;
    return std::find(names.begin(), names.end(), std::string_view(v->get_string())) != names.end();
}

// What the calendar of the page must say: its content lines, with each
// SUMMARY's value unescaped, or the failure's code.
struct Want {
    std::vector<std::string> lines;
    std::string failure;
};

Want expected_calendar(const json::value& page) {
    static constexpr std::array<std::string_view, 5> kinds{"task", "renewal", "license", "warranty", "review"};
    static constexpr std::array<std::string_view, 4> closed{"cancelled", "archived", "closed", "completed"};
    Want out;
    out.lines = {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quelmora//Business export v1//EN", "CALSCALE:GREGORIAN"};
    const json::value* items = find(&page, "items");
    if (!items || !items->is_array()) return {{}, "invalid_export"};
    for (const json::value& item : items->get_array()) {
        if (!among(find(&item, "kind"), kinds) || among(find(&item, "state"), closed)) continue;
        const json::value* due = find(find(&item, "details"), "due_on");
        if (!due || !due->is_string()) continue;
        if (!date_shape(due->get_string())) return {{}, "invalid_date"};
        const json::value* id = find(&item, "id");
        const auto uuid = id && id->is_string() ? fuzz::oracle::uuid(id->get_string()) : std::nullopt;
        if (!uuid) return {{}, "invalid_id"};
        const json::value* stamp = find(&page, "export_stamp");
        if (!stamp || !stamp->is_string()) return {{}, "missing_export_time"};
        const std::string_view stamp_text = stamp->get_string();
        if (stamp_text.size() != 16 || !fuzz::oracle::ascii_only(stamp_text, "TZ", false))
            return {{}, "invalid_export_time"};
        const json::value* title = find(&item, "title");
        if (!title || !title->is_string()) return {{}, "invalid_title"};
        const json::value* revision = find(&item, "revision");
        std::string sequence;
        if (revision && revision->is_uint64()) sequence = std::to_string(revision->get_uint64());
        if (revision && revision->is_int64() && revision->get_int64() >= 0)
            sequence = std::to_string(revision->get_int64());
        if (sequence.empty()) return {{}, "invalid_revision"};
        std::string summary;
        for (const char c : std::string_view(title->get_string()))
            if (c != '\r') summary += c;
        std::string date(due->get_string());
        date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
        for (std::string line :
             {std::string("BEGIN:VEVENT"), "UID:" + *uuid + "@qel-business", "DTSTAMP:" + std::string(stamp_text),
              "DTSTART;VALUE=DATE:" + date, "SUMMARY:" + summary, "SEQUENCE:" + sequence, std::string("CLASS:PRIVATE"),
              std::string("TRANSP:TRANSPARENT"), std::string("END:VEVENT")})
            out.lines.push_back(std::move(line));
    }
    out.lines.emplace_back("END:VCALENDAR");
    return out;
}

void check_icalendar(const json::value& page) {
    const Want expected = expected_calendar(page);
    auto calendar = business::render_business_icalendar(page);
    if (!calendar) {
        QEL_FUZZ_CHECK(business::failure_code(calendar.error()) == expected.failure);
        return;
    }
    QEL_FUZZ_CHECK(expected.failure.empty());
    const std::string_view text = *calendar;
    QEL_FUZZ_CHECK(text.starts_with("BEGIN:VCALENDAR\r\n") && text.ends_with("END:VCALENDAR\r\n"));
    QEL_FUZZ_CHECK(core::is_valid_utf8(text));
    std::vector<std::string> lines = unfold(text);
    QEL_FUZZ_CHECK(lines.size() == expected.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        constexpr std::string_view summary = "SUMMARY:";
        if (lines[i].starts_with(summary)) {
            auto value = unescape_text(std::string_view(lines[i]).substr(summary.size()));
            QEL_FUZZ_CHECK(value);
            lines[i] = std::string(summary) + *value;
        }
        QEL_FUZZ_CHECK(lines[i] == expected.lines[i]);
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
