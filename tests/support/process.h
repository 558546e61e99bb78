// SPDX-License-Identifier: MIT
// Starting our own binaries as real processes from a test, through the
// emulator when the tests themselves run under one.
#pragma once

#include <sys/types.h>

#include <string>
#include <time.h>
#include <vector>

// Helpers shared by the tests that run programs and look at files.
namespace support {

// Prefix of the command line that runs a built binary: the emulator and its
// arguments in a cross build, nothing on the host.
std::vector<std::string> emulator_prefix();

// A started process, killed and reaped when it goes out of scope unless it
// has already been waited for.
class Child {
  public:
    Child() = default;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&) = delete;
    Child(const Child &) = delete;
    ~Child();

    // Whether argv[0] is one of our binaries, which a cross build runs
    // through the emulator, or a program of the machine.
    enum class Program { kBuilt, kSystem };

    // Starts `argv` with `env` added to our environment, standard output and
    // error appended to `output` (a path), standard input from /dev/null.
    static Child start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &output, Program program = Program::kBuilt);

    pid_t pid() const { return pid_; }
    // Whether the process still runs; once it has ended, wait() gives its
    // status.
    bool running();
    // Waits for the end; gives the wait status.
    int wait();

  private:
    pid_t pid_ = -1;
    int status_ = -1; // kept when running() finds the process ended
};

// What a finished program printed, and how it ended.
struct RunResult {
    int status; // exit status; -1 when it did not exit by itself
    std::string out;
    std::string err;
};

// Runs `argv` to its end with standard input from /dev/null and gives its
// standard output and error. A run longer than `timeout_seconds` (an open
// that waits for ever) is killed, and "<timed out>" ends its output.
RunResult run(const std::vector<std::string> &argv, Child::Program program = Child::Program::kBuilt,
              int timeout_seconds = 120);

// Runs a shell command line as the user nobody (group nogroup), as an
// unprivileged neighbour on the machine would; needs root and setpriv.
RunResult as_nobody(const std::string &command);

// Polls `condition` every 20 ms until it holds or `seconds` have passed.
template <typename F> bool eventually(F condition, double seconds = 20.0);

// Whether the process waits in a sleep (not in a read or a wait for a child).
bool in_sleep(pid_t pid);

template <typename F> bool eventually(F condition, double seconds) {
    struct timespec step = {0, 20 * 1000 * 1000};
    for (double waited = 0; waited < seconds; waited += 0.02) {
        if (condition())
            return true;
        nanosleep(&step, nullptr);
    }
    return condition();
}

} // namespace support
