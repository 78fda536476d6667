#include "business/export.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "auth/company_call.hpp"
#include "business/answers.hpp"
#include "business/command.hpp"
#include "core/json/write.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "endpoint/text_answer.hpp"
// After text_answer.hpp: the adapter renders the TextAnswer with its `render`.
#include "endpoint/adapter.hpp"
#include "pg/param.hpp"

namespace qel::business {
namespace {

constexpr std::string_view export_sql = "select control_plane_private.business_export($1,$2,$3,$4)";

constexpr std::string_view csv_header = "id,kind,title,state,revision,currency,amount_minor,due_on\r\n";
constexpr std::string_view calendar_head =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quelmora//Business export v1//EN\r\nCALSCALE:GREGORIAN\r\n";
constexpr std::string_view calendar_tail = "END:VCALENDAR\r\n";

constexpr std::array<std::string_view, 5> event_kinds = {"task", "renewal", "license", "warranty", "review"};
constexpr std::array<std::string_view, 4> closed_states = {"cancelled", "archived", "closed", "completed"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
    for (auto name : names)
        if (text == name) return true;
    return false;
}

// The member when `value` is an object holding it, else nothing.
const boost::json::value* member(const boost::json::value* value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    return value->as_object().if_contains(key);
}

std::string_view text_or_empty(const boost::json::value* value) {
    if (!value || !value->is_string()) return {};
    const auto& s = value->get_string();
    return {s.data(), s.size()};
}

// A JSON integer of 0 or more; a fraction, an exponent or a sign below zero is not one.
std::optional<std::uint64_t> whole_number(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

// The octets of the UTF-8 character led by `lead` (a stray byte counts alone).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xf0 && lead <= 0xf7) return 4;
    if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
    if (lead >= 0xc0) return 2;
    return 1;
}

bool is_export_stamp(std::string_view stamp) {
    if (stamp.size() != 16) return false;
    for (char c : stamp)
        if (!((c >= '0' && c <= '9') || c == 'T' || c == 'Z')) return false;
    return true;
}

std::string escape_summary(std::string_view title) {
    std::string out;
    out.reserve(title.size() + 8);
    for (char c : title) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\r': break;
            case '\n': out += "\\n"; break;
            case ';': out += "\\;"; break;
            case ',': out += "\\,"; break;
            default: out += c;
        }
    }
    return out;
}

// Header values carry no control character other than TAB, and no DEL.
bool is_header_value(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
    }
    return true;
}

pg::Param optional_text(const std::optional<std::string>& value) {
    return value ? pg::Param::text(*value) : pg::Param::null(pg::oid::text);
}

pg::Param optional_uuid(const std::optional<core::Uuid>& value) {
    return value ? pg::Param::uuid(*value) : pg::Param::null(pg::oid::uuid);
}

// The answer for the format, before its common headers.
core::Outcome<endpoint::TextAnswer> render_page(std::string_view format, const boost::json::value& page) {
    if (format == "json") {
        std::string text = core::json::to_json(page);
        if (text.size() > core::max_json_answer) return core::Status::unavailable;
        return endpoint::TextAnswer{"application/json", std::move(text), {}};
    }
    const bool csv = format == "csv";
    auto rendered = csv ? render_business_csv(page) : render_business_icalendar(page);
    if (!rendered) return core::Status::unavailable;
    if (rendered->size() > max_export_text_bytes) return core::Status::payload_too_large;
    return endpoint::TextAnswer{
        csv ? "text/csv; charset=utf-8" : "text/calendar; charset=utf-8", std::move(*rendered), {}};
}

}  // namespace

bool acceptable(const BusinessExportQuery& query) {
    if (!query.format) return true;
    const std::string& format = *query.format;
    return format == "json" || format == "csv" || format == "ics";
}

std::string_view failure_code(ExportFailure failure) noexcept {
    switch (failure) {
        case ExportFailure::invalid_export: return "invalid_export";
        case ExportFailure::invalid_date: return "invalid_date";
        case ExportFailure::invalid_id: return "invalid_id";
        case ExportFailure::missing_export_time: return "missing_export_time";
        case ExportFailure::invalid_export_time: return "invalid_export_time";
        case ExportFailure::invalid_title: return "invalid_title";
        case ExportFailure::invalid_revision: return "invalid_revision";
    }
    return "invalid_export";
}

std::string quote_csv_cell(std::string_view text) {
    const std::string_view trimmed = core::trim_white_space(text);
    bool apostrophe = false;
    if (!trimmed.empty()) {
        const char first = trimmed.front();
        apostrophe = first == '=' || first == '+' || first == '-' || first == '@';
    }
    if (!apostrophe && !text.empty()) {
        const char first = text.front();
        apostrophe = first == '\t' || first == '\r' || first == '\n';
    }
    std::string out;
    out.reserve(text.size() + 3);
    out += '"';
    if (apostrophe) out += '\'';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string fold_icalendar_line(std::string_view line) {
    std::string out;
    out.reserve(line.size() + line.size() / 36 + 2);
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t octets = utf8_length(static_cast<unsigned char>(line[i]));
        if (octets > line.size() - i) octets = line.size() - i;
        if (count + octets > max_icalendar_line_octets) {
            out += "\r\n ";
            count = 1;
        }
        out.append(line.substr(i, octets));
        count += octets;
        i += octets;
    }
    out += "\r\n";
    return out;
}

