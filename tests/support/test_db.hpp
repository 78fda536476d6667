// A fresh database per test fixture, cloned from the template that scripts/test
// prepares with every migration, on the private cluster scripts/test starts.
#pragma once
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::test {

// Connection parameters of the test cluster, from the QEL_TEST_* variables.
struct Cluster {
    std::string host;
    std::string port;
    std::string superuser;
    std::string template_db;
    // The cluster's Unix-domain socket directory, or "" when it has none (the
    // server under test then reaches it over TCP like everything else).
    std::string socket_dir;
    static const Cluster& get();
};

// A synchronous libpq connection for test set-up and checks (never used by the server).
class Sql {
public:
    explicit Sql(const std::string& conninfo);
    ~Sql();
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    // Runs one or more statements; fails the test (throws) on error.
    void exec(const std::string& sql);
    // The first column of the first row as text ("" for NULL); fails the test on error.
    std::string scalar(const std::string& sql);
    // All rows, every column as text (NULL as "<null>").
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    // Runs the statement and returns its SQLSTATE, or "" when it succeeds.
    std::string sqlstate_of(const std::string& sql);
    PGconn* raw() { return conn_; }

private:
    PGconn* conn_ = nullptr;
};

// A database made from the template for one fixture and dropped afterwards.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    // conninfo for a role: "postgres" (superuser), "qel_app" (the login role), ...
    std::string conninfo(const std::string& role = "qel_app") const;
    // postgresql:// URL for the login role (what QEL_DATABASE_URL is set to):
    // over the cluster's Unix-domain socket where it has one, as the server is
    // run against a local database.
    std::string url(const std::string& role = "qel_app") const;
    // The same over TCP to the cluster's host and port.
    std::string tcp_url(const std::string& role = "qel_app") const;
    // A superuser connection that runs statements as the owner role.
    Sql& owner();
    Sql& superuser();
    // Whether every tenant's audit chain verifies in full: every entry's
    // sequence, link and hash recomputed, and every seal against its entry.
    bool audit_chains_valid();

private:
    std::string name_;
    std::unique_ptr<Sql> owner_;
    std::unique_ptr<Sql> superuser_;
};

}  // namespace qel::test
