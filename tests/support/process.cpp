// SPDX-License-Identifier: MIT
#include "process.h"

#include "files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// The process environment, which start() copies and run() passes on unchanged.
extern char **environ;

namespace support {

// The macro's text split at spaces, with empty parts dropped; an empty text gives an empty prefix.
std::vector<std::string> emulator_prefix() {
    std::vector<std::string> prefix;
    std::string list = CROSSCOMPILING_EMULATOR;
    std::stringstream parts(list);
    std::string part;
    while (std::getline(parts, part, ' '))
        if (!part.empty())
            prefix.push_back(part);
    return prefix;
}

namespace {

// The emulator's prefix, where it applies, and then `argv`.
std::vector<std::string> command_line(const std::vector<std::string> &argv,
                                      Child::Program program) {
    std::vector<std::string> full;
    // Only our own binaries get the prefix; programs of the machine run directly.
    if (program == Child::Program::kBuilt)
        full = emulator_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// A null-terminated vector of the strings, for exec and spawn.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    // The pointers point into `strings`, so they stay valid only while that vector lives and is
    // not changed.
    std::vector<char *> result;
    for (std::string &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

// The moved-from Child gets pid -1, so only one of the two kills and reaps the process.
Child::Child(Child &&other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

Child::~Child() {
    // A pid of -1 (never started, failed to start, or already waited for) skips the kill.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

Child Child::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &output, Program program) {
    std::vector<std::string> full = command_line(argv, program);
    std::vector<char *> args = pointers(full);
    // Ours, with each of `env` in place of ours of that name: getenv takes
    // the first of two, and a shell may take the last.
    std::vector<std::string> environment;
    // Names are compared with their '=', so a given "PATH=..." replaces our PATH but not a PATHX;
    // every entry of `env` is then appended after the entries of ours that remain.
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string &given : env)
            replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char *> envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, standard output is appended to `output` (the file is
    // created if missing), and standard error is duplicated onto it, so both streams land in the
    // same file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Child child;
    // On a failed spawn the pid is reset to -1, so running() reports false and the destructor does
    // nothing.
    if (posix_spawnp(&child.pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        child.pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

RunResult run(const std::vector<std::string> &argv, Child::Program program, int timeout_seconds) {
    std::vector<std::string> full = command_line(argv, program);
    std::vector<char *> args = pointers(full);

    RunResult result{-1, "", ""};
    int out[2], err[2];
    // The pipes are close-on-exec, so the child keeps only the copies that dup2 places on 1 and 2.
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    // Pipes rather than files: a test may lower the file size limit that
    // the program inherits.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The write ends are closed here so that a read returns 0 once the child and its descendants
    // have closed theirs.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        result.err = "cannot start " + full[0] + ": " + strerror(spawned);
        return result;
    }

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&result.out, &result.err};
    // The deadline is checked only when poll waits a whole second without any ready descriptor, so
    // a program that keeps writing is not stopped by it.
    time_t deadline = time(nullptr) + timeout_seconds;
    int open_ends = 2;
    while (open_ends > 0) {
        int ready = poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && time(nullptr) > deadline) {
            ::kill(pid, SIGKILL);
            result.out += "<timed out>";
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
    for (struct pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    // Reaps the child even after a timeout kill; death by a signal gives status -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult as_nobody(const std::string &command) {
    // A system program, so there is no emulator prefix; a 30-second limit instead of the default
    // 120.
    return run(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c", command},
        Child::Program::kSystem, 30);
}

bool Child::running() {
    if (pid_ <= 0)
        return false;
    // A return of 0 from WNOHANG means the process still runs; otherwise the pid is dropped and
    // status_ keeps what waitpid stored, for wait() to return.
    if (waitpid(pid_, &status_, WNOHANG) == 0)
        return true;
    pid_ = -1;
    return false;
}

int Child::wait() {
    // After running() has seen the end, pid_ is already -1 and the status kept then is returned.
    while (pid_ > 0 && waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
}

bool in_sleep(pid_t pid) {
    // Reads the kernel wait channel from /proc; an unreadable file reads as empty and gives false.
    return read_file("/proc/" + std::to_string(pid) + "/wchan").find("nanosleep") !=
           std::string::npos;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

int count_lines(const std::string &text, const std::string &line) {
    std::stringstream s(text);
    std::string l;
    int n = 0;
    while (std::getline(s, l))
        n += l == line;
    return n;
}

std::string without_host_usb_lines(const std::string &text) {
    static const char *const kFiles[] = {"/proc/bus/usb/devices", "/proc/vexo_usbmon"};
    std::stringstream s(text);
    std::string line, kept;
    while (std::getline(s, line)) {
        bool drop = false;
        for (const char *file : kFiles) {
            std::string missing = std::string("keeperd: ") + file + ": missing: ";
            struct stat st;
            // A "missing" line is dropped only when this machine lacks that file too; each kept
            // line gets a newline, so the result always ends with one unless it is empty.
            drop = drop || (line.compare(0, missing.size(), missing) == 0 && stat(file, &st) != 0);
        }
        if (!drop)
            kept += line + "\n";
    }
    return kept;
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the XXXXXX in a writable copy
    // of the pattern.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/keeperd-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    // The shell's result is ignored, so a failed removal does not fail the test.
    if (system(command.c_str()) != 0) {
    }
}

void write_script(const std::string &path, const std::string &body) {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
    // The stream is closed, which flushes the content, before chmod makes the script executable.
    out.close();
    chmod(path.c_str(), 0755);
}

} // namespace support
