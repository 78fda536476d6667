#include "pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace qel::pg {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

// What the pool hands an acquirer: an open connection, or an error.
struct Grant {
    std::unique_ptr<Connection> conn;
    std::optional<Error> error;
    Clock::duration idle_for{};  // how long the connection lay idle
};

// One acquirer waiting for a connection. Its timer lives on the acquirer's own
// executor: the acquirer waits on it (until its deadline), and whoever hands it
// a grant wakes it by posting a cancel there. The caller's own cancellation thus
// only ever reaches an operation of the caller's executor; nothing crosses to
// another executor with a cancellation slot attached.
struct Waiter {
    Waiter(asio::any_io_executor ex, Clock::time_point deadline) : timer(std::move(ex), deadline) {}
    asio::steady_timer timer;
    Grant grant;           // guarded by the pool's mutex
    bool granted = false;  // guarded by the pool's mutex
};

// The pool's state is guarded by `mutex`. Connections are opened by the pool
// itself, on `strand`, never by an acquirer: an acquirer that leaves (its
// client hung up) leaves the queue at once, and the connection opened for it
// goes to the next waiter or lies idle, so nobody's departure wastes a
// connect half done. The strand is of the concrete io_context executor, whose
// copies share no reference-counted block of Asio's own.
struct PoolCore : std::enable_shared_from_this<PoolCore> {
    struct Idle {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
    };

    PoolCore(asio::io_context::executor_type executor, std::string info, PoolOptions opts)
        : strand(asio::make_strand(executor)), conninfo(std::move(info)), options(opts), reaper(strand) {}

    asio::strand<asio::io_context::executor_type> strand;
    std::string conninfo;
    PoolOptions options;
    std::mutex mutex;
    std::deque<Idle> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::size_t total = 0;    // open, being opened or being cleaned up
    std::size_t opening = 0;  // being opened
    bool closed = false;
    asio::steady_timer reaper;
    std::atomic<std::size_t> total_seen{0};
    std::atomic<std::size_t> idle_seen{0};

    // Under the mutex.
    void publish() {
        total_seen.store(total, std::memory_order_relaxed);
        idle_seen.store(idle.size(), std::memory_order_relaxed);
    }

    bool too_old(const Connection& c, Clock::time_point now) const { return now - c.created() >= options.max_lifetime; }

    // Under the mutex: gives `grant` to the first waiter and wakes it; false when
    // nobody waits.
    bool hand_to_waiter(Grant& grant) {
        if (waiters.empty()) return false;
        std::shared_ptr<Waiter> w = std::move(waiters.front());
        waiters.pop_front();
        w->grant = std::move(grant);
        w->granted = true;
        // Moving the expiry into the past (rather than cancelling) also wakes a
        // waiter whose wait has not started yet on an executor that is no strand.
        auto wake = [w] { w->timer.expires_at(Clock::time_point::min()); };
        asio::post(w->timer.get_executor(), std::move(wake));
        return true;
    }

    // Under the mutex: how many connects to start now, counted as started. One
    // for each waiter that no connect in flight will serve, within the size.
    std::size_t to_open() {
        std::size_t n = 0;
        while (!closed && waiters.size() > opening && total < options.max_connections) {
            ++total;
            ++opening;
            ++n;
        }
        publish();
        return n;
    }

    // Without the mutex: starting on the strand may run the start at once, on
    // this thread.
    void open(std::size_t n) {
        for (; n > 0; --n) asio::co_spawn(strand, open_connection(shared_from_this()), asio::detached);
    }

    // On the strand: opens one connection within the connect time-out. Nobody
    // can cancel it: it ends, and what it opened is kept.
    static Task<void> open_connection(std::shared_ptr<PoolCore> self) {
        using namespace asio::experimental::awaitable_operators;
        Expected<std::unique_ptr<Connection>> opened = unexpected(Error::of(Error::Kind::connection, "connect failed"));
        try {
            asio::steady_timer limit(co_await asio::this_coro::executor,
                                     std::max(self->options.connect_timeout, self->options.acquire_timeout));
            auto r = co_await (Connection::connect(self->conninfo) || limit.async_wait(asio::use_awaitable));
            if (r.index() == 0)
                opened = std::move(std::get<0>(r));
            else
                opened = unexpected(Error::of(Error::Kind::timeout, "connect timed out"));
        } catch (...) {
        }
        self->opened(std::move(opened));
    }

