// QEL_DATABASE_URL as the PostgreSQL client reads it: which host the
// local-database rule sees, and whether that host is local.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/startup.hpp"

namespace qel::app {
namespace {

// The client's defaults of the test runner (PGHOST above all) must not decide a case.
class DatabaseUrl : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"PGHOST", "PGHOSTADDR", "PGPORT", "PGSSLMODE", "PGSERVICE", "PGSERVICEFILE", "PGSYSCONFDIR"})
            ::unsetenv(name);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(DatabaseUrl, HostAndWhetherItIsLocal) {
    struct Case {
        const char* url;
        const char* host;
        bool local;
    };
    const Case cases[] = {
        {"postgresql://localhost/x", "localhost", true},
        {"postgresql://LOCALHOST/x", "LOCALHOST", false},
        {"postgresql://127.9.9.9:5/x", "127.9.9.9", true},
        {"postgresql://10.0.0.5/x", "10.0.0.5", false},
        {"postgresql://[::1]/x", "[::1]", false},
        {"postgresql:///x?host=::1", "::1", true},
        // A socket directory, percent-encoded in the authority or as the host parameter.
        {"postgresql://qel_app@%2Ftmp%2Fdir:5432/db", "/tmp/dir", true},
        {"postgresql:///db?host=/dir", "/dir", true},
        {"postgresql:///db?host=%2Fdir&port=7", "/dir", true},
        {"postgresql://db.example.com/db?host=%2Frun%2Fpg", "/run/pg", true},
        // The host parameter wins over the authority, either way round.
        {"postgresql://%2Ftmp/db?host=db.example.com", "db.example.com", false},
        // An abstract socket (libpq 14 and later).
        {"postgresql://%40qel/db", "@qel", true},
        // Not a directory: a relative path is a host name to the client.
        {"postgresql:///db?host=tmp/dir", "tmp/dir", false},
        // Lists: one remote host makes the whole remote, and lists stay not local.
        {"postgresql://%2Ftmp:1,db.example.com:2/x", "/tmp,db.example.com", false},
        {"postgresql://db.example.com:1,%2Ftmp:2/x", "db.example.com,/tmp", false},
        {"postgresql:///x?host=/a,/b", "/a,/b", false},
        {"postgresql://127.0.0.1,127.0.0.2/x", "127.0.0.1,127.0.0.2", false},
        // No host at all: the client's default, its socket directory.
        {"postgresql:///x", "/var/run/postgresql", true},
        // The client connects to hostaddr, whatever the host says.
        {"postgresql://localhost/x?hostaddr=10.0.0.5", "10.0.0.5", false},
        {"postgresql://%2Ftmp/x?hostaddr=10.0.0.5", "10.0.0.5", false},
        {"postgresql://db.example.com/x?hostaddr=127.0.0.1", "127.0.0.1", true},
        {"postgresql://localhost/x?hostaddr=127.0.0.1,10.0.0.5", "127.0.0.1,10.0.0.5", false},
    };
    for (const auto& c : cases) {
        auto settings = read_database_url(c.url);
        ASSERT_TRUE(settings) << c.url;
        EXPECT_EQ(settings->host, c.host) << c.url;
        EXPECT_EQ(is_local_database_host(settings->host), c.local) << c.url;
    }
}

TEST_F(DatabaseUrl, SocketDirectoryFromPgHost) {
    ::setenv("PGHOST", "/run/qel-socket", 1);
    auto settings = read_database_url("postgresql:///x");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->host, "/run/qel-socket");
    EXPECT_TRUE(is_local_database_host(settings->host));
    ::unsetenv("PGHOST");
}

TEST_F(DatabaseUrl, AddressFromPgHostAddr) {
    ::setenv("PGHOSTADDR", "10.0.0.5", 1);
    auto settings = read_database_url("postgresql://localhost/x");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->host, "10.0.0.5");
    EXPECT_FALSE(is_local_database_host(settings->host));
    ::unsetenv("PGHOSTADDR");
}

