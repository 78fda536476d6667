// The rules for QEL_DATABASE_URL, read as the PostgreSQL client reads it.
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <cctype>
#include <cstring>

#include "app/startup.hpp"

namespace qel::app {
namespace {

// A libpq option of a parsed conninfo, or nothing when absent or empty.
std::optional<std::string> option_value(const PQconninfoOption* options, std::string_view keyword) {
    for (const PQconninfoOption* o = options; o && o->keyword; ++o)
        if (keyword == o->keyword) return o->val && *o->val ? std::optional<std::string>(o->val) : std::nullopt;
    return std::nullopt;
}

// Whether a libpq option of a parsed conninfo is given at all, even empty.
bool option_given(const PQconninfoOption* options, std::string_view keyword) {
    for (const PQconninfoOption* o = options; o && o->keyword; ++o)
        if (keyword == o->keyword) return o->val != nullptr;
    return false;
}

struct ConninfoOptions {
    PQconninfoOption* options = nullptr;
    ~ConninfoOptions() {
        if (options) PQconninfoFree(options);
    }
};

// Whether the query string of the URL names `key` (a connection setting given as
// a parameter overrides the part of the URL).
bool query_has_key(std::string_view url, std::string_view key) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view rest = url.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (pair.substr(0, pair.find('=')) == key) return true;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return false;
}

// The host part of the URL's authority exactly as written.
std::string_view raw_url_host(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

}  // namespace

Expected<DatabaseSettings, std::string> read_database_url(std::string_view value) {
    const auto invalid = unexpected(std::string("invalid database configuration"));
    // URL reading drops leading and trailing C0 controls and spaces, and tabs
    // and line breaks anywhere.
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
    std::string url;
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
    // The scheme is case-insensitive in a URL; the client wants it in lowercase.
    auto colon = url.find(':');
    if (colon == std::string::npos) return invalid;
    for (std::size_t i = 0; i < colon; ++i)
        url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    if (!url.starts_with("postgresql://") && !url.starts_with("postgres://")) return invalid;

    ConninfoOptions parsed;
    char* err = nullptr;
    parsed.options = PQconninfoParse(url.c_str(), &err);
    if (err) PQfreemem(err);
    if (!parsed.options) return invalid;

    // The client's defaults: its environment variables, and the service that
    // PGSERVICE names already expanded from its service file, as the client
    // will fill in what the URL leaves out.
    ConninfoOptions defaults{PQconndefaults()};
    DatabaseSettings out;
    out.conninfo = url;
    // The client's own reading finds the parameter however the URL spells its
    // name (percent-encoded or not), and an empty one still names a service.
    out.names_service = option_given(parsed.options, "service");

    std::string_view written = raw_url_host(url);
    if (query_has_key(url, "host")) {
        out.host = option_value(parsed.options, "host").value_or("");
    } else if (!written.empty() && written.find('[') != std::string_view::npos) {
        out.host = std::string(written);  // the client strips the brackets; the rule does not
    } else {
        out.host = option_value(parsed.options, "host").value_or("");
    }
    if (out.host.empty()) {
        // The client's default: PGHOST, else its Unix-domain socket directory.
        out.host = option_value(defaults.options, "host").value_or("/var/run/postgresql");
    }
    // With hostaddr (or PGHOSTADDR) the client connects to that address and
    // keeps the host name only for authentication, so the address is what the
    // local-database rule has to judge: `localhost?hostaddr=10.0.0.5` is remote.
    auto hostaddr = option_value(parsed.options, "hostaddr");
    if (!hostaddr) hostaddr = option_value(defaults.options, "hostaddr");
    if (hostaddr) out.host = *hostaddr;
    auto sslmode = option_value(parsed.options, "sslmode");
    if (!sslmode) sslmode = option_value(defaults.options, "sslmode");
    out.sslmode = sslmode.value_or("prefer");
    return out;
}

bool is_local_database_host(std::string_view host) {
    if (host == "localhost") return true;
    // A Unix-domain socket never leaves the machine. The client splits a host
    // at commas, so a list stays not local even when it starts with a socket
    // directory. A leading '@' names an abstract socket for libpq 14 and
    // later; an older client would look it up as a host name.
    if (host.find(',') != std::string_view::npos) return false;
    if (host.starts_with('/')) return true;
    if (host.starts_with('@')) return PQlibVersion() >= 140000;
    std::string h(host);
    unsigned char buf[16];
    if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
    if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(buf, loopback, 16) == 0;
    }
    return false;
}

}  // namespace qel::app
