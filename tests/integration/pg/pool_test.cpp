// The PostgreSQL client and pool against the real database.
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "pg/pool.hpp"
#include "support/test_db.hpp"

namespace qel::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A closed door in front of the test cluster: connections to its port are
// taken by the kernel and stay unanswered (a connect to it hangs halfway)
// until open() is called; from then on each is relayed to the cluster.
class Gate {
public:
    Gate() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("gate: cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~Gate() {
        stopping_ = true;
        if (accepting_.joinable()) accepting_.join();
        for (auto& t : relays_) t.join();
        ::close(listener_);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    std::uint16_t port() const { return port_; }
    void open() {
        accepting_ = std::thread([this] {
            while (!stopping_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
            }
        });
    }

private:
    void relay(int client) {
        const auto& cluster = test::Cluster::get();
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(cluster.port)));
        ::inet_pton(AF_INET, cluster.host.c_str(), &a.sin_addr);
        bool alive = ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        while (alive && !stopping_) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && alive; ++i) {
                if (!p[i].revents) continue;
                char buffer[16384];
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                alive = n > 0 && ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
        ::close(upstream);
        ::close(client);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accepting_;
    std::vector<std::thread> relays_;  // the accepting thread's, joined after it
};

class PoolTest : public ::testing::Test {
protected:
    PoolTest() : work_(io_.get_executor()) {
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~PoolTest() override {
        pool_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::shared_ptr<Pool> make_pool(PoolOptions options = {}, const std::string& role = "qel_app") {
        pool_ = Pool::create(io_.get_executor(), db_.url(role), options);
        return pool_;
    }

    // Each task on a strand of its own, as a connection's task runs on one
    // thread: the branches of a race (||) inside it must never run at once.
    template <class T>
    T run(Task<T> task) {
        return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
    }

    // Sessions of the login role in a state, after cleanup had up to 3 s to finish.
    int sessions_settling_to_zero(const std::string& where) {
        const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE usename = 'qel_app' AND datname = '" +
                                db_.name() + "' AND " + where;
        int n = 0;
        for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(20ms))
            if ((n = std::stoi(db_.superuser().scalar(sql))) == 0) break;
        return n;
    }

    // A table of one int column the login role may read and write; the
    // function returned counts its rows.
    std::function<std::string()> probe_table(const std::string& name) {
        db_.superuser().exec("CREATE TABLE " + name + "(x int); GRANT SELECT, INSERT ON " + name + " TO qel_app");
        return [this, name] { return db_.superuser().scalar("SELECT count(*) FROM " + name); };
    }

    // The pool's one connection came back clean: it answers, and no session
    // is left idle in a transaction.
    void expect_one_clean_connection(const std::shared_ptr<Pool>& pool) {
        EXPECT_TRUE(run(pool->query("SELECT 1")));
        EXPECT_EQ(sessions_settling_to_zero("state = 'idle in transaction'"), 0);
        EXPECT_EQ(pool->size(), 1u);
    }

    test::TestDatabase db_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<Pool> pool_;
};

TEST(PoolOptionsTest, ProductDefaults) {
    PoolOptions o;
    EXPECT_EQ(o.max_connections, 8u);
    EXPECT_EQ(o.min_connections, 0u);
    EXPECT_EQ(o.acquire_timeout, 5s);
    EXPECT_EQ(o.idle_timeout, 600s);
    EXPECT_EQ(o.max_lifetime, 1800s);
    EXPECT_TRUE(o.test_before_acquire);
}

TEST_F(PoolTest, ParametersAndResultsRoundTripInBinary) {
    auto pool = make_pool();
    const auto id = boost::uuids::string_generator()("0b3c7e2a-51f4-4d0e-9a6b-2f1e8d7c6b5a");
    const std::string bytes("\0\1\xff'\\", 5);
    const Timestamp at{1'700'000'000'123'456};
    auto rows = run(pool->query(
        "SELECT $1::text, $2::bytea, $3::uuid, $4::int2, $5::int4, $6::int8, $7::bool, $8::jsonb, $9::timestamptz,"
        " $10::text[] = ARRAY['a','b,c','']::text[], cardinality($11::text[]), $12::uuid IS NULL, '{\"j\": 1}'::json",
        Param::text("caf\xc3\xa9 'x'"), Param::bytea(bytes), Param::uuid(id), Param::int2(-2), Param::int4(-40000),
        Param::int8(-5'000'000'000), Param::boolean(true), Param::jsonb(R"({"b": [1, "two"]})"), Param::timestamptz(at),
        Param::text_array({"a", "b,c", ""}), Param::text_array(std::span<const std::string>()),
        Param::null(oid::uuid)));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->get<std::string>(0, 0).value(), "caf\xc3\xa9 'x'");
    auto b = rows->get<Bytes>(0, 1).value();
    EXPECT_EQ(std::string(b.begin(), b.end()), bytes);
    EXPECT_EQ(rows->get<boost::uuids::uuid>(0, 2).value(), id);
    EXPECT_EQ(rows->get<std::int16_t>(0, 3).value(), -2);
    EXPECT_EQ(rows->get<std::int32_t>(0, 4).value(), -40000);
    EXPECT_EQ(rows->get<std::int64_t>(0, 5).value(), -5'000'000'000);
    EXPECT_EQ(rows->get<std::int64_t>(0, 3).value(), -2);  // widening
    EXPECT_TRUE(rows->get<bool>(0, 6).value());
    EXPECT_EQ(rows->get<JsonText>(0, 7).value().text, R"({"b": [1, "two"]})");
    EXPECT_EQ(rows->get<boost::json::value>(0, 7).value(), boost::json::parse(R"({"b":[1,"two"]})"));
    EXPECT_EQ(rows->get<Timestamp>(0, 8).value(), at);
    EXPECT_TRUE(rows->get<bool>(0, 9).value());
    EXPECT_EQ(rows->get<std::int32_t>(0, 10).value(), 0);
    EXPECT_TRUE(rows->get<bool>(0, 11).value());
    EXPECT_EQ(rows->get<JsonText>(0, 12).value().text, R"({"j": 1})");
    EXPECT_EQ(rows->type(2), oid::uuid);

    // Typed access refuses NULL, other types and missing cells.
    auto nulls = run(pool->query("SELECT NULL::uuid AS u, 1::int4 AS n"));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->get<std::optional<boost::uuids::uuid>>(0, "u").value(), std::nullopt);
    EXPECT_EQ(nulls->get<boost::uuids::uuid>(0, "u").error().kind, Error::Kind::decode);
    EXPECT_EQ(nulls->get<std::string>(0, "n").error().kind, Error::Kind::decode);
    EXPECT_EQ(nulls->get<std::int16_t>(0, "n").error().kind, Error::Kind::decode);
    EXPECT_EQ(nulls->get<std::optional<std::int32_t>>(0, "n").value(), 1);
    EXPECT_EQ(nulls->get<std::int32_t>(1, 0).error().kind, Error::Kind::decode);
    EXPECT_EQ(nulls->get<std::int32_t>(0, "missing").error().kind, Error::Kind::decode);
}

TEST_F(PoolTest, ErrorsCarryTheSqlstate) {
    auto pool = make_pool();
    struct Case {
        std::string sql;
        std::vector<Param> params;
        std::string sqlstate;
    };
    const Case cases[] = {
        {"SELECT 1/0", {}, "22012"},
        {"SELEC 1", {}, "42601"},
        {"SELECT $1::text", {Param::text(std::string_view("a\0b", 3))}, "22021"},  // never cut at the NUL
        {"SELECT $1::jsonb", {Param::jsonb("{not json")}, "22P02"},
    };
    for (const auto& c : cases) {
        auto r = run(pool->query(c.sql, std::span<const Param>(c.params)));
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().kind, Error::Kind::server) << c.sql;
        EXPECT_EQ(r.error().sqlstate, c.sqlstate) << c.sql;
    }
    // The connection survives statement errors.
    EXPECT_TRUE(run(pool->query("SELECT 1")));
    EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, NinthAcquireWaitsForTheFirstFreedConnection) {
    auto pool = make_pool();
    std::vector<Lease> held;
    for (int i = 0; i < 8; ++i) {
        auto lease = run(pool->acquire());
        ASSERT_TRUE(lease) << lease.error().message;
        held.push_back(std::move(*lease));
    }
    EXPECT_EQ(pool->size(), 8u);
    // The waiters keep what they get (a lease dropped at once would go to the next).
    auto ninth = asio::co_spawn(asio::make_strand(io_), pool->acquire(), asio::use_future);
    std::this_thread::sleep_for(100ms);
    auto tenth = asio::co_spawn(asio::make_strand(io_), pool->acquire(), asio::use_future);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ninth.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(tenth.wait_for(0ms), std::future_status::timeout);

    const int third = held[2]->backend_pid();
    held.erase(held.begin() + 2);
    auto ninth_lease = ninth.get();
    ASSERT_TRUE(ninth_lease);
    EXPECT_EQ((*ninth_lease)->backend_pid(), third);  // first come, first served
    EXPECT_EQ(tenth.wait_for(200ms), std::future_status::timeout);
    const int fifth = held[4]->backend_pid();
    held.erase(held.begin() + 4);
    auto tenth_lease = tenth.get();
    ASSERT_TRUE(tenth_lease);
    EXPECT_EQ((*tenth_lease)->backend_pid(), fifth);
    EXPECT_EQ(pool->size(), 8u);
}

TEST_F(PoolTest, AcquireTimesOut) {
    PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = 300ms;
    auto pool = make_pool(options);
    // On a loaded machine opening the connection may take longer than the
    // time-out: the connect goes on, and a later acquire gets it.
    auto held = run(pool->acquire());
    for (int i = 0; !held && held.error().kind == Error::Kind::timeout && i < 40; ++i) held = run(pool->acquire());
    ASSERT_TRUE(held) << held.error().message;
    const auto start = Clock::now();
    auto second = run(pool->acquire());
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Error::Kind::timeout);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 1s);
}

