// Starting our own binaries as real processes from a test, through the
// emulator when the tests themselves run under one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

// Polls `condition` every 20 ms until it holds or `seconds` have passed.
template <typename F> bool eventually(F condition, double seconds = 20.0);

// Whether the process waits in a sleep (not in a read or a wait for a child).
bool in_sleep(pid_t pid);

// Whole content of a file ("" when it can't be read).
std::string read_file(const std::string &path);

// Number of lines of `text` equal to `line`.
int count_lines(const std::string &text, const std::string &line);

// A fresh directory under $TMPDIR, removed with its content at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes an executable shell script.
void write_script(const std::string &path, const std::string &body);

#include <time.h>
template <typename F> bool eventually(F condition, double seconds) {
    struct timespec step = {0, 20 * 1000 * 1000};
    for (double waited = 0; waited < seconds; waited += 0.02) {
        if (condition())
            return true;
        nanosleep(&step, nullptr);
    }
    return condition();
}
