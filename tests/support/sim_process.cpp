/*
 * Runs a child process whose standard error goes into a pipe; a reader thread moves it into log_
 * and wakes waiters through changed_. start() ends an earlier child first, so one object can be
 * started repeatedly. kill_now() ends the child, then reap() joins the reader and closes the pipe.
 * mutex_ guards log_ only, so start() and kill_now() must not overlap.
 */
#include "sim_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace zelto::testing {

SimProcess::SimProcess(std::string program, std::string address, std::vector<std::string> args)
    : program_(std::move(program)), address_(std::move(address)), args_(std::move(args)) {}

SimProcess::~SimProcess() { kill_now(); }

bool SimProcess::start() {
    kill_now();
    {
        // Otherwise the wait at the end of start() would match the earlier run's text and return
        // at once.
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
    }
    std::vector<std::string> args = {program_, "--address", address_};
    args.insert(args.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    // The pointers lead into `args`, which must stay unchanged until posix_spawn returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    const int spawned = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this write end stayed open, the reader would never see the pipe end and reap() would
    // hang in join().
    close(pipe_fds[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(pipe_fds[0]);
        return false;
    }
    log_fd_ = pipe_fds[0];
    reader_ = std::thread([this, fd = log_fd_] {
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            log_.append(chunk, static_cast<size_t>(n));
            changed_.notify_all();
        }
    });
    return wait_for_log("zelto-sim: serving on", 5000);
}

void SimProcess::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Collects the exit status, so no zombie remains; clearing pid_ keeps a later call from
        // signalling a reused process id.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    reap();
}

void SimProcess::reap() {
    // The pipe ends once the process has gone.
    if (reader_.joinable()) reader_.join();
    if (log_fd_ >= 0) close(log_fd_);
    log_fd_ = -1;
}

std::string SimProcess::log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

bool SimProcess::wait_for_log(const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return log_.find(text) != std::string::npos; });
}

size_t SimProcess::count_in_log(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2.
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace zelto::testing