TEST_F(PoolTest, CancelledAcquireLeavesNoTrace) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make_pool(options);
    auto held = run(pool->acquire());
    ASSERT_TRUE(held) << held.error().message;
    auto raced = run([pool]() -> Task<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        auto r = co_await (pool->acquire() || timer.async_wait(asio::use_awaitable));
        co_return r.index();
    }());
    EXPECT_EQ(raced, 1u);
    *held = Lease{};
    const auto start = Clock::now();
    auto again = run(pool->acquire());
    EXPECT_TRUE(again);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(pool->size(), 1u);
}

// Acquirers that leave while the connections opened for them are still
// opening: every connect is finished and its connection kept, idle, and a
// later acquirer takes the first without starting a connect of its own.
// A connect slower than the acquire time-out (a loaded database) is not
// abandoned when its acquirer gives up: it ends and serves the next one.
TEST_F(PoolTest, AConnectSlowerThanTheAcquireTimeOutIsKept) {
    Gate gate;
    PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = 200ms;
    auto pool = pool_ =
        Pool::create(io_.get_executor(),
                     "postgresql://qel_app@127.0.0.1:" + std::to_string(gate.port()) + "/" + db_.name(), options);
    auto first = run(pool->acquire());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, Error::Kind::timeout);
    std::this_thread::sleep_for(300ms);  // past the time-out of the connect's own acquirer, twice over
    EXPECT_EQ(pool->size(), 1u);
    gate.open();
    for (auto end = Clock::now() + 5s; pool->idle() != 1 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool->idle(), 1u);
    auto next = run(pool->acquire());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, AcquirersLeavingWhileTheirConnectionsOpenLeaveThemIdle) {
    Gate gate;
    PoolOptions options;
    options.max_connections = 4;
    auto pool = pool_ =
        Pool::create(io_.get_executor(),
                     "postgresql://qel_app@127.0.0.1:" + std::to_string(gate.port()) + "/" + db_.name(), options);
    std::vector<std::future<std::size_t>> leaving;
    for (int i = 0; i < 4; ++i)
        leaving.push_back(asio::co_spawn(
            asio::make_strand(io_),
            [](std::shared_ptr<Pool> pool) -> Task<std::size_t> {
                asio::steady_timer leave(co_await asio::this_coro::executor, 200ms);
                auto r = co_await (pool->acquire() || leave.async_wait(asio::use_awaitable));
                co_return r.index();
            }(pool),
            asio::use_future));
    for (auto& left : leaving) EXPECT_EQ(left.get(), 1u);  // gone before any connect could end
    EXPECT_EQ(pool->size(), 4u);                           // the four connects go on

    auto next = asio::co_spawn(asio::make_strand(io_), pool->acquire(), asio::use_future);
    EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(pool->size(), 4u);
    gate.open();
    auto lease = next.get();
    ASSERT_TRUE(lease) << lease.error().message;
    for (auto end = Clock::now() + 5s; pool->idle() != 3 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool->idle(), 3u);
    EXPECT_EQ(pool->size(), 4u);

    // They are the pool's only sessions, and all four serve at once.
    std::set<std::string> sessions;
    for (const auto& row : db_.superuser().rows("SELECT pid FROM pg_stat_activity WHERE usename = 'qel_app' AND "
                                                "datname = '" +
                                                db_.name() + "'"))
        sessions.insert(row[0]);
    auto held = run([pool]() -> Task<std::vector<Lease>> {
        std::vector<Lease> held;
        for (int i = 0; i < 3; ++i) {
            auto more = co_await pool->acquire();
            if (!more) break;
            held.push_back(std::move(*more));
        }
        co_return held;
    }());
    ASSERT_EQ(held.size(), 3u);
    std::set<std::string> served{std::to_string((*lease)->backend_pid())};
    for (auto& l : held) served.insert(std::to_string(l->backend_pid()));
    EXPECT_EQ(served, sessions);
    EXPECT_EQ(pool->size(), 4u);
}