    // A connect of the pool ended. Its connection goes to the first waiter or
    // lies idle. Its error goes to the first waiter, whose connect it was in
    // turn; a time-out only starts another, the waiters keeping their own
    // deadlines.
    void opened(Expected<std::unique_ptr<Connection>> result) {
        std::size_t more = 0;
        {
            std::lock_guard lock(mutex);
            --opening;
            if (result) {
                put_back(std::move(*result));
            } else {
                --total;
                if (!closed && result.error().kind != Error::Kind::timeout) {
                    Grant failed;
                    failed.error = std::move(result).error();
                    hand_to_waiter(failed);
                }
            }
            more = to_open();
        }
        open(more);
    }

    // Under the mutex: a clean connection comes back (or a new one arrives).
    void put_back(std::unique_ptr<Connection> conn) {
        if (closed || too_old(*conn, Clock::now())) {
            conn.reset();
            --total;
            return;
        }
        Grant g;
        g.conn = std::move(conn);
        if (!hand_to_waiter(g)) idle.push_back({std::move(g.conn), Clock::now()});
    }

    void put_back_locked(std::unique_ptr<Connection> conn) {
        std::size_t more = 0;
        {
            std::lock_guard lock(mutex);
            put_back(std::move(conn));
            more = to_open();
        }
        open(more);
    }

    // A connection was closed: its place may open one for a waiter.
    void release_slot() {
        std::size_t more = 0;
        {
            std::lock_guard lock(mutex);
            --total;
            more = to_open();
        }
        open(more);
    }

    // From any thread.
    void give_back(std::unique_ptr<Connection> conn) {
        if (conn->clean()) {
            put_back_locked(std::move(conn));
            return;
        }
        // Cancel what is in flight, roll back, and only then make it available.
        // On the pool's strand: the recovery races its steps against a timer,
        // and the two branches of a race must not run at once on an executor
        // that more than one thread runs.
        auto self = shared_from_this();
        asio::co_spawn(
            strand,
            [self, c = std::move(conn)]() mutable -> Task<void> {
                bool ok = false;
                try {
                    ok = co_await c->recover(self->options.recovery_limit);
                } catch (...) {
                    ok = false;
                }
                if (ok) {
                    self->put_back_locked(std::move(c));
                } else {
                    c.reset();
                    self->release_slot();
                }
            },
            asio::detached);
    }

    // Under the mutex: an idle connection at once, if there is one (nobody
    // waits while one lies idle).
    std::optional<Grant> grant_now() {
        const auto now = Clock::now();
        while (!idle.empty()) {
            Idle entry = std::move(idle.back());
            idle.pop_back();
            if (too_old(*entry.conn, now) || now - entry.since >= options.idle_timeout) {
                entry.conn.reset();
                --total;
                continue;
            }
            publish();
            Grant g;
            g.conn = std::move(entry.conn);
            g.idle_for = now - entry.since;
            return g;
        }
        if (closed) {
            publish();
            Grant g;
            g.error = Error::of(Error::Kind::connection, "pool closed");
            return g;
        }
        return std::nullopt;
    }

    // On the acquirer's executor: an idle connection, or a place in the queue
    // until the deadline, first come first served, with a connect started for
    // it when none in flight is left over and the pool has room.
    Task<Grant> grant(Clock::time_point deadline) {
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<Waiter> w;
        std::size_t more = 0;
        {
            std::lock_guard lock(mutex);
            if (auto g = grant_now()) co_return std::move(*g);
            w = std::make_shared<Waiter>(std::move(ex), deadline);
            waiters.push_back(w);
            more = to_open();
        }
        open(more);
        // Woken by a grant (the expiry moves into the past), by the deadline, or by the
        // caller's cancellation; the mutex decides which came first. A waiter that
        // leaves takes its place in the queue with it, nothing else: a connect
        // started for it goes on for whoever comes next.
        auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(mutex);
        if (w->granted) co_return std::move(w->grant);
        auto& q = waiters;
        q.erase(std::remove(q.begin(), q.end(), w), q.end());
        Grant g;
        g.error = ec == asio::error::operation_aborted
                      ? Error::of(Error::Kind::cancelled, "operation cancelled")
                      : Error::of(Error::Kind::timeout, "pool timed out while waiting for a connection");
        co_return g;
    }

