#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char **environ;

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

Child::Child(Child &&other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

Child Child::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &output, Program program) {
    std::vector<std::string> full;
    if (program == Program::kBuilt)
        full = emulator_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (auto &a : full)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        environment.push_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Child child;
    if (posix_spawnp(&child.pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        child.pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

bool Child::running() {
    if (pid_ <= 0)
        return false;
    if (waitpid(pid_, &status_, WNOHANG) == 0)
        return true;
    pid_ = -1;
    return false;
}

int Child::wait() {
    while (pid_ > 0 && waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
}

bool in_sleep(pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/wchan").find("nanosleep") !=
           std::string::npos;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int count_lines(const std::string &text, const std::string &line) {
    std::stringstream s(text);
    std::string l;
    int n = 0;
    while (std::getline(s, l))
        n += l == line;
    return n;
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/keeperd-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) {
    }
}

void write_script(const std::string &path, const std::string &body) {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
    out.close();
    chmod(path.c_str(), 0755);
}