TEST_F(PoolTest, UnreachableServerFailsFast) {
    pool_ = Pool::create(io_.get_executor(), "postgresql://qel_app@127.0.0.1:1/x");
    const auto start = Clock::now();
    auto r = run(pool_->acquire());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::connection);
    EXPECT_LT(Clock::now() - start, 2s);
    // The slot is given back on the pool's strand, just after.
    for (auto end = Clock::now() + 1s; pool_->size() != 0 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool_->size(), 0u);
}

TEST_F(PoolTest, DroppedTransactionIsRolledBackAndCommitWorks) {
    PoolOptions options;
    options.max_connections = 1;  // the same connection comes back each time
    auto pool = make_pool(options);
    auto count = probe_table("pool_probe");

    auto inserted = run([pool]() -> Task<bool> {
        auto tx = co_await pool->begin();
        if (!tx) co_return false;
        auto r = co_await tx->query("INSERT INTO pool_probe VALUES ($1)", Param::int4(1));
        co_return static_cast<bool>(r);  // dropped without commit
    }());
    EXPECT_TRUE(inserted);
    EXPECT_EQ(sessions_settling_to_zero("state = 'idle in transaction'"), 0);
    EXPECT_EQ(count(), "0");

    // A failed statement makes commit fail; nothing is kept.
    auto failed = run([pool]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        (void)co_await tx->query("INSERT INTO pool_probe VALUES ($1)", Param::int4(2));
        (void)co_await tx->query("SELECT 1/0");
        auto c = co_await tx->commit();
        co_return c ? "" : c.error().sqlstate;
    }());
    EXPECT_EQ(failed, "25P02");
    EXPECT_EQ(count(), "0");

    auto committed = run([pool]() -> Task<bool> {
        auto tx = co_await pool->begin();
        if (!tx) co_return false;
        if (!co_await tx->query("INSERT INTO pool_probe VALUES ($1)", Param::int4(3))) co_return false;
        auto c = co_await tx->commit();
        co_return c && !tx->active();
    }());
    EXPECT_TRUE(committed);
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, CancelledQueryIsCancelledAndRolledBack) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make_pool(options);
    const auto start = Clock::now();
    auto outcome = run([pool]() -> Task<std::size_t> {
        auto tx = co_await pool->begin();
        if (!tx) co_return 99;
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto r = co_await (tx->query("SELECT pg_sleep(30)") || timer.async_wait(asio::use_awaitable));
        co_return r.index();
    }());
    EXPECT_EQ(outcome, 1u);  // the deadline won
    EXPECT_EQ(sessions_settling_to_zero("(state = 'idle in transaction' OR query LIKE '%pg_sleep%')"), 0);
    // The connection was cleaned and is reused, well before the sleep would end.
    auto again = run(pool->query("SELECT 1"));
    EXPECT_TRUE(again);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_LT(Clock::now() - start, 5s);
}

