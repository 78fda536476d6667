// Query strings and path parameters as the endpoint adapter extracts them from
// a request target: the path's segments stand for a route's parameters in
// order (a UUID `id`, a text `kind`, a UUID `company`), the query string is
// decoded as every query record a route takes, and each record's pure check
// runs as the adapter runs it. A parameter or query value that reads as a UUID
// must do so in each of the four spellings, all naming the same id.
#include <boost/uuid/uuid.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "audit/audit_log.hpp"
#include "business/export.hpp"
#include "business/records.hpp"
#include "core/page.hpp"
#include "core/text.hpp"
#include "desk/service_desk.hpp"
#include "desk/threads.hpp"
#include "endpoint/adapter.hpp"
#include "integrations/read_api.hpp"
#include "learning/learning_routes.hpp"
#include "monitoring/notifications.hpp"
#include "support/check.hpp"

namespace {

using namespace qel;

void check_spellings(const core::Uuid& id) {
    const std::string hyphenated = core::uuid_text(id);
    std::string simple;
    for (char c : hyphenated)
        if (c != '-') simple += c;
    std::string upper = hyphenated;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& spelling :
         {hyphenated, simple, "{" + hyphenated + "}", "urn:uuid:" + hyphenated, upper, "{" + upper + "}"}) {
        auto parsed = core::parse_uuid(spelling);
        QEL_FUZZ_CHECK(parsed && *parsed == id);
    }
}

// A UUID text the parser accepts is one of the four spellings of the id it gives.
void check_uuid_text(std::string_view text) {
    auto id = core::parse_uuid(text);
    if (!id) {
        QEL_FUZZ_CHECK(!id.error().empty());
        return;
    }
    std::string digits;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isxdigit(b)) digits += static_cast<char>(std::tolower(b));
    }
    std::string expected;
    for (char c : core::uuid_text(*id))
        if (c != '-') expected += c;
    QEL_FUZZ_CHECK(digits.ends_with(expected));
    QEL_FUZZ_CHECK(text.size() == 32 || text.size() == 36 || text.size() == 38 || text.size() == 45);
    check_spellings(*id);
}

void check_refusal(const core::Response& response, std::string_view prefix) {
    QEL_FUZZ_CHECK(response.status == 400);
    QEL_FUZZ_CHECK(response.body.starts_with(prefix));
}

template <class T>
void query(core::Request& request) {
    std::size_t index = 0;
    endpoint::Query<T> input;
    if (auto refusal = endpoint::detail::extract(request, index, input)) {
        check_refusal(*refusal, "Failed to deserialize query string: ");
        return;
    }
    if (auto refusal = endpoint::detail::check(input)) QEL_FUZZ_CHECK(refusal->status == 400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::Request request;
    request.method = "GET";
    request.target.assign(reinterpret_cast<const char*>(data), size);
    // The path's segments as the router captures parameters: raw, in order.
    std::string_view path = request.path();
    while (!path.empty()) {
        if (path.front() == '/') path.remove_prefix(1);
        const auto slash = path.find('/');
        request.params.push_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }

    std::size_t index = 0;
    endpoint::Path<"id"> id;
    if (auto refusal = endpoint::detail::extract(request, index, id))
        check_refusal(*refusal, "Invalid URL: ");
    else
        check_spellings(*id);
    endpoint::PathText<"kind"> kind;
    if (auto refusal = endpoint::detail::extract(request, index, kind)) {
        check_refusal(*refusal, "Invalid URL: ");
    } else {
        QEL_FUZZ_CHECK(core::is_valid_utf8(*kind));
        check_uuid_text(*kind);
    }
    endpoint::Path<"company"> company;
    if (auto refusal = endpoint::detail::extract(request, index, company)) check_refusal(*refusal, "Invalid URL: ");

    for (const auto& pair : core::json::parse_query(request.query().value_or(std::string_view{}))) {
        QEL_FUZZ_CHECK(core::is_valid_utf8(pair.key) && core::is_valid_utf8(pair.value));
        check_uuid_text(pair.value);
    }
    query<audit::AuditPageQuery>(request);
    query<business::BusinessExportQuery>(request);
    query<business::BusinessHistoryQuery>(request);
    query<business::BusinessListQuery>(request);
    query<desk::DeskQueueQuery>(request);
    query<desk::ThreadPageQuery>(request);
    query<integrations::IntegrationQuery>(request);
    query<learning::LearningQuery>(request);
    query<monitoring::NotificationQuery>(request);
    query<core::PageQuery>(request);
    if (auto parsed = integrations::parse_integration_query(request); !parsed)
        check_refusal(parsed.error(), "Failed to deserialize query string: ");
    return 0;
}
