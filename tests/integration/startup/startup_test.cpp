// The real binary, started with one environment per case: exact standard error,
// empty standard output, exit code.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

#include "support/process.hpp"
#include "support/test_db.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// A key the binary accepts. The listening tests pin it, and the key-format cases derive their bad
// keys from it: dropping the first character leaves 63 characters ("short key"), and appending 'g'
// to that restores 64 with a non-hexadecimal last one ("non-digit").
const std::string valid_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// MessagesThatNeedTheDatabase expects this well-formed key to be refused as "weak job public key".
const std::string identity_key = "0100000000000000000000000000000000000000000000000000000000000000";
// Expected to be refused as "invalid job public key", with or without a KMS key ARN beside it.
const std::string not_point_key = "0200000000000000000000000000000000000000000000000000000000000000";
// Expected for binds that parse but are not loopback: the IPv4 and IPv6 wildcards, a LAN address
// and the IPv4-mapped loopback form.
const std::string loopback_refused = "engineering listener must bind to loopback; production admission is not complete";
// Shared by every role case: superuser (over the default URL, TCP or socket), CREATEDB, table
// owner, group member and a table without forced row level security.
const std::string role_refused =
    "database role must be a non-owner without elevated role memberships, SUPERUSER or BYPASSRLS";

// A port on 127.0.0.1 that nothing listens on.
std::string closed_port() {
    // Binding to port 0 lets the kernel pick a free ephemeral port. After close nothing listens
    // there, so loopback connections to it are refused at once rather than timing out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // INADDR_LOOPBACK is in host byte order, so it goes through htonl before it is stored in the
    // address.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname takes the buffer size in and writes the real size back, so the length needs a
    // variable.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The port comes back in network order; ntohs turns it into the number that goes into URLs.
    return std::to_string(ntohs(a.sin_port));
}

// The client defaults of the test runner must not leak into the cases.
Environment base_env() {
    // with() appends, so a case that sets one of these, such as PGHOST or PGSSLMODE, adds its
    // entry after the base one. The "PGHOST default" and "verify-full from PGSSLMODE" cases rely
    // on that later entry taking effect.
    return {{"PGHOST", std::nullopt},        {"PGPORT", std::nullopt},
            {"PGSSLMODE", std::nullopt},     {"PGUSER", std::nullopt},
            {"PGDATABASE", std::nullopt},    {"PGSERVICE", std::nullopt},
            {"PGHOSTADDR", std::nullopt},    {"PGCONNECT_TIMEOUT", std::nullopt},
            {"PGSERVICEFILE", std::nullopt}, {"PGSYSCONFDIR", std::nullopt}};
}