// A request that leaves while its statement is being prepared: the server may
// have created the statement although its answer was never read. The next new
// statement on that connection must still prepare.
TEST_F(PoolTest, PrepareCutShortLeavesTheConnectionUsable) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make_pool(options);
    for (int round = 0; round < 5; ++round) {
        const std::string cut = "SELECT " + std::to_string(round) + " + $1::int AS cut";
        auto raced = run([pool, cut]() -> Task<std::size_t> {
            auto tx = co_await pool->begin();
            if (!tx) co_return 99;
            asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
            auto query = tx->query(cut, Param::int4(1));
            auto r = co_await (std::move(query) || timer.async_wait(asio::use_awaitable));
            co_return r.index();
        }());
        EXPECT_NE(raced, 99u);
        const std::string next = "SELECT " + std::to_string(round) + " + $1::int AS next";
        auto after = run(pool->query(next, Param::int4(2)));
        ASSERT_TRUE(after) << round << ": " << after.error().sqlstate << " " << after.error().message;
        EXPECT_EQ(pool->size(), 1u);
    }
}

TEST_F(PoolTest, PipelineRunsStatementsInOrderAndStopsAtTheFirstError) {
    PoolOptions options;
    options.max_connections = 1;  // every step reuses the one connection and its prepared statements
    auto pool = make_pool(options);
    auto count = probe_table("pipe_probe");
    constexpr std::string_view insert = "INSERT INTO pipe_probe VALUES ($1)";
    constexpr std::string_view count_of = "SELECT count(*)::int8 FROM pipe_probe WHERE x = $1";

    auto first = run([pool, insert, count_of]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        // Prepared once on the connection beforehand, and once inside the batch.
        if (!co_await tx->query(insert, Param::int4(7))) co_return "query";
        std::vector<Statement> batch;
        batch.push_back(statement(insert, Param::int4(1)));
        batch.push_back(statement(count_of, Param::int4(1)));
        batch.push_back(statement(insert, Param::int4(1)));
        batch.push_back(statement(count_of, Param::int4(1)));
        batch.push_back(statement("SELECT $1::text || 'b'", Param::text("a")));
        auto r = co_await tx->pipeline(std::move(batch));
        if (!r) co_return "pipeline: " + r.error().message;
        if (r->size() != 5) co_return "size";
        auto number = [](const Rows& rows) {
            auto v = rows.get<std::int64_t>(0, 0);
            return std::to_string(v ? *v : -1);
        };
        auto text = (*r)[4].get<std::string>(0, 0);
        std::string out = std::to_string((*r)[0].affected()) + " " + number((*r)[1]) + " " + number((*r)[3]) + " " +
                          (text ? *text : "?");
        // The statements prepared in the batch serve later queries too.
        auto again = co_await tx->query(count_of, Param::int4(7));
        out += " " + (again ? number(*again) : "-2");
        if (!co_await tx->commit()) co_return "commit";
        co_return out;
    }());
    EXPECT_EQ(first, "1 1 2 ab 1");
    EXPECT_EQ(count(), "3");

    auto failed = run([pool, insert]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        std::vector<Statement> batch;
        batch.push_back(statement(insert, Param::int4(2)));
        batch.push_back(statement("SELECT 1 / $1", Param::int4(0)));
        batch.push_back(statement(insert, Param::int4(3)));
        auto r = co_await tx->pipeline(std::move(batch));
        std::string out = r ? "ok" : r.error().sqlstate;
        auto c = co_await tx->commit();
        co_return out + " " + (c ? "committed" : c.error().sqlstate);
    }());
    EXPECT_EQ(failed, "22012 25P02");
    EXPECT_EQ(count(), "3");

    // The connection is clean and reused afterwards, with an empty batch too.
    auto after = run([pool]() -> Task<bool> {
        auto tx = co_await pool->begin();
        if (!tx) co_return false;
        std::vector<Statement> nothing;
        auto none = co_await tx->pipeline(std::move(nothing));
        if (!none || !none->empty()) co_return false;
        auto r = co_await tx->query("SELECT 1");
        if (!r) co_return false;
        auto c = co_await tx->commit();
        co_return static_cast<bool>(c);
    }());
    EXPECT_TRUE(after);
    EXPECT_EQ(pool->size(), 1u);
}

