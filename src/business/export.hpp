// Business record export: one page of the records a company session may export,
// as the database's JSON page, as a CSV sheet that spreadsheets open safely, or
// as an iCalendar file of the dated records, with the next page's cursor in the
// `x-qel-next-cursor` header. The database function decides which records, the
// page size and order, the cursor and the export time; the renderers here are
// pure functions over the page it returns.
#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/json/decode.hpp"
#include "core/outcome.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "endpoint/endpoint.hpp"
#include "endpoint/text_answer.hpp"

namespace qel::business {

// The query string of the export route. `kind` goes to the database unchecked;
// `format` is not sent to it.
struct BusinessExportQuery {
    std::optional<std::string> kind;
    std::optional<core::Uuid> after;  // the previous page's next_cursor
    std::optional<std::string> format;
};
QEL_JSON_RECORD(BusinessExportQuery, "BusinessExportQuery", kind, after, format)

// `format` absent, "json", "csv" or "ics" (exactly, lower case); anything else
// answers 400 before the session is looked at.
bool acceptable(const BusinessExportQuery& query);

// The largest CSV or calendar text sent; a longer one answers 413.
inline constexpr std::size_t max_export_text_bytes = 65'536;
// The longest physical calendar line, in octets before its CR LF.
inline constexpr std::size_t max_icalendar_line_octets = 73;

// Why a page could not be rendered. These stay inside the server: the client
// sees 503 "service_unavailable".
enum class ExportFailure {
    invalid_export,
    invalid_date,
    invalid_id,
    missing_export_time,
    invalid_export_time,
    invalid_title,
    invalid_revision,
};
std::string_view failure_code(ExportFailure failure) noexcept;

// One CSV cell: an apostrophe before a formula-leading "=", "+", "-" or "@"
// (after any leading Unicode white space) and before a leading TAB, CR or LF,
// so that no spreadsheet evaluates it; quotes doubled; enclosed in quotes.
std::string quote_csv_cell(std::string_view text);

// One content line folded so that no physical line exceeds 73 octets (a
// continuation starts with one space, a UTF-8 character is never split), ending
// in CR LF.
std::string fold_icalendar_line(std::string_view line);

// The header line and one row of eight quoted cells for every item, each line
// ending in CR LF; nothing is filtered. Fails only when the page is not an
// object holding an `items` array.
Expected<std::string, ExportFailure> render_business_csv(const boost::json::value& page);

// A calendar with one all-day event for every open task, renewal, licence,
// warranty or review that has a due date; other records are skipped. A
// qualifying record that cannot be written faithfully fails the whole text.
Expected<std::string, ExportFailure> render_business_icalendar(const boost::json::value& page);

// GET /api/v1/companies/{company}/business/export: the page in the asked
// format, built before the commit with cache-control no-store,
// x-content-type-options nosniff and the cursor header.
Task<core::Outcome<endpoint::TextAnswer>> export_business_records(endpoint::CompanyContext& context,
                                                                  endpoint::Path<"company"> company,
                                                                  endpoint::Query<BusinessExportQuery> query);

}  // namespace qel::business
