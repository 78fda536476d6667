// The start-up environment as run_control_plane reads it: QEL_BIND,
// QEL_DATABASE_URL, QEL_JOB_PUBLIC_KEY and QEL_KMS_JOB_KEY_ARN, given here as
// the input's parts separated by NUL bytes (which no environment value holds).
// A value that is not UTF-8 counts as unset, as env_var reads it. The listener
// address must be written back (format_endpoint) as text that parses to the
// same address; the database URL is read as the PostgreSQL client reads it.
//
// Held to readings of the target's own: a listener address is accepted only
// in the form a.b.c.d:port or [IPv6]:port (with a numeric scope), naming the
// address and port the text spells, and always in that form when the text is
// written plainly; it is loopback exactly for 127/8 and ::1. A database host
// is local when it is "localhost", a 127/8 address or ::1 (a socket directory
// aside), never in brackets or with another address. The job key follows its
// table: the length message, the digit message, the point checks, then the
// external key refused beside a key and without one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "core/text.hpp"
#include "signing/job_key.hpp"
#include "support/check.hpp"

namespace {

using namespace qel;
using Bytes16 = std::array<std::uint8_t, 16>;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number of at most `max`, its digits only (leading zeros
// included); `plain`: without a leading zero (the form every reader takes).
std::optional<unsigned> decimal(std::string_view s, unsigned max, bool& plain) {
    if (s.empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max) return std::nullopt;
    }
    plain = plain && (s.size() == 1 || s[0] != '0');
    return static_cast<unsigned>(v);
}

// a.b.c.d with decimal octets.
std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view s, bool& plain) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto dot = i < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto octet = decimal(s.substr(0, dot), 255, plain);
        if (!octet) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*octet);
        s = i < 3 ? s.substr(dot + 1) : std::string_view{};
    }
    return out;
}

// RFC 4291 (2.2): eight groups of 1 to 4 hexadecimal digits, one "::" for a
// run of zero groups, the last 32 bits perhaps as a dotted IPv4 address.
std::optional<Bytes16> ipv6(std::string_view s) {
    std::vector<std::uint16_t> head, tail;
    bool gap = false;
    const auto gap_at = s.find("::");
    if (gap_at != std::string_view::npos) {
        if (s.find("::", gap_at + 1) != std::string_view::npos) return std::nullopt;
        gap = true;
    }
    auto groups = [](std::string_view part, std::vector<std::uint16_t>& out, bool last_may_be_v4) -> bool {
        if (part.empty()) return true;
        for (;;) {
            const auto colon = part.find(':');
            const std::string_view group = part.substr(0, colon);
            if (colon == std::string_view::npos && last_may_be_v4 && group.find('.') != std::string_view::npos) {
                bool plain = true;
                auto v4 = ipv4(group, plain);
                if (!v4 || !plain) return false;
                out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
                out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
                return true;
            }
            if (group.empty() || group.size() > 4) return false;
            unsigned v = 0;
            for (char c : group) {
                if (hex_digit(c) < 0) return false;
                v = v * 16 + static_cast<unsigned>(hex_digit(c));
            }
            out.push_back(static_cast<std::uint16_t>(v));
            if (colon == std::string_view::npos) return true;
            part.remove_prefix(colon + 1);
        }
    };
    if (gap) {
        if (!groups(s.substr(0, gap_at), head, false) || !groups(s.substr(gap_at + 2), tail, true)) return std::nullopt;
        if (head.size() + tail.size() > 7) return std::nullopt;
    } else {
        if (!groups(s, head, true) || head.size() != 8) return std::nullopt;
    }
    std::array<std::uint16_t, 8> all{};
    for (std::size_t i = 0; i < head.size(); ++i) all[i] = head[i];
    for (std::size_t i = 0; i < tail.size(); ++i) all[8 - tail.size() + i] = tail[i];
    Bytes16 out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
    }
    return out;
}

constexpr Bytes16 v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A listener address the text spells: the address's bytes (4 or 16), the
// port, and whether it is written plainly enough that it must be accepted.
struct Spelled {
    std::vector<std::uint8_t> address;
    unsigned port = 0;
    bool plain = true;
};