Expected<std::string, ExportFailure> render_business_csv(const boost::json::value& page) {
    const boost::json::value* items = member(&page, "items");
    if (!items || !items->is_array()) return unexpected(ExportFailure::invalid_export);
    std::string out(csv_header);
    for (const auto& item : items->get_array()) {
        const boost::json::value* details = member(&item, "details");
        const boost::json::value* revision = member(&item, "revision");
        const auto amount = whole_number(member(details, "amount_minor"));
        const std::string cells[] = {
            std::string(text_or_empty(member(&item, "id"))),
            std::string(text_or_empty(member(&item, "kind"))),
            std::string(text_or_empty(member(&item, "title"))),
            std::string(text_or_empty(member(&item, "state"))),
            revision ? core::json::to_json(*revision) : std::string("null"),
            std::string(text_or_empty(member(details, "currency"))),
            amount ? std::to_string(*amount) : std::string(),
            std::string(text_or_empty(member(details, "due_on"))),
        };
        bool first = true;
        for (const auto& cell : cells) {
            if (!first) out += ',';
            first = false;
            out += quote_csv_cell(cell);
        }
        out += "\r\n";
    }
    return out;
}

Expected<std::string, ExportFailure> render_business_icalendar(const boost::json::value& page) {
    std::string out(calendar_head);
    const boost::json::value* items = member(&page, "items");
    if (!items || !items->is_array()) return unexpected(ExportFailure::invalid_export);
    for (const auto& item : items->get_array()) {
        const boost::json::value* kind = member(&item, "kind");
        if (!kind || !kind->is_string() || !one_of(text_or_empty(kind), event_kinds)) continue;
        const boost::json::value* state = member(&item, "state");
        if (state && state->is_string() && one_of(text_or_empty(state), closed_states)) continue;
        const boost::json::value* due = member(member(&item, "details"), "due_on");
        if (!due || !due->is_string()) continue;
        const std::string_view due_on = text_or_empty(due);
        if (!is_date_shape(due_on)) return unexpected(ExportFailure::invalid_date);
        const boost::json::value* id = member(&item, "id");
        if (!id || !id->is_string()) return unexpected(ExportFailure::invalid_id);
        auto uuid = core::parse_uuid(text_or_empty(id));
        if (!uuid) return unexpected(ExportFailure::invalid_id);

        out += "BEGIN:VEVENT\r\n";
        out += fold_icalendar_line("UID:" + core::uuid_text(*uuid) + "@qel-business");
        // Examined only once an event is written: a page without one never needs it.
        const boost::json::value* stamp = member(&page, "export_stamp");
        if (!stamp || !stamp->is_string()) return unexpected(ExportFailure::missing_export_time);
        if (!is_export_stamp(text_or_empty(stamp))) return unexpected(ExportFailure::invalid_export_time);
        out += "DTSTAMP:";
        out += text_or_empty(stamp);
        out += "\r\nDTSTART;VALUE=DATE:";
        for (char c : due_on)
            if (c != '-') out += c;
        out += "\r\n";
        const boost::json::value* title = member(&item, "title");
        if (!title || !title->is_string()) return unexpected(ExportFailure::invalid_title);
        out += fold_icalendar_line("SUMMARY:" + escape_summary(text_or_empty(title)));
        const auto sequence = whole_number(member(&item, "revision"));
        if (!sequence) return unexpected(ExportFailure::invalid_revision);
        out += "SEQUENCE:" + std::to_string(*sequence) + "\r\n";
        out += "CLASS:PRIVATE\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n";
    }
    out += calendar_tail;
    return out;
}

Task<core::Outcome<endpoint::TextAnswer>> export_business_records(endpoint::CompanyContext& context,
                                                                  endpoint::Path<"company"> company,
                                                                  endpoint::Query<BusinessExportQuery> query) {
    const pg::Param arguments[] = {pg::Param::uuid(*company), optional_text(query->kind), optional_uuid(query->after)};
    auto call = auth::company_call_json(context, export_sql, arguments, map_business_error);
    core::Outcome<boost::json::value> page = co_await std::move(call);
    if (!page) co_return page.status();

    const std::string format = query->format.value_or("json");
    core::Outcome<endpoint::TextAnswer> answer = render_page(format, *page);
    if (!answer) co_return answer;
    answer->headers.push_back({"cache-control", "no-store"});
    answer->headers.push_back({"x-content-type-options", "nosniff"});
    if (const boost::json::value* cursor = member(&*page, "next_cursor"); cursor && cursor->is_string()) {
        const std::string_view text = text_or_empty(cursor);
        // A cursor no header can carry fails the whole answer; the transaction is dropped.
        if (!is_header_value(text)) co_return core::Status::unavailable;
        answer->headers.push_back({"x-qel-next-cursor", std::string(text)});
    }
    co_return answer;
}

}  // namespace qel::business

namespace qel::endpoint {
QEL_ENDPOINT(business::export_business_records, Company{});
}  // namespace qel::endpoint
