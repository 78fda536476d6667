// QEL_DATABASE_URL as the PostgreSQL client reads it: which host the
// local-database rule sees, and whether that host is local.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/startup.hpp"

namespace qel::app {
namespace {

// The client's defaults of the test runner (PGHOST above all) must not decide a case.
class DatabaseUrl : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGSSLMODE", "PGSERVICE"}) ::unsetenv(name);
    }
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
