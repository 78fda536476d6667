#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> build_environment(const Environment& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (name.rfind("QEL_", 0) == 0) continue;
        vars[name] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

Process::Process(const Environment& env, const std::string& path) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    auto env_strings = build_environment(env);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child starts with default signal dispositions, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (rc != 0) {
        ::close(out_fd_);
        ::close(err_fd_);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    reader_ = std::thread([this] {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(m_);
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
                cv_.notify_all();
            }
        }
        std::lock_guard lock(m_);
        eof_ = true;
        cv_.notify_all();
    });
}

Process::~Process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        reap_blocking(false);
    }
    if (reader_.joinable()) reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
}

void Process::reap_blocking(bool nohang) {
    if (status_) return;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, nohang ? WNOHANG : 0);
    if (r == pid_) status_ = status;
}

bool Process::running() {
    reap_blocking(true);
    return !status_;
}

void Process::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

bool Process::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || eof_; }) &&
           err_.find(text) != std::string::npos;
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
    ProcessResult r;
    const auto deadline = Clock::now() + timeout;
    while (running() && Clock::now() < deadline) ::usleep(2000);
    if (!status_) {
        r.timed_out = true;
        ::kill(pid_, SIGKILL);
        reap_blocking(false);
    }
    if (reader_.joinable()) reader_.join();  // the pipes close with the process
    if (status_ && WIFEXITED(*status_)) r.exit_code = WEXITSTATUS(*status_);
    std::lock_guard lock(m_);
    r.out = out_;
    r.err = err_;
    return r;
}

std::string Process::out() const {
    std::lock_guard lock(m_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard lock(m_);
    return err_;
}

std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
    ::pclose(pipe);
    return out;
}

ProcessResult run_server(const Environment& env, std::chrono::milliseconds timeout) {
    Process p(env);
    return p.wait(timeout);
}

std::unique_ptr<ServerProcess> ServerProcess::start(Environment env, std::chrono::milliseconds timeout) {
    bool has_bind = false;
    for (auto& [k, v] : env) has_bind = has_bind || k == "QEL_BIND";
    if (!has_bind) env.emplace_back("QEL_BIND", "127.0.0.1:0");
    auto s = std::unique_ptr<ServerProcess>(new ServerProcess);
    s->process_ = std::make_unique<Process>(env);
    std::string prefix(listening_prefix);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string err = s->process_->err();
        auto at = err.find(prefix);
        auto eol = at == std::string::npos ? std::string::npos : err.find('\n', at);
        if (eol != std::string::npos) {
            s->address_ = err.substr(at + prefix.size(), eol - at - prefix.size());
            auto colon = s->address_.rfind(':');
            s->port_ = static_cast<std::uint16_t>(std::stoi(s->address_.substr(colon + 1)));
            return s;
        }
        if (!s->process_->running() || Clock::now() >= deadline) {
            auto r = s->process_->wait(std::chrono::seconds(1));
            throw std::runtime_error("server did not start (exit " + std::to_string(r.exit_code) + "): " + r.err);
        }
        s->process_->wait_for_stderr("\n", std::chrono::milliseconds(20));
    }
}

std::string ServerProcess::base_url() const { return "http://" + address_; }

int ServerProcess::stop(std::chrono::milliseconds timeout) {
    process_->signal(SIGINT);
    return process_->wait(timeout).exit_code;
}

}  // namespace qel::test
