#include "pg/connection.hpp"

#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include <vector>

#include "pg/blocking.hpp"

namespace qel::pg {
namespace asio = boost::asio;
using wait_type = asio::posix::stream_descriptor::wait_type;

namespace {

void ignore_notice(void*, const char*) {}

Error connection_error(PGconn* conn, std::string_view what) {
    std::string msg(what);
    if (conn) {
        const char* m = PQerrorMessage(conn);
        if (m && *m) msg += std::string(": ") + m;
    }
    return Error::of(Error::Kind::connection, std::move(msg));
}

Error result_error(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* msg = PQresultErrorMessage(r);
    return Error::server(state ? state : "", msg ? msg : "");
}

// Owns a PGconn until it is handed to a Connection.
struct ConnGuard {
    PGconn* conn;
    ~ConnGuard() {
        if (conn) PQfinish(conn);
    }
};

}  // namespace

Connection::Connection(asio::any_io_executor ex, PGconn* conn)
    : ex_(std::move(ex)), conn_(conn), created_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
    socket_.reset();  // closes only our duplicate of the socket
    PQfinish(conn_);
}

int Connection::backend_pid() const { return PQbackendPID(conn_); }

bool Connection::clean() const {
    return !broken_ && !in_flight_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Expected<void> Connection::mark_broken(std::string message) {
    broken_ = true;
    return unexpected(connection_error(conn_, message));
}

Task<Expected<std::unique_ptr<Connection>>> Connection::connect(std::string conninfo) {
    auto ex = co_await asio::this_coro::executor;
    // Starting may resolve a host name, which blocks. (The lambda is named: g++ 12
    // destroys a lambda or braced temporary inside co_await twice.)
    auto start = [conninfo] {
        const char* keys[] = {"dbname", nullptr};
        const char* values[] = {conninfo.c_str(), nullptr};
        return PQconnectStartParams(keys, values, 1);
    };
    auto starting = detail::run_blocking(detail::BlockingThreads::connecting, std::move(start), &PQfinish);
    auto started = co_await std::move(starting);
    if (!started) co_return unexpected(Error::of(Error::Kind::cancelled, "connect interrupted"));
    ConnGuard guard{*started};
    if (!guard.conn) co_return unexpected(Error::of(Error::Kind::connection, "out of memory"));
    PQsetNoticeProcessor(guard.conn, ignore_notice, nullptr);
    if (PQstatus(guard.conn) == CONNECTION_BAD) co_return unexpected(connection_error(guard.conn, "connect failed"));

    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) co_return unexpected(connection_error(guard.conn, "connect failed"));
        // The socket can change between polls (another address, another host),
        // so wait on a fresh duplicate each time.
        int fd = PQsocket(guard.conn);
        int own = fd >= 0 ? ::dup(fd) : -1;
        if (own < 0) co_return unexpected(connection_error(guard.conn, "no socket"));
        asio::posix::stream_descriptor sd(ex, own);
        try {
            co_await sd.async_wait(state == PGRES_POLLING_READING ? wait_type::wait_read : wait_type::wait_write,
                                   asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            co_return unexpected(
                Error::of(e.code() == asio::error::operation_aborted ? Error::Kind::cancelled : Error::Kind::connection,
                          "connect interrupted"));
        }
        state = PQconnectPoll(guard.conn);
    }
    if (PQsetnonblocking(guard.conn, 1) != 0) co_return unexpected(connection_error(guard.conn, "non-blocking mode"));
    int own = ::dup(PQsocket(guard.conn));
    if (own < 0) co_return unexpected(connection_error(guard.conn, "no socket"));
    std::unique_ptr<Connection> c(new Connection(ex, guard.conn));
    guard.conn = nullptr;
    c->socket_.emplace(ex, own);
    c->socket_context_ = &asio::query(ex, asio::execution::context);
    co_return c;
}

