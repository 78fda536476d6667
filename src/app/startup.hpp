// The process start-up: configuration from the environment, the database pool
// and its checks, the job key, the listener, and the hand-over to serving.
#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/task.hpp"

namespace qel::pg {
class Pool;
}

namespace qel::app {

// Runs start-up and then serving. Gives nothing when serving ended normally,
// or the one-line start-up error.
Task<std::optional<std::string>> run_control_plane();

// Sends the role-check statement once on a pooled connection, outside any
// transaction; nothing when the login role is acceptable, else the error.
Task<std::optional<std::string>> check_database_role(pg::Pool& pool);

// An environment variable; unset when absent or not valid UTF-8 (the empty
// text is set).
std::optional<std::string> env_var(const char* name);

// A socket-address literal: a.b.c.d:port or [v6]:port (a numeric scope after %
// is accepted). No host names, no spaces.
std::optional<boost::asio::ip::tcp::endpoint> parse_bind_address(std::string_view text);
// 127.0.0.0/8 or exactly ::1.
bool is_loopback_bind(const boost::asio::ip::tcp::endpoint& ep);
// 127.0.0.1:8788 or [::1]:8788.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

// What start-up needs from QEL_DATABASE_URL.
struct DatabaseSettings {
    std::string conninfo;        // the URL as handed to the PostgreSQL client
    std::string host;            // as the URL writes it (brackets kept), or the client default
    std::string sslmode;         // from the URL, or the client default
    bool names_service = false;  // the URL names a connection service (service=)
};
// Reads the URL as the PostgreSQL client does; an error means "invalid database configuration".
Expected<DatabaseSettings, std::string> read_database_url(std::string_view value);
// "localhost" exactly, an IPv4 literal in 127/8, the IPv6 literal ::1, or one
// Unix-domain socket (an absolute directory, or an abstract '@' name where the
// client supports it); a comma-separated list of hosts is never local.
bool is_local_database_host(std::string_view host);

// The statement that refuses an over-privileged login role or a schema whose
// tables do not force row-level security.
extern const std::string_view role_check_sql;

}  // namespace qel::app
