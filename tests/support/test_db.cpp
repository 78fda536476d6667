#include "support/test_db.hpp"

#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace qel::test {
namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string conninfo_for(const Cluster& c, const std::string& db, const std::string& user) {
    return "host=" + c.host + " port=" + c.port + " dbname=" + db + " user=" + user;
}

}  // namespace

const Cluster& Cluster::get() {
    static const Cluster c{env_or("QEL_TEST_PGHOST", "127.0.0.1"), env_or("QEL_TEST_PGPORT", "5432"),
                           env_or("QEL_TEST_PGUSER", "postgres"), env_or("QEL_TEST_TEMPLATE", "qel_template"),
                           env_or("QEL_TEST_PGSOCKET", "")};
    return c;
}

Sql::Sql(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        std::string msg = PQerrorMessage(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw std::runtime_error("test connection failed: " + msg);
    }
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
}

Sql::~Sql() {
    if (conn_) PQfinish(conn_);
}

void Sql::exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    auto st = PQresultStatus(r);
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error("SQL failed: " + err + "\n" + sql);
}

std::string Sql::scalar(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty() || all[0].empty()) throw std::runtime_error("SQL returned no value: " + sql);
    return all[0][0] == "<null>" ? "" : all[0][0];
}

std::vector<std::vector<std::string>> Sql::rows(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        std::string err = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error("SQL failed: " + err + "\n" + sql);
    }
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < PQntuples(r); ++i) {
        auto& row = out.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
    }
    PQclear(r);
    return out;
}

std::string Sql::sqlstate_of(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    auto st = PQresultStatus(r);
    std::string code;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        code = s ? s : "?????";
    }
    PQclear(r);
    return code;
}

TestDatabase::TestDatabase() {
    static std::atomic<int> counter{0};
    name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const auto& c = Cluster::get();
    Sql admin(conninfo_for(c, "postgres", c.superuser));
    // CREATE DATABASE ... TEMPLATE needs the template free of other sessions; retry briefly.
    for (int attempt = 0;; ++attempt) {
        std::string state =
            admin.sqlstate_of("CREATE DATABASE " + name_ + " TEMPLATE " + c.template_db + " OWNER qel_owner");
        if (state.empty()) break;
        if (attempt > 50) throw std::runtime_error("cannot create test database, SQLSTATE " + state);
        ::usleep(100'000);
    }
}

TestDatabase::~TestDatabase() {
    owner_.reset();
    superuser_.reset();
    try {
        const auto& c = Cluster::get();
        Sql admin(conninfo_for(c, "postgres", c.superuser));
        admin.sqlstate_of("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
}

std::string TestDatabase::conninfo(const std::string& role) const {
    const auto& c = Cluster::get();
    return "host=" + c.host + " port=" + c.port + " dbname=" + name_ + " user=" + role;
}

std::string TestDatabase::url(const std::string& role) const {
    const auto& c = Cluster::get();
    if (c.socket_dir.empty()) return tcp_url(role);
    // In the authority a socket directory is percent-encoded; every byte but
    // the unreserved ones is, so any directory name survives.
    std::string host;
    for (unsigned char ch : c.socket_dir) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            host.push_back(static_cast<char>(ch));
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            host += {'%', digits[ch >> 4], digits[ch & 15]};
        }
    }
    return "postgresql://" + role + "@" + host + ":" + c.port + "/" + name_;
}

std::string TestDatabase::tcp_url(const std::string& role) const {
    const auto& c = Cluster::get();
    return "postgresql://" + role + "@" + c.host + ":" + c.port + "/" + name_;
}

Sql& TestDatabase::superuser() {
    if (!superuser_) superuser_ = std::make_unique<Sql>(conninfo(Cluster::get().superuser));
    return *superuser_;
}

Sql& TestDatabase::owner() {
    if (!owner_) {
        owner_ = std::make_unique<Sql>(conninfo(Cluster::get().superuser));
        owner_->exec("SET ROLE qel_owner");
    }
    return *owner_;
}

bool TestDatabase::audit_chains_valid() {
    bool valid = true;
    for (const auto& row : superuser().rows("SELECT DISTINCT tenant_id FROM audit_log")) {
        valid = valid && owner().scalar("SELECT control_plane_admin.verify_audit_chain_full('" + row.at(0) +
                                        "')->>'valid'") == "true";
    }
    return valid;
}

}  // namespace qel::test