    // Closes idle connections past their idle time or lifetime.
    void reap() {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        auto keep = std::remove_if(idle.begin(), idle.end(), [&](Idle& e) {
            if (!too_old(*e.conn, now) && now - e.since < options.idle_timeout) return false;
            e.conn.reset();
            --total;
            return true;
        });
        idle.erase(keep, idle.end());
        publish();
    }

    // On the strand (the reaper's timer lives there).
    void close() {
        reaper.cancel();
        std::lock_guard lock(mutex);
        closed = true;
        total -= idle.size();
        idle.clear();
        publish();
    }
};

Task<void> reap_loop(std::weak_ptr<PoolCore> weak) {
    for (;;) {
        auto core = weak.lock();
        if (!core) co_return;
        {
            std::lock_guard lock(core->mutex);
            if (core->closed) co_return;
        }
        auto period = std::min(core->options.idle_timeout, core->options.max_lifetime) / 4;
        core->reaper.expires_after(
            std::clamp<Clock::duration>(period, std::chrono::seconds(1), std::chrono::seconds(60)));
        auto* timer = &core->reaper;
        core.reset();
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        core = weak.lock();
        if (ec || !core) co_return;
        core->reap();
    }
}

// Runs `op` until `deadline`; a time-out gives Error::Kind::timeout.
template <class T>
Task<Expected<T>> with_deadline(Task<Expected<T>> op, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return unexpected(Error::of(Error::Kind::timeout, "pool timed out while waiting for a connection"));
}

}  // namespace detail

// ---- Lease ----

Lease::Lease(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<Connection> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
    if (!core_) return;
    if (conn_) core_->give_back(std::move(conn_));
    core_.reset();
}