// BEGIN and the first statements in one round trip: they run inside the
// transaction, which stays open for later statements; a failing one drops it.
TEST_F(PoolTest, BeginWithRunsItsStatementsInsideTheOpenTransaction) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make_pool(options);
    auto count = probe_table("begin_probe");

    auto kept = run([pool]() -> Task<std::string> {
        std::vector<Statement> first;
        first.push_back(statement("SET LOCAL statement_timeout='1234ms'"));
        first.push_back(statement("INSERT INTO begin_probe VALUES ($1)", Param::int4(1)));
        first.push_back(statement("SELECT txid_current()::int8"));
        auto begun = co_await pool->begin_with(std::move(first));
        if (!begun) co_return "begin_with: " + begun.error().message;
        auto& [tx, results] = *begun;
        if (results.size() != 3) co_return "size";
        auto txid = results[2].get<std::int64_t>(0, 0);
        auto later = co_await tx.query("SELECT txid_current()::int8, current_setting('statement_timeout')");
        if (!later || !txid) co_return "later";
        auto same = later->get<std::int64_t>(0, 0);
        auto timeout = later->get<std::string>(0, 1);
        if (!same || !timeout) co_return "values";
        if (!co_await tx.commit()) co_return "commit";
        co_return (*same == *txid ? "same " : "other ") + *timeout;
    }());
    EXPECT_EQ(kept, "same 1234ms");
    EXPECT_EQ(count(), "1");

    auto failed = run([pool]() -> Task<std::string> {
        std::vector<Statement> first;
        first.push_back(statement("INSERT INTO begin_probe VALUES ($1)", Param::int4(2)));
        first.push_back(statement("SELECT 1 / $1", Param::int4(0)));
        auto begun = co_await pool->begin_with(std::move(first));
        co_return begun ? "ok" : begun.error().sqlstate;
    }());
    EXPECT_EQ(failed, "22012");
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(sessions_settling_to_zero("state = 'idle in transaction'"), 0);
    auto again = run(pool->query("SELECT current_setting('statement_timeout')"));
    ASSERT_TRUE(again);
    auto timeout = again->get<std::string>(0, 0);
    ASSERT_TRUE(timeout);
    EXPECT_NE(*timeout, "1234ms");
    EXPECT_EQ(pool->size(), 1u);
}

