// What a server must answer to the first request head of a connection, worked
// out here from the HTTP/1.1 rules alone (RFC 9110, 9112) and the fuzz router's
// small route table, without the server's own code: the fuzz targets compare
// it with what the connection wrote.
//
// Only heads written in a plain form are judged: a request line of a token
// method, an origin-form target and HTTP/1.0 or HTTP/1.1, then fields of a
// token name and a value of visible ASCII, spaces and tabs, every line ended by
// CRLF. Anything else (obsolete line folding, bare LF, bytes past ASCII, a
// target in another form, field lists this table does not model) gets no
// expectation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fuzz::http1 {

// The most a request head may take, its final empty line included.
inline constexpr std::size_t head_limit = 8192;
// How far past the limit a head may still be read: the reader does not count
// what it parsed of a head in the connection's first read (at most 1,024
// bytes), so heads up to this much longer are neither due nor refused here.
inline constexpr std::size_t head_slack = 1024;

struct Expected {
    enum class Kind {
        // The head never completes within the input: the connection closes
        // without a word.
        silence,
        // The head is refused: exactly one answer, with no body, one of
        // `statuses`, and the connection closes after it.
        refusal,
        // The head is served: the first answer's status is one of `statuses`
        // (any status but a head refusal when empty).
        served,
    };
    Kind kind = Kind::served;
    std::vector<unsigned> statuses;
    // An HTTP/1.1 head that asks for 100-continue: an interim "100 Continue"
    // may come before its answer (once the body is read), and nothing else
    // may ever be sent before a final answer.
    bool may_continue = false;
};

