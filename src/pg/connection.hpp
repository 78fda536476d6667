// One libpq connection in non-blocking mode, driven by socket readiness on the
// Asio runtime. Statements with parameters are prepared once per connection
// (keyed by their SQL text) and run with binary parameters and results.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/task.hpp"
#include "pg/error.hpp"
#include "pg/param.hpp"
#include "pg/rows.hpp"

struct pg_conn;

namespace qel::pg {

// One statement of a pipeline: its text (valid until the pipeline completes)
// and its parameters.
struct Statement {
    std::string_view sql;
    std::vector<Param> params;
    // Planned for the values it is given on every run instead of prepared once,
    // for a statement whose good plan depends on which parameters are NULL (a
    // generic plan of "($1 IS NULL OR id=$1)" scans every row).
    bool plan_per_use = false;
};

// Statement texts and the names they are prepared under, looked up by the text
// as a view: a statement already prepared costs no copy of its text.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using PreparedNames = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens a connection from a conninfo string or postgresql:// URL; settings
    // it leaves out take libpq's defaults (PGHOST, PGSSLMODE, password file, ...).
    // Cancelling the operation abandons the attempt.
    static Task<Expected<std::unique_ptr<Connection>>> connect(std::string conninfo);

    // Runs one statement as a prepared statement with binary parameters.
    // `sql` must stay valid until the operation completes.
    Task<Expected<Rows>> query(std::string_view sql, std::span<const Param> params);
    // Runs a parameterless statement without preparing it (BEGIN, COMMIT, ...).
    Task<Expected<Rows>> execute(std::string_view sql);
    // Runs the statements in order in one round trip (libpq pipeline mode), each
    // prepared as query() prepares it unless planned per use: one result per
    // statement, or the first statement's error (the server then skips the
    // rest). Meant for a handful of statements whose order is fixed and whose
    // parameters do not depend on each other's results. A pipeline cut short
    // (cancelled) leaves its results unread: recover() reads them to the end.
    Task<Expected<std::vector<Rows>>> pipeline(std::span<const Statement> statements);

    // No query in flight, no transaction open, connection alive.
    bool clean() const;
    // Brings a doubtful connection back to a clean state: cancels a statement in
    // flight (off the worker threads), reads what it still answers (a whole
    // pipeline's) and rolls back an open transaction, all within `limit`. False
    // when the connection cannot be reused; a statement in flight has then still
    // been cancelled, since a backend waiting (for a lock, say) would not notice
    // its connection closing.
    Task<bool> recover(std::chrono::steady_clock::duration limit);

    int backend_pid() const;
    std::chrono::steady_clock::time_point created() const { return created_; }

private:
    Connection(boost::asio::any_io_executor ex, pg_conn* conn);
    Task<Expected<void>> wait(boost::asio::posix::stream_descriptor::wait_type what);
    Task<Expected<void>> flush();
    Task<Expected<Rows>> collect();
    Task<Expected<void>> drain();
    Task<Expected<void>> drain_pipeline();
    Task<void> cancel_in_flight();
    Expected<void> mark_broken(std::string message);

    boost::asio::any_io_executor ex_;
    pg_conn* conn_;
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    boost::asio::execution_context* socket_context_ = nullptr;  // whose reactor watches socket_
    PreparedNames prepared_;
    // Statement names are never reused: a prepare cut short by a cancelled
    // request may still have created its name on the server.
    std::uint64_t last_name_ = 0;
    std::string fresh_name() { return "qel_" + std::to_string(++last_name_); }
    std::chrono::steady_clock::time_point created_;
    bool broken_ = false;
    bool in_flight_ = false;
    bool pipeline_synced_ = false;  // the pipeline in flight ends with a sync point
};

}  // namespace qel::pg