// Many more clients than connections, each on its own strand as connections
// are, half of them leaving at a random moment while they wait or work. The
// pool must survive, and end with every connection idle and usable.
TEST_F(PoolTest, ClientsLeavingWhileTheyWaitLeaveNoTrace) {
    PoolOptions options;
    options.max_connections = 4;
    auto pool = make_pool(options);
    constexpr int clients = 48;
    std::atomic<int> served{0};
    std::atomic<int> left{0};
    auto client = [](std::shared_ptr<Pool> pool, unsigned seed, std::atomic<int>& served,
                     std::atomic<int>& left) -> Task<void> {
        std::mt19937 random(seed);
        auto one = [](std::shared_ptr<Pool> pool) -> Task<bool> {
            auto tx = co_await pool->begin();
            if (!tx) co_return false;
            if (!co_await tx->query("SELECT pg_sleep(0.002)")) co_return false;
            co_return static_cast<bool>(co_await tx->commit());
        };
        for (const auto end = Clock::now() + 1500ms; Clock::now() < end;) {
            if (random() % 2 == 0) {
                if (co_await one(pool)) ++served;
                continue;
            }
            asio::steady_timer leave(co_await asio::this_coro::executor, std::chrono::microseconds(random() % 20'000));
            auto r = co_await (one(pool) || leave.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 1) ++left;
        }
    };
    std::vector<std::future<void>> running;
    for (int i = 0; i < clients; ++i)
        running.push_back(
            asio::co_spawn(asio::make_strand(io_), client(pool, 1000u + i, served, left), asio::use_future));
    for (auto& r : running) r.get();
    EXPECT_GT(served.load(), 0);
    EXPECT_GT(left.load(), 0);

    // Every connection comes back (cleaned) within the recovery limit.
    for (auto end = Clock::now() + 3s; pool->idle() != pool->size() && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(pool->size(), 4u);
    EXPECT_EQ(pool->idle(), pool->size());
    EXPECT_EQ(sessions_settling_to_zero("state <> 'idle'"), 0);
    // All four connections can be held at once: no slot was lost.
    auto all = run([pool]() -> Task<std::size_t> {
        std::vector<Lease> held;
        for (int i = 0; i < 4; ++i) {
            auto lease = co_await pool->acquire();
            if (!lease) break;
            held.push_back(std::move(*lease));
        }
        co_return held.size();
    }());
    EXPECT_EQ(all, 4u);
    EXPECT_TRUE(run(pool->query("SELECT 1")));
}

TEST_F(PoolTest, StatementsSentWithTheNextRunFirstAndFailItTogether) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make_pool(options);
    auto count = probe_table("deferred_probe");
    const std::string_view set = "SELECT set_config('app.probe',$1,true)";

    // Ahead of a query, ahead of a pipeline (whose results are only its own), and
    // at a commit with nothing after them.
    auto seen = run([pool, set]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        tx->send_with_next(statement(set, Param::text("one")));
        auto first = co_await tx->query("SELECT current_setting('app.probe')");
        if (!first) co_return "query: " + first.error().message;
        tx->send_with_next(statement(set, Param::text("two")));
        std::vector<Statement> batch;
        batch.push_back(statement("SELECT current_setting('app.probe')"));
        auto second = co_await tx->pipeline(std::move(batch));
        if (!second || second->size() != 1) co_return "pipeline";
        tx->send_with_next(statement("INSERT INTO deferred_probe VALUES ($1)", Param::int4(1)));
        if (!co_await tx->commit()) co_return "commit";
        co_return *first->get<std::string>(0, 0) + " " + *(*second)[0].get<std::string>(0, 0);
    }());
    EXPECT_EQ(seen, "one two");
    EXPECT_EQ(count(), "1");

    // A failing statement sent ahead fails the query it went with; nothing is kept.
    auto failed = run([pool]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        tx->send_with_next(statement("SELECT 1 / $1", Param::int4(0)));
        auto r = co_await tx->query("INSERT INTO deferred_probe VALUES (2)");
        if (r) co_return "ran";
        auto c = co_await tx->commit();
        co_return r.error().sqlstate + (c ? " committed" : " not committed");
    }());
    EXPECT_EQ(failed, "22012 not committed");
    EXPECT_EQ(count(), "1");

    // One left for the commit goes in the commit's round trip and fails it:
    // what ran before it is not kept either.
    auto at_commit = run([pool]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        auto r = co_await tx->query("INSERT INTO deferred_probe VALUES (3)");
        if (!r) co_return "insert";
        tx->send_with_next(statement("SELECT 1 / $1", Param::int4(0)));
        auto c = co_await tx->commit();
        co_return c ? "committed" : c.error().sqlstate;
    }());
    EXPECT_EQ(at_commit, "22012");
    EXPECT_EQ(count(), "1");
    expect_one_clean_connection(pool);
}

