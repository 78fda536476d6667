// The connection pool, its leases and transactions.
//
//   auto tx = co_await state.pool->begin();            // Expected<Transaction>
//   if (!tx) co_return ...;                             // tx.error().sqlstate / kind
//   auto rows = co_await tx->query("SELECT ... WHERE id = $1", pg::Param::uuid(id));
//   ...
//   if (auto c = co_await tx->commit(); !c) ...
//
// A transaction that is dropped without commit (an error path, a cancelled
// request) is rolled back, and a query still in flight is cancelled, before its
// connection is reused; a connection whose state is doubtful is closed instead.
// Every operation here can be cancelled through Asio per-operation cancellation.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/task.hpp"
#include "pg/connection.hpp"
#include "pg/error.hpp"
#include "pg/param.hpp"
#include "pg/rows.hpp"

namespace qel::pg {

struct PoolOptions {
    std::size_t max_connections = 8;
    std::size_t min_connections = 0;  // no connection is held open for its own sake
    std::chrono::steady_clock::duration acquire_timeout = std::chrono::seconds(5);
    // How long a connect the pool started may take. Longer than any acquirer
    // waits: a connect slowed by load still serves whoever asks next, rather
    // than being abandoned and started again by every acquirer in turn.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(15);
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(600);
    std::chrono::steady_clock::duration max_lifetime = std::chrono::seconds(1800);
    bool test_before_acquire = true;
    // A connection handed out again within this time of its last use is not
    // tested: under load connections come back within milliseconds, and a round
    // trip per lease would only add latency.
    std::chrono::steady_clock::duration test_after_idle = std::chrono::seconds(5);
    // How long cleaning up a dropped transaction (cancel, drain, rollback) may take
    // before the connection is closed instead.
    std::chrono::steady_clock::duration recovery_limit = std::chrono::seconds(5);
};

namespace detail {
struct PoolCore;
}

template <class... P>
std::vector<Param> make_params(P&&... params) {
    std::vector<Param> v;
    v.reserve(sizeof...(P));
    (v.push_back(std::forward<P>(params)), ...);
    return v;
}

// One statement for Transaction::pipeline: pg::statement(sql, Param::uuid(id), ...).
template <class... P>
requires(std::is_convertible_v<P, Param>&&...) Statement statement(std::string_view sql, P&&... params) {
    return Statement{sql, make_params(std::forward<P>(params)...)};
}

// A pooled connection held by one task; returned to the pool when dropped (after
// cleaning up whatever it left open).
class Lease {
public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    explicit operator bool() const { return conn_ != nullptr; }
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    // Closes the connection instead of returning it.
    void discard();

private:
    friend class Pool;
    friend class Transaction;
    Lease(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<Connection> conn);
    void release();
    std::shared_ptr<detail::PoolCore> core_;
    std::unique_ptr<Connection> conn_;
};

class Transaction {
public:
    Transaction() = default;
    Transaction(Transaction&&) noexcept = default;
    Transaction& operator=(Transaction&&) noexcept = default;

    // `sql` must stay valid until the operation completes (a literal, usually).
    // Parameters are passed as arguments: tx.query(sql, Param::uuid(id), Param::int8(n)).
    // (Not as a braced list: g++ 12 rejects a braced list of temporaries inside co_await.)
    template <class... P>
    requires(std::is_convertible_v<P, Param>&&...) Task<Expected<Rows>> query(std::string_view sql, P&&... params) {
        return query_vector(sql, make_params(std::forward<P>(params)...));
    }
    Task<Expected<Rows>> query(std::string_view sql, std::span<const Param> params);
    // Runs the statements in order in one round trip: one result per statement,
    // or the first failing statement's error (the transaction is then aborted, as
    // after a failed query). For statements whose order is fixed and whose
    // parameters are known before the first is sent:
    //   std::vector<pg::Statement> batch;
    //   batch.push_back(pg::statement(sql_a, Param::uuid(id)));
    //   batch.push_back(pg::statement(sql_b, Param::text(t)));
    //   auto results = co_await tx.pipeline(std::move(batch));   // results->at(1) is sql_b's
    Task<Expected<std::vector<Rows>>> pipeline(std::vector<Statement> statements);
    // One statement, as query() runs it or planned per use as it asks.
    Task<Expected<Rows>> run(Statement statement);
    // Sends `statement` in one round trip with the next query, pipeline or
    // commit, ahead of it, for a statement whose rows nobody reads (setting the
    // transaction's context, say). Its failure is that operation's failure.
    void send_with_next(Statement statement);
    // The next query or pipeline is the transaction's last: COMMIT follows it
    // in the same round trip and the connection goes back to the pool as soon
    // as its results are in, before the caller works on them; commit() then
    // only reports that. For a transaction that has written nothing (a read
    // whose answer stands or falls with its rows), since whatever the caller
    // decides after the rows can no longer undo the transaction.
    void commit_with_next() { commit_next_ = true; }
    // Commits and returns the connection to the pool. A transaction whose
    // statement failed cannot commit (error 25P02); it is rolled back.
    Task<Expected<void>> commit();

    bool active() const { return static_cast<bool>(lease_); }
    int backend_pid() const;

private:
    friend class Pool;
    explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
    Task<Expected<Rows>> query_vector(std::string_view sql, std::vector<Param> params);
    // Ends the transaction after a COMMIT's answer: the connection goes back.
    Expected<void> committed(const Rows& answer);
    Lease lease_;
    std::vector<Statement> deferred_;
    bool commit_next_ = false;
    bool committed_ = false;  // committed with its last statement
};

class Pool {
public:
    // `conninfo`: a postgresql:// URL or conninfo text, read by libpq (with its
    // environment defaults) for every new connection. `ex` is of an io_context,
    // whose strand keeps the pool's own work (connects, clean-ups).
    static std::shared_ptr<Pool> create(boost::asio::any_io_executor ex, std::string conninfo,
                                        PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection, first come first served, within the acquire time-out
    // (Error::Kind::timeout) or a connection error when a new one cannot open.
    // New connections are opened by the pool, not by the acquirer: one that
    // leaves early abandons no connect, which the next acquirer then gets.
    // The caller's task must run on one thread at a time (a strand, or a
    // context with one thread), as every connection's task does: the pool
    // wakes a waiter through the waiter's own executor.
    Task<Expected<Lease>> acquire();
    // BEGIN on a pooled connection.
    Task<Expected<Transaction>> begin();
    // BEGIN and `statements` in one round trip: the open transaction and the
    // statements' results, in order. Any failure drops the transaction.
    Task<Expected<std::pair<Transaction, std::vector<Rows>>>> begin_with(std::vector<Statement> statements);
    // One statement outside any transaction, on a pooled connection.
    template <class... P>
    requires(std::is_convertible_v<P, Param>&&...) Task<Expected<Rows>> query(std::string_view sql, P&&... params) {
        return query_vector(sql, make_params(std::forward<P>(params)...));
    }
    Task<Expected<Rows>> query(std::string_view sql, std::span<const Param> params);

    const PoolOptions& options() const;
    // Open connections (in use, idle or being cleaned up), for tests and diagnostics.
    std::size_t size() const;
    std::size_t idle() const;

private:
    explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
    Task<Expected<Rows>> query_vector(std::string_view sql, std::vector<Param> params);
    std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace qel::pg