Task<Expected<void>> Connection::wait(wait_type what) {
    // The socket is watched by the reactor of the context the waiting request
    // runs on: its readiness then wakes that thread directly, without a hand-off
    // from another thread on every round trip. A lease moves the connection
    // between contexts; no wait is pending between statements, so it can move.
    const auto ex = co_await asio::this_coro::executor;
    auto& here = asio::query(ex, asio::execution::context);
    if (&here != socket_context_) {
        const int fd = socket_->release();
        socket_.emplace(ex, fd);
        socket_context_ = &here;
    }
    try {
        co_await socket_->async_wait(what, asio::use_awaitable);
        co_return Expected<void>{};
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            co_return unexpected(Error::of(Error::Kind::cancelled, "operation cancelled"));
        co_return mark_broken("socket wait failed");
    }
}

Task<Expected<void>> Connection::flush() {
    for (;;) {
        int r = PQflush(conn_);
        if (r == 0) co_return Expected<void>{};
        if (r < 0) co_return mark_broken("send failed");
        if (auto w = co_await wait(wait_type::wait_write); !w) co_return w;
    }
}

// Reads every result of the statement in flight; the first error wins, the
// first row set is kept.
Task<Expected<Rows>> Connection::collect() {
    std::optional<Rows> rows;
    std::optional<Error> error;
    for (;;) {
        while (PQisBusy(conn_)) {
            if (auto w = co_await wait(wait_type::wait_read); !w) co_return unexpected(std::move(w).error());
            if (!PQconsumeInput(conn_)) co_return unexpected(mark_broken("receive failed").error());
        }
        PGresult* r = PQgetResult(conn_);
        if (!r) break;
        switch (PQresultStatus(r)) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
                if (!rows && !error)
                    rows.emplace(r);
                else
                    PQclear(r);
                break;
            case PGRES_FATAL_ERROR:
                if (!error) error = result_error(r);
                PQclear(r);
                break;
            default:  // COPY and other protocol states the system never uses
                PQclear(r);
                broken_ = true;
                if (!error) error = Error::of(Error::Kind::usage, "unexpected result state");
        }
        if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
    }
    in_flight_ = false;
    if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
    if (error) co_return unexpected(std::move(*error));
    co_return std::move(rows).value_or(Rows{});
}

Task<Expected<Rows>> Connection::query(std::string_view sql, std::span<const Param> params) {
    if (broken_ || in_flight_) co_return unexpected(Error::of(Error::Kind::connection, "connection unusable"));
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats(params.size(), 1);
    types.reserve(params.size());
    values.reserve(params.size());
    lengths.reserve(params.size());
    for (const Param& p : params) {
        types.push_back(p.type());
        values.push_back(p.is_null() ? nullptr : p.bytes().data());
        lengths.push_back(static_cast<int>(p.bytes().size()));
    }
    const int n = static_cast<int>(params.size());

    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        std::string key(sql);
        std::string name = fresh_name();
        in_flight_ = true;
        if (!PQsendPrepare(conn_, name.c_str(), key.c_str(), n, types.data()))
            co_return unexpected(mark_broken("send failed").error());
        if (auto f = co_await flush(); !f) co_return unexpected(std::move(f).error());
        if (auto r = co_await collect(); !r) co_return unexpected(std::move(r).error());
        it = prepared_.emplace(std::move(key), std::move(name)).first;
    }
    in_flight_ = true;
    if (!PQsendQueryPrepared(conn_, it->second.c_str(), n, values.data(), lengths.data(), formats.data(), 1))
        co_return unexpected(mark_broken("send failed").error());
    if (auto f = co_await flush(); !f) co_return unexpected(std::move(f).error());
    co_return co_await collect();
}

Task<Expected<Rows>> Connection::execute(std::string_view sql) {
    if (broken_ || in_flight_) co_return unexpected(Error::of(Error::Kind::connection, "connection unusable"));
    std::string text(sql);
    in_flight_ = true;
    if (!PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1))
        co_return unexpected(mark_broken("send failed").error());
    if (auto f = co_await flush(); !f) co_return unexpected(std::move(f).error());
    co_return co_await collect();
}

namespace {

struct ParamArrays {
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit ParamArrays(std::span<const Param> params) : formats(params.size(), 1) {
        types.reserve(params.size());
        values.reserve(params.size());
        lengths.reserve(params.size());
        for (const Param& p : params) {
            types.push_back(p.type());
            values.push_back(p.is_null() ? nullptr : p.bytes().data());
            lengths.push_back(static_cast<int>(p.bytes().size()));
        }
    }
    int size() const { return static_cast<int>(types.size()); }
};

}  // namespace

