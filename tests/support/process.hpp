// The real server binary as a child process: a chosen environment (inherited
// QEL_ variables removed), standard output and error captured, a time-limited
// wait, the listening line, SIGINT, the exit code.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel::test {

// Variables to set (a value) or remove (nullopt) on top of the inherited
// environment, in order. Values are raw bytes (not necessarily UTF-8).
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

class Process {
public:
    // Starts `path` (default: the server binary) with the environment.
    explicit Process(const Environment& env, const std::string& path = QEL_BINARY_PATH);
    ~Process();  // kills the process if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until standard error holds `text` or the process ended; true when found.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
    void signal(int sig);
    // Waits for the exit; on time-out kills it and reports timed_out.
    ProcessResult wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;
    bool running();

private:
    void reap_blocking(bool nohang);
    pid_t pid_ = -1;
    std::optional<int> status_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
    std::string err_;
    bool eof_ = false;
    std::thread reader_;
};

// Runs the server binary to its end (start-up failures): the whole result.
ProcessResult run_server(const Environment& env, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Standard output and error of a shell command (empty if it cannot start).
std::string shell_output(const std::string& command);

// A server started on the given environment and waited for until it prints its
// listening line. QEL_BIND defaults to 127.0.0.1:0.
class ServerProcess {
public:
    // Throws std::runtime_error (with its standard error) if it does not come up.
    static std::unique_ptr<ServerProcess> start(Environment env,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(15));
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:41234" or "[::1]:41234", as the listening line shows it.
    const std::string& address() const { return address_; }
    // "http://127.0.0.1:41234"
    std::string base_url() const;
    // SIGINT, then the exit code (-1 on time-out or signal).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    Process& process() { return *process_; }

private:
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
    std::string address_;
};

inline constexpr std::string_view listening_prefix = "Local engineering control plane listening on ";

}  // namespace qel::test