TEST_F(PoolTest, ALastStatementCommitsInItsRoundTripAndFreesTheConnectionAtOnce) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make_pool(options);
    auto count = probe_table("last_probe");

    // Committed with the query (and what was sent ahead of it): the one
    // connection is free before commit() is called, commit() only reports it,
    // and the transaction takes no further statement.
    auto seen = run([pool]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        tx->send_with_next(statement("INSERT INTO last_probe VALUES ($1)", Param::int4(1)));
        tx->commit_with_next();
        auto rows = co_await tx->query("SELECT count(*)::int8 FROM last_probe");
        if (!rows) co_return "query: " + rows.error().message;
        std::string out = std::to_string(*rows->get<std::int64_t>(0, 0));
        out += tx->active() ? " held" : " freed";
        out += pool->idle() == 1 ? " idle" : " busy";
        auto more = co_await tx->query("SELECT 1");
        out += more ? " ran" : " finished";
        out += co_await tx->commit() ? " ok" : " failed";
        co_return out;
    }());
    EXPECT_EQ(seen, "1 freed idle finished ok");
    EXPECT_EQ(count(), "1");

    // A last statement that fails keeps nothing; nor does a commit that fails
    // (a deferred check), which answers its own error.
    auto failed = run([pool]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        if (!co_await tx->query("INSERT INTO last_probe VALUES (2)")) co_return "insert";
        tx->commit_with_next();
        std::vector<Statement> batch;
        batch.push_back(statement("SELECT 1 / $1", Param::int4(0)));
        auto r = co_await tx->pipeline(std::move(batch));
        if (r) co_return "ran";
        auto c = co_await tx->commit();
        co_return r.error().sqlstate + (c ? " committed" : " not committed");
    }());
    EXPECT_EQ(failed, "22012 not committed");
    EXPECT_EQ(count(), "1");
    db_.superuser().exec(
        "CREATE TABLE last_parent(id int PRIMARY KEY); CREATE TABLE last_child(p int REFERENCES last_parent "
        "DEFERRABLE INITIALLY DEFERRED); GRANT INSERT ON last_child TO qel_app");
    auto deferred = run([pool]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        tx->commit_with_next();
        auto r = co_await tx->query("INSERT INTO last_child VALUES ($1)", Param::int4(7));
        co_return r ? "committed" : r.error().sqlstate;
    }());
    EXPECT_EQ(deferred, "23503");
    EXPECT_EQ(db_.superuser().scalar("SELECT count(*) FROM last_child"), "0");
    expect_one_clean_connection(pool);
}