Task<Expected<std::vector<Rows>>> Connection::pipeline(std::span<const Statement> statements) {
    if (broken_ || in_flight_) co_return unexpected(Error::of(Error::Kind::connection, "connection unusable"));
    if (statements.empty()) co_return std::vector<Rows>{};
    // Cut short from here on (cancelled), the pipeline stays in flight until
    // recover() has read it to its sync point.
    in_flight_ = true;
    pipeline_synced_ = false;
    if (!PQenterPipelineMode(conn_)) co_return unexpected(mark_broken("pipeline mode").error());

    // What was sent, in order: a statement to prepare (its key and name) or one to run.
    struct Sent {
        bool prepare;
        std::string key;
        std::string name;
    };
    std::vector<Sent> sent;
    PreparedNames preparing;
    for (const Statement& st : statements) {
        ParamArrays a(st.params);
        if (st.plan_per_use) {
            const std::string text(st.sql);  // libpq takes the text NUL-terminated
            if (!PQsendQueryParams(conn_, text.c_str(), a.size(), a.types.data(), a.values.data(), a.lengths.data(),
                                   a.formats.data(), 1))
                co_return unexpected(mark_broken("send failed").error());
            sent.push_back({false, {}, {}});
            continue;
        }
        const std::string* name = nullptr;
        if (auto it = prepared_.find(st.sql); it != prepared_.end())
            name = &it->second;
        else if (auto p = preparing.find(st.sql); p != preparing.end())
            name = &p->second;
        if (!name) {
            std::string key(st.sql);
            std::string fresh = fresh_name();
            if (!PQsendPrepare(conn_, fresh.c_str(), key.c_str(), a.size(), a.types.data()))
                co_return unexpected(mark_broken("send failed").error());
            name = &preparing.emplace(key, fresh).first->second;
            sent.push_back({true, key, fresh});
        }
        if (!PQsendQueryPrepared(conn_, name->c_str(), a.size(), a.values.data(), a.lengths.data(), a.formats.data(),
                                 1))
            co_return unexpected(mark_broken("send failed").error());
        sent.push_back({false, {}, {}});
    }
    if (!PQpipelineSync(conn_)) co_return unexpected(mark_broken("send failed").error());
    pipeline_synced_ = true;
    if (auto f = co_await flush(); !f) co_return unexpected(std::move(f).error());

    // Reads the next result, waiting for input as needed; null at the end of a
    // statement's results.
    auto next = [this]() -> Task<Expected<PGresult*>> {
        while (PQisBusy(conn_)) {
            if (auto w = co_await wait(wait_type::wait_read); !w) co_return unexpected(std::move(w).error());
            if (!PQconsumeInput(conn_)) co_return unexpected(mark_broken("receive failed").error());
        }
        co_return PQgetResult(conn_);
    };

    std::vector<Rows> results;
    results.reserve(statements.size());
    std::optional<Error> error;
    for (const Sent& s : sent) {
        std::optional<Rows> rows;
        for (;;) {
            auto got = co_await next();
            if (!got) co_return unexpected(std::move(got).error());
            PGresult* r = *got;
            if (!r) break;
            switch (PQresultStatus(r)) {
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    if (!rows)
                        rows.emplace(r);
                    else
                        PQclear(r);
                    break;
                case PGRES_FATAL_ERROR:
                    if (!error) error = result_error(r);
                    PQclear(r);
                    break;
                case PGRES_PIPELINE_ABORTED:  // skipped after an earlier error
                    PQclear(r);
                    break;
                default: PQclear(r); co_return unexpected(mark_broken("unexpected result state in a pipeline").error());
            }
        }
        if (s.prepare) {
            if (rows && !error) prepared_.emplace(s.key, s.name);
        } else {
            results.push_back(rows ? std::move(*rows) : Rows{});
        }
    }
    auto sync = co_await next();
    if (!sync) co_return unexpected(std::move(sync).error());
    const bool synced = *sync && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC;
    if (*sync) PQclear(*sync);
    if (!synced || !PQexitPipelineMode(conn_)) co_return unexpected(mark_broken("pipeline did not end").error());
    in_flight_ = false;
    pipeline_synced_ = false;
    if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
    if (error) co_return unexpected(std::move(*error));
    co_return results;
}