// Takes env by value and appends without removing duplicates; earlier entries stay in place ahead
// of the new ones.
Environment with(Environment env, const Environment& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// One startup run: name labels each failed expectation, env is the full child environment, and
// message is the text expected after "qel-control-plane: ".
struct Case {
    std::string name;
    Environment env;
    std::string message;
};

// A refused connection and a timed-out one both end in this message, so expect_failure also times
// runs that expect it.
const std::string connection_failed = "database connection failed";

// The exact message, no output, exit code 2.
//
// A connection refused and a connection that waited out its 5-s time-out give
// the same message, so only time tells a refusal told at once from one told
// late. The binary's own start and end take seconds under a sanitizer on a
// loaded machine, so such a run is timed against the same binary failing
// before it reads any database setting, started beside it. Every other message
// names the step that failed.
void expect_failure(const Case& c, std::chrono::milliseconds limit = 30s) {
    using Clock = std::chrono::steady_clock;
    // Only runs expecting connection_failed are timed; every other message already tells the
    // failing step apart.
    const bool timed = c.message == connection_failed;
    // Stays empty unless timed, and get() is only called under the same condition.
    std::future<Clock::duration> beside;
    if (timed)
        beside = std::async(std::launch::async, [limit] {
            const auto start = Clock::now();
            // "bad" fails at "invalid QEL_BIND" before any database setting is read. Its output is
            // discarded; only the elapsed time is kept.
            run_server(with(base_env(), {{"QEL_BIND", "bad"}}), limit);
            return Clock::now() - start;
        });
    const auto start = Clock::now();
    // limit caps the run; a run that hits it sets timed_out, which the first check below rejects.
    auto r = run_server(c.env, limit);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(r.timed_out) << c.name;
    // The whole of standard error must match exactly: the program prefix, the message and a single
    // newline.
    EXPECT_EQ(r.err, "qel-control-plane: " + c.message + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.exit_code, 2) << c.name;
    if (timed) {
        // Example: if the baseline takes 3 s, the case must end before 7 s. A connection that
        // waited out its 5-s time-out would take about 8 s and fail, while an immediate refusal
        // passes even under sanitizer slowness.
        EXPECT_LT(took, beside.get() + 4s) << c.name;
    }
}

// Every case stops before a database session exists; the cases expecting connection_failed aim at
// the closed port or at socket paths with no cluster behind them.
TEST(Startup, ConfigurationMessagesBeforeTheDatabase) {
    // Computed once and shared by every case that needs a refusing loopback address.
    const std::string closed = closed_port();
    // Also expected after a valid loopback bind and after values that are not Unicode. The cases
    // treat those as unset, so startup goes on to report the missing URL.
    const std::string unset_url = "set QEL_DATABASE_URL for a restricted role";
    // Only the exact lowercase "production" is closed. "Production" and "production " pass and
    // reach the bind check, which is why they expect "invalid QEL_BIND".
    const Case cases[] = {
        {"production",
         {{"QEL_ENVIRONMENT", "production"}, {"QEL_BIND", "bad"}},
         "production admission is closed: identity, CA lifecycle and external acceptance remain incomplete"},
        {"Production accepted", {{"QEL_ENVIRONMENT", "Production"}, {"QEL_BIND", "bad"}}, "invalid QEL_BIND"},
        {"trailing space accepted", {{"QEL_ENVIRONMENT", "production "}, {"QEL_BIND", "bad"}}, "invalid QEL_BIND"},
        {"bind host name", {{"QEL_BIND", "localhost:8788"}}, "invalid QEL_BIND"},
        {"bind empty", {{"QEL_BIND", ""}}, "invalid QEL_BIND"},
        {"bind leading space", {{"QEL_BIND", " 127.0.0.1:8788"}}, "invalid QEL_BIND"},
        {"bind no port", {{"QEL_BIND", "127.0.0.1"}}, "invalid QEL_BIND"},
        {"bind port too big", {{"QEL_BIND", "127.0.0.1:65536"}}, "invalid QEL_BIND"},
        {"bind bare v6", {{"QEL_BIND", "::1:8788"}}, "invalid QEL_BIND"},
        {"bind any v4", {{"QEL_BIND", "0.0.0.0:8788"}}, loopback_refused},
        {"bind lan", {{"QEL_BIND", "192.168.1.10:8788"}}, loopback_refused},
        {"bind any v6", {{"QEL_BIND", "[::]:8788"}}, loopback_refused},
        {"bind mapped loopback", {{"QEL_BIND", "[::ffff:127.0.0.1]:8788"}}, loopback_refused},
        {"bind 127/8", {{"QEL_BIND", "127.1.2.3:8788"}}, unset_url},
        {"bind ::1", {{"QEL_BIND", "[::1]:8788"}}, unset_url},
        {"bind not unicode is unset", {{"QEL_BIND", "\xff\xfe"}}, unset_url},
        {"url unset", {}, unset_url},
        {"url not unicode", {{"QEL_DATABASE_URL", "postgresql://\xff/x"}}, unset_url},
        {"url empty", {{"QEL_DATABASE_URL", ""}}, "invalid database configuration"},
        {"url key=value", {{"QEL_DATABASE_URL", "host=127.0.0.1 dbname=x"}}, "invalid database configuration"},
        {"url other scheme", {{"QEL_DATABASE_URL", "mysql://127.0.0.1/x"}}, "invalid database configuration"},
        {"url unknown parameter",
         {{"QEL_DATABASE_URL", "postgresql://127.0.0.1/x?frobnicate=1"}},
         "invalid database configuration"},
        {"remote name",
         {{"QEL_DATABASE_URL", "postgresql://db.example.com/x"}},
         "remote database requires sslmode=verify-full"},
        {"remote LOCALHOST",
         {{"QEL_DATABASE_URL", "postgresql://LOCALHOST/x"}},
         "remote database requires sslmode=verify-full"},
        {"remote 10.0.0.5",
         {{"QEL_DATABASE_URL", "postgresql://10.0.0.5/x?sslmode=require"}},
         "remote database requires sslmode=verify-full"},
        {"bracketed ::1 is remote",
         {{"QEL_DATABASE_URL", "postgresql://[::1]:" + closed + "/x"}},
         "remote database requires sslmode=verify-full"},
        {"socket directory and a remote host",
         {{"QEL_DATABASE_URL", "postgresql://%2Ftmp:" + closed + ",db.example.com/x"}},
         "remote database requires sslmode=verify-full"},
        {"list of socket directories",
         {{"QEL_DATABASE_URL", "postgresql:///x?host=/tmp,/run"}},
         "remote database requires sslmode=verify-full"},
        {"relative socket path is a name",
         {{"QEL_DATABASE_URL", "postgresql:///x?host=tmp/pg"}},
         "remote database requires sslmode=verify-full"},
        {"localhost", {{"QEL_DATABASE_URL", "postgresql://localhost:" + closed + "/x"}}, connection_failed},
        {"127.0.0.1", {{"QEL_DATABASE_URL", "postgresql://127.0.0.1:" + closed + "/x"}}, connection_failed},
        {"127.9.9.9", {{"QEL_DATABASE_URL", "postgresql://127.9.9.9:" + closed + "/x"}}, connection_failed},
        {"host parameter ::1", {{"QEL_DATABASE_URL", "postgresql:///x?host=::1&port=" + closed}}, connection_failed},
        {"PGHOST default",
         {{"PGHOST", "127.0.0.1"}, {"QEL_DATABASE_URL", "postgresql:///x?port=" + closed}},
         connection_failed},
        {"no host, no PGHOST: socket directory",
         {{"QEL_DATABASE_URL", "postgresql:///x?port=" + closed}},
         connection_failed},
        {"socket directory in the authority",
         {{"QEL_DATABASE_URL", "postgresql://qel_app@%2Ftmp%2Fqel-no-cluster:" + closed + "/x"}},
         connection_failed},
        {"socket directory as host parameter",
         {{"QEL_DATABASE_URL", "postgresql://db.example.com/x?host=/tmp/qel-no-cluster&port=" + closed}},
         connection_failed},
        {"PGHOST socket directory",
         {{"PGHOST", "/tmp/qel-no-cluster"}, {"QEL_DATABASE_URL", "postgresql:///x?port=" + closed}},
         connection_failed},
        {"abstract socket",
         {{"QEL_DATABASE_URL", "postgresql://%40qel-no-cluster:" + closed + "/x"}},
         connection_failed},
        {"verify-full in URL",
         {{"QEL_DATABASE_URL", "postgresql://[::1]:" + closed + "/x?sslmode=verify-full"}},
         connection_failed},
        {"verify-full from PGSSLMODE",
         {{"PGSSLMODE", "verify-full"}, {"QEL_DATABASE_URL", "postgresql://[::1]:" + closed + "/x"}},
         connection_failed},
    };
    // Each case's own entries come after base_env's, so what the case sets is what the run sees.
    for (const auto& c : cases) expect_failure({c.name, with(base_env(), c.env), c.message});
}

// A folder holding a connection service file, pg_service.conf, removed at the end.
class ServiceFile {
public:
    // Creates a private directory and writes the service text into pg_service.conf inside it.
    explicit ServiceFile(const std::string& text) {
        std::string templ = "/tmp/qel-pg-service-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place through templ.data(). On failure the
        // constructor throws, so no destructor runs for a directory that does not exist.
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
        dir_ = templ;
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before any case reads it.
        std::ofstream(path()) << text;
    }
    // Removes the file first: rmdir only removes an empty directory.
    ~ServiceFile() {
        std::remove(path().c_str());
        ::rmdir(dir_.c_str());
    }
    // Given as PGSYSCONFDIR, the directory where the client looks for a system-wide
    // pg_service.conf.
    const std::string& dir() const { return dir_; }
    // Given as PGSERVICEFILE, the exact file path.
    std::string path() const { return dir_ + "/pg_service.conf"; }

private:
    std::string dir_;
};

// The client expands a service only as it connects, so a URL that names one is
// refused before any connection, wherever the service leads; a service named by
// PGSERVICE is judged through the client's defaults like PGHOST.
TEST(Startup, ConnectionServices) {
    const std::string closed = closed_port();
    const std::string named = "QEL_DATABASE_URL must not name a service";
    const std::string remote = "remote database requires sslmode=verify-full";
    const ServiceFile services(
        "[far]\nhost=db.example.invalid\nsslmode=disable\n"
        "[faraddr]\nhost=localhost\nhostaddr=10.0.0.5\nsslmode=disable\n"
        "[near]\nhost=127.0.0.1\nport=" +
        closed + "\n");
    // Written as explicit pairs so they can sit in the case lists next to brace-initialised
    // entries.
    const std::pair<std::string, std::optional<std::string>> file{"PGSERVICEFILE", services.path()};
    const std::pair<std::string, std::optional<std::string>> sysconf{"PGSYSCONFDIR", services.dir()};
    // Any service named in the URL gets "named", even percent-encoded, empty, with verify-full,
    // without a service file, or when PGSERVICE names another. Through PGSERVICE, only where the
    // host leads decides the result.
    const Case cases[] = {
        {"URL service, remote host", {file, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel?service=far"}}, named},
        {"URL service, hostaddr",
         {file, {"QEL_DATABASE_URL", "postgresql://qel_app@localhost/qel?service=faraddr"}},
         named},
        {"URL service, loopback host", {file, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel?service=near"}}, named},
        {"URL service with verify-full",
         {file, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel?service=far&sslmode=verify-full"}},
         named},
        {"URL service, name percent-encoded",
         {file, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel?%73ervice=far"}},
         named},
        {"URL service, empty", {file, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel?service="}}, named},
        {"URL service from the system-wide file",
         {sysconf, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel?service=far"}},
         named},
        {"URL service without a service file", {{"QEL_DATABASE_URL", "postgresql://qel_app@/qel?service=far"}}, named},
        {"URL service over PGSERVICE",
         {file, {"PGSERVICE", "near"}, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel?service=far"}},
         named},
        {"PGSERVICE, remote host",
         {file, {"PGSERVICE", "far"}, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel"}},
         remote},
        {"PGSERVICE, hostaddr",
         {file, {"PGSERVICE", "faraddr"}, {"QEL_DATABASE_URL", "postgresql://qel_app@localhost/qel"}},
         remote},
        {"PGSERVICE from the system-wide file",
         {sysconf, {"PGSERVICE", "far"}, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel"}},
         remote},
        {"PGSERVICE, loopback host",
         {file, {"PGSERVICE", "near"}, {"QEL_DATABASE_URL", "postgresql://qel_app@/qel"}},
         connection_failed},
        {"PGSERVICE, the URL's loopback host wins",
         {file, {"PGSERVICE", "far"}, {"QEL_DATABASE_URL", "postgresql://qel_app@127.0.0.1:" + closed + "/qel"}},
         connection_failed},
        {"PGSERVICEFILE without a service",
         {file, {"QEL_DATABASE_URL", "postgresql://qel_app@localhost:" + closed + "/qel"}},
         connection_failed},
    };
    // Each case gets the base environment first, then its own entries.
    for (const auto& c : cases) expect_failure({c.name, with(base_env(), c.env), c.message});
}

// A service that leads to the local cluster: named by PGSERVICE the server
// starts on it; named in the URL it is refused all the same.
TEST(Startup, ServiceReachingTheLocalCluster) {
    TestDatabase db;
    const auto& c = Cluster::get();
    // Points the service at the cluster's socket directory when it has one, otherwise at its host,
    // so PGSERVICE alone is enough to reach the test database.
    const ServiceFile services("[cluster]\nhost=" + (c.socket_dir.empty() ? c.host : c.socket_dir) +
                               "\nport=" + c.port + "\ndbname=" + db.name() + "\n");
    // Port 0 lets the server take a free port, so runs never collide.
    const Environment env = with(base_env(), {{"PGSERVICEFILE", services.path()}, {"QEL_BIND", "127.0.0.1:0"}});
    // The same service, named in the URL, is refused even though it leads to a working cluster.
    expect_failure({"in the URL", with(env, {{"QEL_DATABASE_URL", "postgresql://qel_app@/?service=cluster"}}),
                    "QEL_DATABASE_URL must not name a service"});
    // The URL gives only the user; host, port and database name all come from the service named by
    // PGSERVICE.
    auto server =
        ServerProcess::start(with(env, {{"PGSERVICE", "cluster"}, {"QEL_DATABASE_URL", "postgresql://qel_app@"}}));
    EXPECT_EQ(server->stop(), 0);
    // On a clean run, standard error holds only the listening line with the address actually
    // bound.
    EXPECT_EQ(server->process().err(), std::string(listening_prefix) + server->address() + "\n");
}

// The listener below queues connections but never accepts one, so the client's connection is never
// answered and only its own time-out ends the wait.
TEST(Startup, SilentServerTimesOutAfterFiveSeconds) {
    // A listener that never answers: the first connection cannot open in time.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog lets the kernel complete the server's TCP handshake without an accept, which is
    // what makes the socket readable below.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The wait is timed from the server's connection to its end, which leaves
    // out how long a loaded machine takes to start the process.
    using Clock = std::chrono::steady_clock;
    // The listening socket turns readable when the server's connection lands in the backlog. That
    // moment is recorded, or nothing if 30 s pass first.
    auto connected = std::async(std::launch::async, [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 30'000) == 1 ? std::optional(Clock::now()) : std::nullopt;
    });
    const auto start = Clock::now();
    auto r = run_server(
        with(base_env(),
             {{"QEL_DATABASE_URL", "postgresql://qel_app@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x"}}),
        30s);
    const auto ended = Clock::now();
    const auto at = connected.get();
    ::close(fd);
    // A time-out ends in the same message and exit code as a refusal; only the timings below tell
    // them apart.
    EXPECT_EQ(r.err, "qel-control-plane: database connection failed\n");
    EXPECT_EQ(r.exit_code, 2);
    ASSERT_TRUE(at.has_value());
    // Measured from launch: the whole run must last at least the five-second wait.
    EXPECT_GE(ended - start, 5s);
    // Five seconds of waiting and the process's end, not a longer time-out.
    EXPECT_GT(ended - *at, 4500ms);
    EXPECT_LT(ended - *at, 8s);
}

// Each case gets its own fresh database; `prepare` adjusts it and gives the URL.
struct DbCase {
    std::string name;
    // Runs against a freshly created database, may change it through superuser or owner
    // connections, and returns the QEL_DATABASE_URL to start with.
    std::function<std::string(TestDatabase&)> prepare;
    Environment env;
    std::string message;
};

TEST(Startup, MessagesThatNeedTheDatabase) {
    // The process id makes role names unique to this run, since roles outlive each test database.
    const std::string suffix = std::to_string(::getpid());
    auto app = [](TestDatabase& db) { return db.url("qel_app"); };
    // A login role made for one case (roles are cluster-wide: unique names).
    auto role = [&](const std::string& name, const std::string& attributes, const std::string& then) {
        // The inner lambda copies name, attributes, then and suffix, so the function stored in the
        // case array does not depend on role's parameters after role returns.
        return [=](TestDatabase& db) {
            std::string r = name + "_" + suffix;
            // Dropping first clears a role left by an earlier run with the same process id, which
            // would otherwise make CREATE ROLE fail.
            db.superuser().exec("DROP ROLE IF EXISTS " + r);
            db.superuser().exec("CREATE ROLE " + r + " LOGIN " + attributes);
            if (!then.empty()) {
                std::string sql = then;
                // Replaces each uppercase "ROLE" with the role name, resuming the search after the
                // inserted name. Example: "GRANT qel_owner TO ROLE" becomes "GRANT qel_owner TO
                // qel_t_member_<pid>"; the lowercase "owned_by_role" is not matched.
                for (auto at = sql.find("ROLE"); at != std::string::npos; at = sql.find("ROLE", at + r.size()))
                    sql.replace(at, 4, r);
                db.superuser().exec(sql);
            }
            return db.url(r);
        };
    };
    const DbCase cases[] = {
        {"empty key", app, {{"QEL_JOB_PUBLIC_KEY", ""}}, "expected 64 hexadecimal characters"},
        {"short key", app, {{"QEL_JOB_PUBLIC_KEY", valid_key.substr(1)}}, "expected 64 hexadecimal characters"},
        {"non-digit", app, {{"QEL_JOB_PUBLIC_KEY", valid_key.substr(1) + "g"}}, "invalid hexadecimal character"},
        {"not a point", app, {{"QEL_JOB_PUBLIC_KEY", not_point_key}}, "invalid job public key"},
        {"identity", app, {{"QEL_JOB_PUBLIC_KEY", identity_key}}, "weak job public key"},
        {"invalid key with KMS",
         app,
         {{"QEL_JOB_PUBLIC_KEY", not_point_key}, {"QEL_KMS_JOB_KEY_ARN", "arn"}},
         "invalid job public key"},
        {"key and empty KMS",
         app,
         {{"QEL_JOB_PUBLIC_KEY", valid_key}, {"QEL_KMS_JOB_KEY_ARN", ""}},
         "this binary requires the aws-kms build feature for signing"},
        {"KMS only",
         app,
         {{"QEL_KMS_JOB_KEY_ARN", "arn:aws:kms:eu-west-1:1:key/x"}},
         "KMS requires pinned job public key"},
        {"superuser", [](TestDatabase& db) { return db.url("postgres"); }, {}, role_refused},
        // The cluster reached over TCP and over its socket directory given as the
        // host parameter: both are local and get as far as the role check.
        {"superuser over TCP", [](TestDatabase& db) { return db.tcp_url("postgres"); }, {}, role_refused},
        {"superuser over the socket, host parameter",
         [](TestDatabase& db) {
             const auto& c = Cluster::get();
             // Without a socket directory the case falls back to TCP, so it still expects
             // role_refused.
             if (c.socket_dir.empty()) return db.tcp_url("postgres");
             return "postgresql://postgres@/" + db.name() + "?host=" + c.socket_dir + "&port=" + c.port;
         },
         {},
         role_refused},
        {"CREATEDB", role("qel_t_createdb", "CREATEDB", ""), {}, role_refused},
        {"table owner",
         role("qel_t_owner", "",
              "CREATE TABLE public.owned_by_role(x int); ALTER TABLE public.owned_by_role OWNER TO ROLE"),
         {},
         role_refused},
        {"group member", role("qel_t_member", "", "GRANT qel_owner TO ROLE"), {}, role_refused},
        {"unforced table",
         [](TestDatabase& db) {
             // Run as owner; with row level security no longer forced on this table, the app role
             // is refused.
             db.owner().exec("ALTER TABLE desk_triage NO FORCE ROW LEVEL SECURITY");
             return db.url("qel_app");
         },
         {},
         role_refused},
        {"missing table",
         [](TestDatabase& db) {
             // With a table gone, the role check cannot finish, which gives a different message
             // from a refusal.
             db.owner().exec("DROP TABLE billing_quote_snapshots CASCADE");
             return db.url("qel_app");
         },
         {},
         "cannot validate database role"},
        {"TLS certificate and key only",
         app,
         {{"QEL_TLS_CERT", "/nonexistent/cert.pem"}, {"QEL_TLS_KEY", ""}},
         "TLS requires certificate, key and client CA together"},
        {"TLS client CA only", app, {{"QEL_CLIENT_CA", ""}}, "TLS requires certificate, key and client CA together"},
    };
    for (const auto& c : cases) {
        // A new database for each case keeps one case's changes from reaching the next.
        TestDatabase db;
        std::string url = c.prepare(db);
        auto env = with(base_env(), {{"QEL_BIND", "127.0.0.1:0"}, {"QEL_DATABASE_URL", url}});
        expect_failure({c.name, with(env, c.env), c.message});
    }
    // Drops all three per-run roles at the end, since roles are not removed with the test
    // databases.
    TestDatabase cleanup;
    for (const char* r : {"qel_t_createdb", "qel_t_owner", "qel_t_member"})
        cleanup.superuser().sqlstate_of(std::string("DROP ROLE IF EXISTS ") + r + "_" + suffix);
}

TEST(Startup, ListensOnAFreePortAndEndsOnInterrupt) {
    TestDatabase db;
    struct BindCase {
        std::string bind;
        std::string host;
    };
    // Covers both loopback families; the IPv6 address is written and reported in brackets.
    for (const auto& b : {BindCase{"127.0.0.1:0", "127.0.0.1"}, BindCase{"[::1]:0", "[::1]"}}) {
        auto server = ServerProcess::start(
            with(base_env(),
                 {{"QEL_BIND", b.bind}, {"QEL_DATABASE_URL", db.url("qel_app")}, {"QEL_JOB_PUBLIC_KEY", valid_key}}));
        // A nonzero port shows the server reported the ephemeral port it actually bound, not the
        // requested 0.
        ASSERT_NE(server->port(), 0);
        EXPECT_EQ(server->address(), b.host + ":" + std::to_string(server->port()));

        // A second process on the same address stops after the database checks.
        auto second = run_server(
            with(base_env(), {{"QEL_BIND", server->address()}, {"QEL_DATABASE_URL", db.url("qel_app")}}), 8s);
        // The second process passes every database check and fails only when binding the address
        // already taken.
        EXPECT_EQ(second.err, "qel-control-plane: cannot bind listener\n");
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.exit_code, 2);

        EXPECT_EQ(server->stop(), 0);
        // The first server, once stopped, has printed nothing but its listening line.
        EXPECT_EQ(server->process().err(), std::string(listening_prefix) + server->address() + "\n");
        EXPECT_EQ(server->process().out(), "");
    }
}

// A supervisor that waits for the listening line and stops the server at once
// gets a clean end every time: Ctrl-C is handled from before the line.
TEST(Startup, InterruptRightAfterTheListeningLineEndsCleanly) {
    TestDatabase db;
    // Twenty tries, so a short window in which an early interrupt would be mishandled has many
    // chances to show up.
    for (int i = 0; i < 20; ++i) {
        auto server = ServerProcess::start(with(
            base_env(),
            {{"QEL_BIND", "127.0.0.1:0"}, {"QEL_DATABASE_URL", db.url("qel_app")}, {"QEL_JOB_PUBLIC_KEY", valid_key}}));
        // Sent as soon as start returns, right after the listening line.
        server->process().signal(SIGINT);
        const auto end = server->process().wait(20s);
        // Stops at the first bad run, reporting its try number, whether it hung, and its standard
        // error.
        ASSERT_EQ(end.exit_code, 0) << "start " << i << (end.timed_out ? ": still running 20 s after Ctrl-C" : "")
                                    << "\n"
                                    << end.err;
    }
}

}  // namespace
}  // namespace qel::test
