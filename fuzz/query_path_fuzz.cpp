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
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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

// Wide enough for every 64-bit value of either sign and the differences of two.
__extension__ typedef __int128 Wide;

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

// ---- Integers in the query string, read on their own -------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" a space, "%XX" a byte; a "%" without
// two hexadecimal digits stays as it is.
std::string form_decoded(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

struct RawPair {
    std::string key;
    std::string_view raw_value;
};

std::vector<RawPair> raw_pairs(std::string_view query) {
    std::vector<RawPair> out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        out.push_back({form_decoded(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1)});
    }
    return out;
}

// An integer member: its name, its range, and whether a raw "+" is read as a
// sign (most members) or as the space the form decoding makes of it.
struct IntegerMember {
    std::string_view name;
    Wide min, max;
    bool raw_plus_is_sign = true;
};
constexpr Wide u32_max = 4'294'967'295;
constexpr Wide i64_min = std::numeric_limits<std::int64_t>::min();
constexpr Wide i64_max = std::numeric_limits<std::int64_t>::max();

// The value the text stands for: an optional sign ("-" only where the range
// holds negatives), then decimal digits, within the range; nothing otherwise.
std::optional<Wide> decimal_value(const RawPair& pair, const IntegerMember& member) {
    std::string text = form_decoded(pair.raw_value);
    if (member.raw_plus_is_sign && pair.raw_value.starts_with('+')) text[0] = '+';
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || (digits[0] == '-' && member.min < 0))) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    Wide v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > member.max + 1) return std::nullopt;  // past either end already
    }
    if (negative) v = -v;
    if (v < member.min || v > member.max) return std::nullopt;
    return v;
}

const RawPair* pair_named(const std::vector<RawPair>& pairs, std::string_view name) {
    for (const auto& pair : pairs)
        if (pair.key == name) return &pair;
    return nullptr;
}

template <class V>
std::optional<Wide> held(const std::optional<V>& v) {
    if (!v) return std::nullopt;
    if constexpr (std::is_same_v<V, desk::FormDecodedCount>)
        return v->value;
    else
        return *v;
}

// An accepted record: each integer member was given exactly once, as a text
// that stands for the value it holds (or not at all, and holds none).
void check_integer(const std::vector<RawPair>& pairs, const IntegerMember& member, std::optional<Wide> value) {
    const RawPair* pair = pair_named(pairs, member.name);
    QEL_FUZZ_CHECK((pair != nullptr) == value.has_value());
    if (!pair) return;
    const auto expected = decimal_value(*pair, member);
    QEL_FUZZ_CHECK(expected && *expected == *value);
}

// A record refused for an integer names a member whose text is no integer of its range.
void check_integer_refusal(const core::Response& refusal, const std::vector<RawPair>& pairs,
                           std::initializer_list<IntegerMember> members) {
    constexpr std::string_view prefix = "Failed to deserialize query string: ";
    const std::string_view message = std::string_view(refusal.body).substr(prefix.size());
    const bool integer_fault =
        message == "invalid digit found in string" || message == "number too large to fit in target type" ||
        message == "number too small to fit in target type" || message == "cannot parse integer from empty string";
    if (!integer_fault) return;
    bool named = false;
    for (const auto& member : members)
        if (const RawPair* pair = pair_named(pairs, member.name)) named = named || !decimal_value(*pair, member);
    QEL_FUZZ_CHECK(named);
}

template <class T>
void query(core::Request& request, std::initializer_list<IntegerMember> members = {},
           std::function<void(const T&, const std::vector<RawPair>&)> integers = {}) {
    std::size_t index = 0;
    endpoint::Query<T> input;
    const auto pairs = raw_pairs(request.query().value_or(std::string_view{}));
    if (auto refusal = endpoint::detail::extract(request, index, input)) {
        check_refusal(*refusal, "Failed to deserialize query string: ");
        check_integer_refusal(*refusal, pairs, members);
        return;
    }
    if (integers) integers(input.value, pairs);
    if (auto refusal = endpoint::detail::check(input)) QEL_FUZZ_CHECK(refusal->status == 400);
}

constexpr IntegerMember limit{"limit", 0, u32_max};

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
    constexpr IntegerMember before{"before", i64_min, i64_max};
    constexpr IntegerMember after{"after", i64_min, i64_max};
    constexpr IntegerMember desk_limit{"limit", 0, u32_max, false};
    query<audit::AuditPageQuery>(request, {before, limit}, [&](const auto& q, const auto& pairs) {
        check_integer(pairs, before, held(q.before));
        check_integer(pairs, limit, held(q.limit));
    });
    query<business::BusinessExportQuery>(request);
    query<business::BusinessHistoryQuery>(
        request, {before}, [&](const auto& q, const auto& pairs) { check_integer(pairs, before, held(q.before)); });
    query<business::BusinessListQuery>(
        request, {limit}, [&](const auto& q, const auto& pairs) { check_integer(pairs, limit, held(q.limit)); });
    query<desk::DeskQueueQuery>(request, {desk_limit}, [&](const auto& q, const auto& pairs) {
        check_integer(pairs, desk_limit, held(q.limit));
    });
    query<desk::ThreadPageQuery>(request, {after, limit}, [&](const auto& q, const auto& pairs) {
        check_integer(pairs, after, held(q.after));
        check_integer(pairs, limit, held(q.limit));
    });
    query<integrations::IntegrationQuery>(
        request, {limit}, [&](const auto& q, const auto& pairs) { check_integer(pairs, limit, held(q.limit)); });
    query<learning::LearningQuery>(request);
    query<monitoring::NotificationQuery>(
        request, {limit}, [&](const auto& q, const auto& pairs) { check_integer(pairs, limit, held(q.limit)); });
    query<core::PageQuery>(request, {limit},
                           [&](const auto& q, const auto& pairs) { check_integer(pairs, limit, held(q.limit)); });
    if (auto parsed = integrations::parse_integration_query(request); !parsed)
        check_refusal(parsed.error(), "Failed to deserialize query string: ");
    return 0;
}