Task<Expected<void>> Connection::drain() {
    if (auto f = co_await flush(); !f) co_return f;
    auto r = co_await collect();
    if (!r && r.error().kind != Error::Kind::server) co_return unexpected(std::move(r).error());
    co_return Expected<void>{};
}

// Reads the rest of a pipeline cut short up to its sync point (what the
// server skipped after an error, a cancelled statement's error included) and
// leaves pipeline mode.
Task<Expected<void>> Connection::drain_pipeline() {
    if (!pipeline_synced_) co_return mark_broken("pipeline cut before its end was sent");
    if (auto f = co_await flush(); !f) co_return f;
    bool after_end = false;  // the previous result ended a statement's results
    for (;;) {
        while (PQisBusy(conn_)) {
            if (auto w = co_await wait(wait_type::wait_read); !w) co_return w;
            if (!PQconsumeInput(conn_)) co_return mark_broken("receive failed");
        }
        PGresult* r = PQgetResult(conn_);
        if (!r) {
            // Two ends in a row: nothing is queued any more, the sync point is gone.
            if (after_end) co_return mark_broken("pipeline lost its sync point");
            after_end = true;
            continue;
        }
        after_end = false;
        const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (sync) break;
    }
    if (!PQexitPipelineMode(conn_)) co_return mark_broken("pipeline did not end");
    in_flight_ = false;
    pipeline_synced_ = false;
    if (PQstatus(conn_) == CONNECTION_BAD) co_return mark_broken("connection lost");
    co_return Expected<void>{};
}

Task<void> Connection::cancel_in_flight() {
    // PQcancel opens a second connection and waits for it: off the workers.
    PGcancel* cancel = PQgetCancel(conn_);
    if (!cancel) co_return;
    auto send_cancel = [cancel] {
        char message[256];
        int sent = PQcancel(cancel, message, sizeof message);
        PQfreeCancel(cancel);
        return sent;
    };
    auto sending = detail::run_blocking(detail::BlockingThreads::cancelling, std::move(send_cancel));
    co_await std::move(sending);
}

namespace {
// How long a statement cut short may take to end by itself before it is cancelled.
constexpr std::chrono::milliseconds cancel_grace{10};
}  // namespace

Task<bool> Connection::recover(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (PQstatus(conn_) != CONNECTION_OK) co_return false;
    asio::steady_timer timer(ex_, limit);
    const bool pipelined = PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
    // Most statements cut short are all but done (their client hung up a
    // moment after asking): given a moment, they end by themselves, without a
    // cancel request, which costs the database a connection and a process of
    // its own. One still running after it is cancelled.
    if (in_flight_ && !broken_ && (!pipelined || pipeline_synced_)) {
        asio::steady_timer grace(ex_, cancel_grace);
        auto rest = pipelined ? drain_pipeline() : drain();
        (void)co_await (std::move(rest) || grace.async_wait(asio::use_awaitable));
    }
    // Cancelled first, even on a connection about to be closed: the backend
    // would go on with the statement (waiting for a lock, say) until it next
    // wrote to the closed connection.
    if (in_flight_) {
        // Within the limit: a host that takes the request and never answers must
        // not keep the connection, and its place in the pool, for ever.
        auto cancelling = cancel_in_flight();
        auto sent = co_await (std::move(cancelling) || timer.async_wait(asio::use_awaitable));
        if (sent.index() != 0) co_return false;
    }
    if (broken_) co_return false;
    if (in_flight_) {
        auto rest = pipelined ? drain_pipeline() : drain();
        auto drained = co_await (std::move(rest) || timer.async_wait(asio::use_awaitable));
        if (drained.index() != 0 || !std::get<0>(drained) || in_flight_ || broken_) co_return false;
    }
    switch (PQtransactionStatus(conn_)) {
        case PQTRANS_IDLE: co_return true;
        case PQTRANS_INTRANS:
        case PQTRANS_INERROR: {
            auto rolled = co_await (execute("ROLLBACK") || timer.async_wait(asio::use_awaitable));
            co_return rolled.index() == 0 && std::get<0>(rolled) && clean();
        }
        default: co_return false;
    }
}

}  // namespace qel::pg