std::optional<Spelled> spelled_address(std::string_view text) {
    Spelled out;
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = decimal(text.substr(colon + 1), 65'535, out.plain);
    if (!port) return std::nullopt;
    out.port = *port;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        const auto percent = host.find('%');
        if (percent != std::string_view::npos) {
            bool ignored = true;
            if (!decimal(host.substr(percent + 1), 0xFFFF'FFFF, ignored)) return std::nullopt;
            out.plain = false;
            host = host.substr(0, percent);
        }
        auto v6 = ipv6(host);
        if (!v6) return std::nullopt;
        out.address.assign(v6->begin(), v6->end());
        return out;
    }
    auto v4 = ipv4(host, out.plain);
    if (!v4) return std::nullopt;
    out.address.assign(v4->begin(), v4->end());
    return out;
}

void check_bind(std::string_view text) {
    const auto spelled = spelled_address(text);
    auto bind = app::parse_bind_address(text);
    if (!bind) {
        QEL_FUZZ_CHECK(!spelled || !spelled->plain);
        return;
    }
    QEL_FUZZ_CHECK(spelled);
    const auto address = bind->address();
    std::vector<std::uint8_t> bytes;
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        bytes.assign(b.begin(), b.end());
    } else {
        const auto b = address.to_v6().to_bytes();
        bytes.assign(b.begin(), b.end());
    }
    QEL_FUZZ_CHECK(bytes == spelled->address && bind->port() == spelled->port);
    const bool loopback =
        bytes.size() == 4 ? bytes[0] == 127 : std::equal(bytes.begin(), bytes.end(), v6_loopback.begin());
    QEL_FUZZ_CHECK(app::is_loopback_bind(*bind) == loopback);
    auto again = app::parse_bind_address(app::format_endpoint(*bind));
    QEL_FUZZ_CHECK(again && *again == *bind);
}

// "localhost", or an address literal of 127/8 or ::1; a socket directory or
// abstract name is the client's own matter.
void check_database_host(std::string_view host) {
    const bool local = app::is_local_database_host(host);
    if (host.starts_with('/') || host.starts_with('@')) return;
    bool plain = true;
    const auto v4 = ipv4(host, plain);
    const auto v6 = ipv6(host);
    const bool expected = host == "localhost" || (v4 && (*v4)[0] == 127) || (v6 && *v6 == v6_loopback);
    if (local) QEL_FUZZ_CHECK(expected);
    if (expected && (!v4 || plain)) QEL_FUZZ_CHECK(local);
}

void check_job_key(const std::optional<std::string>& key_hex, const std::optional<std::string>& kms_arn) {
    auto key = signing::load_job_key(key_hex, kms_arn);
    if (!key_hex) {
        if (kms_arn) {
            QEL_FUZZ_CHECK(!key && key.error() == "KMS requires pinned job public key");
        } else {
            QEL_FUZZ_CHECK(key && !key->has_value());
        }
        return;
    }
    if (key_hex->size() != 64) {
        QEL_FUZZ_CHECK(!key && key.error() == "expected 64 hexadecimal characters");
        return;
    }
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_digit((*key_hex)[2 * i]), lo = hex_digit((*key_hex)[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            QEL_FUZZ_CHECK(!key && key.error() == "invalid hexadecimal character");
            return;
        }
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!key) {
        const std::string& e = key.error();
        QEL_FUZZ_CHECK(e == "invalid job public key" || e == "weak job public key" ||
                       (kms_arn && e == "this binary requires the aws-kms build feature for signing"));
        return;
    }
    QEL_FUZZ_CHECK(!kms_arn && key->has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::optional<std::string>, 4> values;
    std::string_view rest = fuzz::text_of(data, size);
    for (auto& value : values) {
        const auto nul = rest.find('\0');
        const std::string_view part = rest.substr(0, nul);
        if (core::is_valid_utf8(part)) value = std::string(part);
        if (nul == std::string_view::npos) break;
        rest = rest.substr(nul + 1);
    }
    const auto& [bind_text, url, key_hex, kms_arn] = values;

    check_bind(bind_text.value_or("127.0.0.1:8788"));
    if (url) {
        if (auto database = app::read_database_url(*url)) {
            QEL_FUZZ_CHECK(!database->conninfo.empty() && !database->sslmode.empty());
            check_database_host(database->host);
        } else {
            QEL_FUZZ_CHECK(database.error() == "invalid database configuration");
        }
    }
    check_job_key(key_hex, kms_arn);
    return 0;
}