// A service named in the URL is expanded by the client only as it connects, so
// the reading says that the URL names one (start-up refuses it), whatever the
// service file holds and however the parameter is spelt.
TEST_F(DatabaseUrl, WhetherTheUrlNamesAService) {
    struct Case {
        const char* url;
        bool names_service;
    };
    const Case cases[] = {
        {"postgresql://qel_app@/qel?service=far", true},
        {"postgresql://localhost/qel?service=near", true},
        {"postgresql://db.example.com/qel?sslmode=verify-full&service=far", true},
        {"postgresql:///qel?host=/tmp&service=far&port=5", true},
        {"postgresql:///qel?%73ervice=far", true},
        {"postgresql:///qel?servic%65=far", true},
        {"postgresql:///qel?service=", true},
        {"postgresql:///qel?service=a&service=b", true},
        {"postgresql://localhost/qel", false},
        {"postgresql://localhost/service?application_name=service", false},
        {"postgresql://service/qel", false},
    };
    for (const auto& c : cases) {
        auto settings = read_database_url(c.url);
        ASSERT_TRUE(settings) << c.url;
        EXPECT_EQ(settings->names_service, c.names_service) << c.url;
    }
}

// A service that PGSERVICE names comes in through the client's defaults: what
// it gives fills in what the URL leaves out, and is judged like PGHOST.
TEST_F(DatabaseUrl, ServiceFromTheEnvironment) {
    std::string dir = ::testing::TempDir() + "qel_pg_service_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/pg_service.conf";
    std::ofstream(file) << "[far]\nhost=db.example.invalid\nsslmode=disable\n"
                           "[faraddr]\nhost=localhost\nhostaddr=10.0.0.5\n"
                           "[near]\nhost=127.0.0.1\nport=5\n"
                           "[farsecure]\nhost=db.example.invalid\nsslmode=verify-full\n";
    struct Case {
        const char* service;
        const char* url;
        const char* host;
        const char* sslmode;
        bool local;
    };
    const Case cases[] = {
        {"far", "postgresql://qel_app@/qel", "db.example.invalid", "disable", false},
        {"far", "postgresql://qel_app@127.0.0.1/qel", "127.0.0.1", "disable", true},
        {"far", "postgresql://qel_app@/qel?sslmode=verify-full", "db.example.invalid", "verify-full", false},
        {"faraddr", "postgresql://qel_app@localhost/qel", "10.0.0.5", "prefer", false},
        {"near", "postgresql://qel_app@/qel", "127.0.0.1", "prefer", true},
        {"farsecure", "postgresql://qel_app@/qel", "db.example.invalid", "verify-full", false},
    };
    ::setenv("PGSERVICEFILE", file.c_str(), 1);
    for (const auto& c : cases) {
        ::setenv("PGSERVICE", c.service, 1);
        auto settings = read_database_url(c.url);
        ASSERT_TRUE(settings) << c.service << ' ' << c.url;
        EXPECT_FALSE(settings->names_service) << c.service << ' ' << c.url;
        EXPECT_EQ(settings->host, c.host) << c.service << ' ' << c.url;
        EXPECT_EQ(settings->sslmode, c.sslmode) << c.service << ' ' << c.url;
        EXPECT_EQ(is_local_database_host(settings->host), c.local) << c.service << ' ' << c.url;
    }
    // The system-wide service file counts the same.
    ::unsetenv("PGSERVICEFILE");
    ::setenv("PGSYSCONFDIR", dir.c_str(), 1);
    ::setenv("PGSERVICE", "far", 1);
    auto settings = read_database_url("postgresql://qel_app@/qel");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->host, "db.example.invalid");
    EXPECT_EQ(settings->sslmode, "disable");
    // A service file without a service named is never read.
    ::unsetenv("PGSERVICE");
    ::setenv("PGSERVICEFILE", file.c_str(), 1);
    settings = read_database_url("postgresql://qel_app@/qel");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->host, "/var/run/postgresql");
    EXPECT_EQ(settings->sslmode, "prefer");
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
}

TEST(LocalDatabaseHost, Texts) {
    struct Case {
        const char* host;
        bool local;
    };
    const Case cases[] = {
        {"/", true},         {"/tmp/qel-test-pg.x", true},
        {"@", true},         {"", false},
        {"tmp", false},      {"./tmp", false},
        {"~/pg", false},     {"/tmp,", false},
        {",/tmp", false},    {"/a,/b", false},
        {"@a,@b", false},    {"localhost,/tmp", false},
        {"::1", true},       {"[::1]", false},
        {"127.0.0.1", true}, {"::ffff:127.0.0.1", false},
        {"0.0.0.0", false},  {"128.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_database_host(c.host), c.local) << '"' << c.host << '"';
}

}  // namespace
}  // namespace qel::app