void Lease::discard() {
    if (!core_) return;
    if (conn_) {
        conn_.reset();
        core_->release_slot();
    }
    core_.reset();
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::create(asio::any_io_executor ex, std::string conninfo, PoolOptions options) {
    // The pool's strand belongs to the io_context that runs `ex`.
    std::optional<asio::io_context::executor_type> context;
    if (auto* plain = ex.target<asio::io_context::executor_type>())
        context = *plain;
    else if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
        context = strand->get_inner_executor();
    if (!context) throw std::invalid_argument("pg::Pool needs an executor of an io_context");
    auto core = std::make_shared<detail::PoolCore>(*context, std::move(conninfo), options);
    asio::co_spawn(core->strand, detail::reap_loop(core), asio::detached);
    return std::shared_ptr<Pool>(new Pool(std::move(core)));
}

Pool::~Pool() {
    auto core = core_;
    asio::post(core->strand, [core] { core->close(); });
}

const PoolOptions& Pool::options() const { return core_->options; }
std::size_t Pool::size() const { return core_->total_seen; }
std::size_t Pool::idle() const { return core_->idle_seen; }

Task<Expected<Lease>> Pool::acquire() {
    auto core = core_;
    const auto deadline = Clock::now() + core->options.acquire_timeout;
    for (;;) {
        detail::Grant g = co_await core->grant(deadline);
        if (g.error) co_return unexpected(std::move(*g.error));
        Lease lease(core, std::move(g.conn));
        if (!core->options.test_before_acquire || g.idle_for < core->options.test_after_idle) co_return lease;
        // An empty statement: one round trip proves the connection alive.
        auto ping = co_await detail::with_deadline(lease.conn_->execute(""), deadline);
        if (ping) co_return lease;
        if (ping.error().kind == Error::Kind::cancelled || ping.error().kind == Error::Kind::timeout)
            co_return unexpected(std::move(ping).error());
        lease.discard();
    }
}

Task<Expected<Transaction>> Pool::begin() {
    auto lease = co_await acquire();
    if (!lease) co_return unexpected(std::move(lease).error());
    auto r = co_await (*lease)->execute("BEGIN");
    if (!r) co_return unexpected(std::move(r).error());
    co_return Transaction(std::move(*lease));
}

Task<Expected<std::pair<Transaction, std::vector<Rows>>>> Pool::begin_with(std::vector<Statement> statements) {
    auto lease = co_await acquire();
    if (!lease) co_return unexpected(std::move(lease).error());
    statements.insert(statements.begin(), Statement{"BEGIN", {}});
    auto results = co_await (*lease)->pipeline(statements);
    if (!results) co_return unexpected(std::move(results).error());
    results->erase(results->begin());
    co_return std::pair{Transaction(std::move(*lease)), std::move(*results)};
}

Task<Expected<Rows>> Pool::query(std::string_view sql, std::span<const Param> params) {
    return query_vector(sql, std::vector<Param>(params.begin(), params.end()));
}

Task<Expected<Rows>> Pool::query_vector(std::string_view sql, std::vector<Param> params) {
    auto lease = co_await acquire();
    if (!lease) co_return unexpected(std::move(lease).error());
    co_return co_await (*lease)->query(sql, params);
}

// ---- Transaction ----

void Transaction::send_with_next(Statement statement) { deferred_.push_back(std::move(statement)); }

Task<Expected<Rows>> Transaction::query_vector(std::string_view sql, std::vector<Param> params) {
    return run(Statement{sql, std::move(params)});
}

Task<Expected<Rows>> Transaction::run(Statement statement) {
    if (!lease_) co_return unexpected(Error::of(Error::Kind::usage, "transaction already finished"));
    if (deferred_.empty() && !statement.plan_per_use && !commit_next_)
        co_return co_await lease_->query(statement.sql, statement.params);
    // With what waits to go ahead of it or the COMMIT after it, or as an
    // unnamed statement: all are pipelines.
    std::vector<Statement> one;
    one.push_back(std::move(statement));
    auto results = co_await pipeline(std::move(one));
    if (!results) co_return unexpected(std::move(results).error());
    co_return std::move(results->back());
}

Task<Expected<Rows>> Transaction::query(std::string_view sql, std::span<const Param> params) {
    return query_vector(sql, std::vector<Param>(params.begin(), params.end()));
}

Task<Expected<std::vector<Rows>>> Transaction::pipeline(std::vector<Statement> statements) {
    if (!lease_) co_return unexpected(Error::of(Error::Kind::usage, "transaction already finished"));
    const auto ahead = static_cast<std::ptrdiff_t>(deferred_.size());
    if (ahead > 0) {
        std::vector<Statement> batch = std::exchange(deferred_, {});
        batch.insert(batch.end(), std::make_move_iterator(statements.begin()),
                     std::make_move_iterator(statements.end()));
        statements = std::move(batch);
    }
    const bool last = std::exchange(commit_next_, false);
    if (last) statements.push_back(Statement{"COMMIT", {}});
    auto results = co_await lease_->pipeline(statements);
    if (!results) co_return results;
    if (last) {
        if (auto done = committed(results->back()); !done) co_return unexpected(std::move(done).error());
        committed_ = true;
        results->pop_back();
    }
    if (ahead > 0) results->erase(results->begin(), results->begin() + ahead);
    co_return results;
}

Expected<void> Transaction::committed(const Rows& answer) {
    lease_.release();
    // COMMIT of a transaction that already failed answers ROLLBACK.
    if (answer.command() != "COMMIT") return unexpected(Error::server("25P02", "transaction was aborted"));
    return Expected<void>{};
}

int Transaction::backend_pid() const { return lease_ ? lease_->backend_pid() : 0; }

Task<Expected<void>> Transaction::commit() {
    if (committed_) co_return Expected<void>{};
    if (!lease_) co_return unexpected(Error::of(Error::Kind::usage, "transaction already finished"));
    commit_next_ = false;
    if (deferred_.empty()) {
        auto r = co_await lease_->execute("COMMIT");
        if (!r) co_return unexpected(std::move(r).error());
        co_return committed(*r);
    }
    // Nothing followed them: they run before the COMMIT, in its round trip,
    // so whatever lock they take is held no longer than the commit itself.
    std::vector<Statement> last;
    last.push_back(Statement{"COMMIT", {}});
    auto results = co_await pipeline(std::move(last));
    if (!results) co_return unexpected(std::move(results).error());
    co_return committed(results->back());
}

}  // namespace qel::pg