TEST_F(PoolTest, AStatementPlannedPerUseIsNeverPreparedAndAnswersAlike) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = make_pool(options);
    // The shape whose generic plan walks every row: the NULL tests must be
    // decided with the values, so the statement is never kept prepared.
    const std::string_view sql =
        "SELECT g FROM generate_series(1,50) g WHERE ($1::int4 IS NULL OR g=$1) ORDER BY g LIMIT 1";
    auto seen = run([pool, sql]() -> Task<std::string> {
        auto tx = co_await pool->begin();
        if (!tx) co_return "begin";
        std::string out;
        for (int round = 0; round < 7; ++round) {
            for (bool per_use : {true, false}) {
                auto read = statement(sql, round % 2 ? Param::int4(round + 1) : Param::null(oid::int4));
                read.plan_per_use = per_use;
                auto rows = co_await tx->run(std::move(read));
                if (!rows) co_return "run: " + rows.error().message;
                out += std::to_string(*rows->get<std::int32_t>(0, 0)) + (per_use ? "=" : " ");
            }
        }
        tx->send_with_next(statement("SELECT 1"));
        auto per_use = statement(sql, Param::int4(9));
        per_use.plan_per_use = true;
        auto ahead = co_await tx->run(std::move(per_use));
        if (!ahead) co_return "ahead";
        auto kept = co_await tx->query("SELECT count(*)::int8 FROM pg_prepared_statements WHERE statement = $1",
                                       Param::text(std::string(sql)));
        if (!kept || !co_await tx->commit()) co_return "count";
        co_return out + std::to_string(*ahead->get<std::int32_t>(0, 0)) + " prepared " +
            std::to_string(*kept->get<std::int64_t>(0, 0));
    }());
    // Once prepared (by the plain runs), never again by the planned-per-use ones.
    EXPECT_EQ(seen, "1=1 2=2 1=1 4=4 1=1 6=6 1=1 9 prepared 1");
}

}  // namespace
}  // namespace qel::pg
