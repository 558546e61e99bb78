// SPDX-License-Identifier: MIT
// Small helpers of the platform tests: a private directory, files as text,
// settings in the environment.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/platform-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The file's content, or "<missing>" when it can't be opened.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::set<std::string> list_dir(const std::string &path) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(path, error))
        names.insert(entry.path().filename().string());
    return names;
}

// Sets (or, with null, removes) an environment setting for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ScopedEnv(const char *name, const std::string &value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// Whether a forked child of the test process runs at all. Under qemu-i386
// with the dynamic loader of Debian's i686 cross libc (2.36-8cross1), a
// forked child spins for ever inside the loader's stack list; tests that fork
// their own code skip there instead of hanging.
inline bool fork_works() {
    static int works = -1;
    if (works >= 0)
        return works;
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    works = 0;
    for (int i = 0; i < 300 && pid > 0 && !works; ++i) {
        works = waitpid(pid, nullptr, WNOHANG) == pid;
        usleep(10000);
    }
    if (!works && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return works;
}

constexpr const char *kForkBroken =
    "a forked child doesn't run here (qemu-i386 with the cross libc's dynamic loader)";