namespace detail {

inline bool tchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool hexdig(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}
// RFC 3986: unreserved and sub-delims.
inline bool unreserved_or_sub(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}
// Characters of an origin-form target written plainly: pchar, "/", "?" and
// percent escapes (checked loosely: a "%" is just another character here).
inline bool target_char(char c) {
    return unreserved_or_sub(c) || c == ':' || c == '@' || c == '/' || c == '?' || c == '%';
}
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The elements of a comma-separated field value, trimmed; nothing when an
// element is empty or not a token (lists this table does not model).
inline std::optional<std::vector<std::string_view>> token_list(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto comma = value.find(',');
        const std::string_view element = trim(value.substr(0, comma));
        if (element.empty()) return std::nullopt;
        for (char c : element)
            if (!tchar(c)) return std::nullopt;
        out.push_back(element);
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

// A decimal length that fits 64 bits.
inline std::optional<std::uint64_t> decimal_length(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (!digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

enum class HostForm { valid, invalid, unknown };

// RFC 9110 (7.2): uri-host [":" port]; uri-host a reg-name (unreserved,
// sub-delims, percent escapes) or an IP literal in brackets.
inline HostForm host_form(std::string_view value) {
    std::size_t i = 0;
    if (!value.empty() && value[0] == '[') {
        const auto close = value.find(']');
        if (close == std::string_view::npos) return HostForm::invalid;
        bool plain_address = close > 1;
        for (std::size_t k = 1; k < close; ++k) {
            const char c = value[k];
            if (!(hexdig(c) || c == ':' || c == '.')) plain_address = false;
            if (!(unreserved_or_sub(c) || c == ':' || c == '%' || c == '[')) return HostForm::invalid;
        }
        if (!plain_address) return HostForm::unknown;
        i = close + 1;
    } else {
        while (i < value.size() && value[i] != ':') {
            if (value[i] == '%') {
                if (i + 2 >= value.size() || !hexdig(value[i + 1]) || !hexdig(value[i + 2])) return HostForm::invalid;
                i += 3;
                continue;
            }
            if (!unreserved_or_sub(value[i])) return HostForm::invalid;
            ++i;
        }
    }
    if (i == value.size()) return HostForm::valid;
    if (value[i] != ':') return HostForm::invalid;
    for (++i; i < value.size(); ++i)
        if (!digit(value[i])) return HostForm::invalid;
    return HostForm::valid;
}

// Whether `line` can begin a plain request line: a token method, a space, an
// origin-form target, a space, the start of "HTTP/1.1" or "HTTP/1.0".
inline bool request_line_start(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && tchar(line[i])) ++i;
    if (i == line.size()) return true;
    if (i == 0 || line[i] != ' ') return false;
    if (++i == line.size()) return true;
    if (line[i] != '/') return false;
    while (i < line.size() && target_char(line[i])) ++i;
    if (i == line.size()) return true;
    if (line[i] != ' ') return false;
    const std::string_view version = line.substr(i + 1);
    return std::string_view("HTTP/1.1").starts_with(version) || std::string_view("HTTP/1.0").starts_with(version);
}

// Fields the reader judges as soon as their line is complete, before the head
// is: their faults may be answered while the head is still arriving.
inline bool judged_early(std::string_view name) {
    return same_name(name, "content-length") || same_name(name, "transfer-encoding") || same_name(name, "connection") ||
           same_name(name, "proxy-connection") || same_name(name, "upgrade");
}

// The fuzz router's routes: their statuses for a head that passed its checks.
inline Expected served(std::string_view method, std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = method == "GET" || method == "HEAD";
    auto only = [](std::vector<unsigned> s) { return Expected{Expected::Kind::served, std::move(s)}; };
    // Any answer a JSON body route may give before or after reading the body
    // (504 when a client keeps it waiting for the body past the deadline).
    const std::vector<unsigned> body_route{200, 400, 413, 415, 422, 504};
    if (path == "/health") return get ? only({200}) : only({405});
    if (path.starts_with("/echo/")) {
        const std::string_view rest = path.substr(6);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
            if (rest.empty()) return only({404});
            return get || method == "POST" ? only(body_route) : only({405});
        }
        if (rest.substr(slash) != "/small") return only({404});
        return method == "POST" ? only(body_route) : only({405});
    }
    if (path == "/api/v1/ai/guidance" || path == "/api/v1/marketplace/dispatch")
        return method == "POST" ? only({}) : only({405});
    if (path == "/api/v1/marketplace/gates" || path == "/api/v1/integrations/capabilities")
        return get ? only({}) : only({405});
    return only({404});
}

}  // namespace detail

// The expectation for the first head of `input` (the client's bytes, to their
// end of stream), or nothing when the head is not in the plain form judged.
inline std::optional<Expected> expected_first(std::string_view input) {
    using namespace detail;
    const Expected too_long{Expected::Kind::refusal, {414, 431}};
    const Expected silence{Expected::Kind::silence, {}};
    // A line of the head: nothing when it breaks the plain form; `end` is past
    // its CRLF, or npos when the input ends first (every byte still plain).
    struct Line {
        std::string_view text;
        std::size_t end;
    };
    std::size_t pos = 0;
    auto next_line = [&](auto&& plain_char) -> std::optional<Line> {
        std::size_t i = pos;
        while (i < input.size() && input[i] != '\r') {
            if (!plain_char(input[i])) return std::nullopt;
            ++i;
        }
        if (i == input.size()) return Line{input.substr(pos), std::string_view::npos};
        // A CR last: the reader may judge the line as ended already.
        if (i + 1 == input.size()) return std::nullopt;
        if (input[i + 1] != '\n') return std::nullopt;
        return Line{input.substr(pos, i - pos), i + 2};
    };
    // A head still open at the input's end: too long once past the limit,
    // else the client left before finishing it (unless a complete field line
    // the reader judges early was already there).
    bool early_fields = false;
    auto unfinished = [&](std::size_t seen) -> std::optional<Expected> {
        if (early_fields) return std::nullopt;
        if (seen <= head_limit) return silence;
        if (seen <= head_limit + head_slack) return std::nullopt;
        return too_long;
    };
    // A line ending at `end`: past the limit (and its slack) the head is too long.
    auto past_limit = [&](std::size_t end) -> std::optional<std::optional<Expected>> {
        if (end <= head_limit) return std::nullopt;
        if (end <= head_limit + head_slack) return std::optional<Expected>{};
        return std::optional<Expected>{too_long};
    };

    // Request line.
    auto line = next_line([](char c) { return c > ' ' && c < 0x7f ? true : c == ' '; });
    if (!line) return std::nullopt;
    if (line->end == std::string_view::npos) {
        // Judged only while every byte so far could begin a plain request line.
        if (!request_line_start(line->text)) return std::nullopt;
        return unfinished(input.size());
    }
    const std::string_view request_line = line->text;
    const auto sp1 = request_line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view method = request_line.substr(0, sp1);
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    if (method.empty() || target.empty() || target[0] != '/') return std::nullopt;
    for (char c : method)
        if (!tchar(c)) return std::nullopt;
    for (char c : target)
        if (!target_char(c)) return std::nullopt;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    if (auto judged = past_limit(line->end)) return *judged;
    pos = line->end;

    // Header fields, up to the empty line.
    struct Field {
        std::string_view name, value;
    };
    std::vector<Field> fields;
    for (;;) {
        auto field = next_line([](char c) { return (c >= ' ' && c < 0x7f) || c == '\t'; });
        if (!field) return std::nullopt;
        if (field->end == std::string_view::npos) {
            // Judged only while the line so far can begin a field (a name first).
            const auto colon = field->text.find(':');
            if (colon == 0) return std::nullopt;
            for (char c : field->text.substr(0, colon))
                if (!tchar(c)) return std::nullopt;
            return unfinished(input.size());
        }
        if (auto judged = past_limit(field->end)) return *judged;
        pos = field->end;
        if (field->text.empty()) break;
        const auto colon = field->text.find(':');
        if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = field->text.substr(0, colon);
        for (char c : name)
            if (!tchar(c)) return std::nullopt;
        early_fields = early_fields || judged_early(name);
        fields.push_back({name, trim(field->text.substr(colon + 1))});
    }

    // The head is complete and plain: its fields decide.
    bool bad = false;      // 400
    bool unknown = false;  // a field this table does not model
    bool codings_unknown = false;
    bool coding = false;  // 501: a coding other than chunked
    std::size_t hosts = 0;
    std::optional<std::uint64_t> length;
    bool lengths = false;
    std::vector<std::string_view> codings;
    bool transfer_encoding = false;
    bool continues = false;
    for (const Field& f : fields) {
        if (same_name(f.name, "host")) {
            ++hosts;
            const HostForm form = host_form(f.value);
            if (form == HostForm::invalid) bad = true;
            if (form == HostForm::unknown) unknown = true;
        } else if (same_name(f.name, "content-length")) {
            // A list of equal lengths is one length; differing ones, or one
            // that is not a decimal number, leave the body's length unknown.
            lengths = true;
            std::string_view rest = f.value;
            for (;;) {
                const auto comma = rest.find(',');
                auto n = decimal_length(trim(rest.substr(0, comma)));
                if (!n || (length && *length != *n)) bad = true;
                if (n) length = n;
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        } else if (same_name(f.name, "transfer-encoding")) {
            transfer_encoding = true;
            if (f.value.empty()) continue;  // adds no coding
            auto list = token_list(f.value);
            if (!list) {
                codings_unknown = true;
                continue;
            }
            codings.insert(codings.end(), list->begin(), list->end());
        } else if (same_name(f.name, "connection") || same_name(f.name, "proxy-connection")) {
            if (!token_list(f.value)) unknown = true;
        } else if (same_name(f.name, "expect")) {
            // RFC 9110 (10.1.1): an HTTP/1.0 request's expectation is ignored.
            continues = continues || (version == "HTTP/1.1" && same_name(f.value, "100-continue"));
        }
    }
    if (hosts > 1) bad = true;
    if (hosts == 0 && version == "HTTP/1.1") bad = true;
    // RFC 9112 (6.1): a request with both is refused (this server does not
    // guess which one the sender meant).
    if (transfer_encoding && lengths) bad = true;
    if (bad) return Expected{Expected::Kind::refusal, {400}};
    if (codings_unknown) return std::nullopt;
    if (transfer_encoding) {
        std::size_t chunked = 0;
        for (auto c : codings) chunked += same_name(c, "chunked") ? 1 : 0;
        if (codings.empty() || !same_name(codings.back(), "chunked") || chunked > 1)
            bad = true;  // the body's length is not certain
        else if (codings.size() > 1)
            coding = true;
    }
    if (bad) return Expected{Expected::Kind::refusal, {400}};
    if (unknown) return std::nullopt;
    if (coding) return Expected{Expected::Kind::refusal, {501}};
    Expected answer = served(method, target);
    answer.may_continue = continues;
    return answer;
}

// What `written` holds past the interim (1xx) answers in front of its first
// final answer, and how many there were.
inline std::string_view past_interim(std::string_view written, std::size_t& interim) {
    interim = 0;
    while (written.size() >= 13 && (written.starts_with("HTTP/1.1 1") || written.starts_with("HTTP/1.0 1"))) {
        const auto end = written.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        written.remove_prefix(end + 4);
        ++interim;
    }
    return written;
}

// The status of the first answer in `written`, when it begins with one.
inline std::optional<unsigned> first_status(std::string_view written) {
    if (!written.starts_with("HTTP/1.1 ") && !written.starts_with("HTTP/1.0 ")) return std::nullopt;
    if (written.size() < 13 || written[12] != ' ') return std::nullopt;
    unsigned status = 0;
    for (char c : written.substr(9, 3)) {
        if (!detail::digit(c)) return std::nullopt;
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    return status;
}

}  // namespace qel::fuzz::http1
