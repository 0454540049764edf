// The simulator as a child process that a test can kill and start again on
// the same address, with its standard error kept for reading.
#ifndef ZELTO_TESTS_SIM_PROCESS_H
#define ZELTO_TESTS_SIM_PROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelto::testing {

class SimProcess {
public:
    // `program` is the simulator; `args` follow "--address ADDRESS".
    SimProcess(std::string program, std::string address, std::vector<std::string> args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts it and waits (up to 5 s) until it serves; false when it does not.
    bool start();
    // SIGKILL: it vanishes as after a crash, its sockets closed by the system.
    void kill_now();
    bool running() const { return pid_ > 0; }

    // Standard error of the current run (each start begins afresh).
    std::string log();
    // Whether the current run's log shows `text` within `timeout_ms`.
    bool wait_for_log(const std::string& text, int timeout_ms);
    // How often `text` occurs in the current run's log.
    size_t count_in_log(const std::string& text);

private:
    void reap();

    std::string program_;
    std::string address_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int log_fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
};

}  // namespace zelto::testing

#endif
