// SPDX-License-Identifier: MIT
#include "scripted_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>

#include "checks.h"
#include "platform/bcmgpio.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "world.h"

namespace {

// The one world that world_script returns and that every world:: and platform call here reads and
// changes; reset_world replaces it whole, dropping its hooks and trace too.
ScriptedWorld the_world;
// Values handed out by nvram_get live until the world is reset, as the
// store promises for the length of a check.
std::deque<std::string> nvram_values;

// The entry joins the trace before on_action runs, so the hook already sees it there and may
// change the world before the caller goes on.
void record(std::string entry) {
    the_world.trace.push_back(entry);
    if (the_world.on_action)
        the_world.on_action(entry);
}

// A read-only stream over a copy of `content`; fmemopen keeps no copy, so
// the bytes live in a buffer that the stream's close does not free. They are
// kept until the world is reset.
std::deque<std::string> stream_buffers;
// A deque keeps references to earlier strings valid as new ones are pushed, so streams handed out
// before stay readable until release_handed.
FILE *memory_stream(const std::string &content) {
    stream_buffers.push_back(content);
    std::string &kept = stream_buffers.back();
    // Empty content opens over a static one-byte buffer with size 0, instead of over the kept
    // string's data.
    if (kept.empty()) {
        static char empty[1];
        return fmemopen(empty, 0, "r");
    }
    return fmemopen(kept.data(), kept.size(), "r");
}

// Only these five signals have names; any other shows as "SIG?" in the kill entry.
const char *signal_name(int sig) {
    switch (sig) {
    case SIGUSR1:
        return "SIGUSR1";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGHUP:
        return "SIGHUP";
    case SIGTERM:
        return "SIGTERM";
    case SIGKILL:
        return "SIGKILL";
    default:
        return "SIG?";
    }
}

// The variadic list is used once here; if vasprintf cannot allocate, the program aborts rather
// than recording a partial entry.
std::string formatted(const char *format, va_list args) {
    char *text = nullptr;
    if (vasprintf(&text, format, args) < 0)
        abort();
    std::string out = text;
    free(text);
    return out;
}

// Each newline becomes a backslash and an n, so "a\nb" becomes "a\\nb" and the entry stays one
// trace line.
std::string show_newlines(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p)
        out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    return out;
}

} // namespace

ScriptedWorld &world_script() {
    return the_world;
}

// The world goes first, so the hooks are gone before the checks' state is put back to start-up.
void reset_world() {
    the_world = ScriptedWorld();
    release_handed();
    keeperd_reset();
}

// Every pointer from nvram_get and every stream buffer dies here, so it is called only between
// checks.
void release_handed() {
    nvram_values.clear();
    stream_buffers.clear();
}

namespace world {

void print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    record("print:" + formatted(format, args));
    va_end(args);
}

void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    record("say:" + formatted(format, args));
    va_end(args);
}

void shell(const char *command) {
    record(std::string("sh:") + command);
}

// The start is recorded before the lookup, so an on_action hook can set this command's output. An
// unlisted command gives an empty stream, and one listed with no output gives a null Stream.
Stream pipeline(const char *command, Errors errors) {
    record(std::string(errors == Errors::kDropped ? "pipe-quiet:" : "pipe:") + command);
    auto it = the_world.pipelines.find(command);
    if (it == the_world.pipelines.end())
        return Stream(memory_stream(""));
    if (!it->second)
        return Stream();
    return Stream(memory_stream(*it->second));
}

// Unlike pipeline, an unlisted file gives a null Stream. The read is not recorded.
Stream open_read(const char *path) {
    auto it = the_world.files.find(path);
    if (it == the_world.files.end())
        return Stream();
    return Stream(memory_stream(it->second));
}

// A kernel file exists unless listed as missing, while present needs an entry in files.
bool kernel_file(const char *path) {
    return the_world.missing_kernel_files.count(path) == 0;
}

bool present(const char *path) {
    return the_world.files.count(path) != 0;
}

int64_t steady_seconds() {
    return the_world.clock;
}

// No real wait: on_sleep, when set, moves the virtual clock on.
void sleep_seconds(unsigned seconds) {
    record("sleep:" + std::to_string(seconds));
    if (the_world.on_sleep)
        the_world.on_sleep(seconds);
}

UniqueFd dgram_socket() {
    if (the_world.socket_fails)
        return UniqueFd();
    // A real descriptor, so that the owner's close is a real close.
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// The name is copied into a zeroed buffer one byte longer than IFNAMSIZ, so an unterminated
// ifr_name still ends in NUL. Both known requests are logged in ioctls even when they fail; any
// other request fails with ENOTTY and is not logged.
int ioctl(const UniqueFd &socket, unsigned long request, void *arg) {
    if (!socket) {
        errno = EBADF;
        return -1;
    }
    auto *req = static_cast<struct ifreq *>(arg);
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, req->ifr_name, IFNAMSIZ);
    auto it = the_world.interfaces.find(name);
    if (request == SIOCGIFADDR) {
        the_world.ioctls.push_back(std::string("SIOCGIFADDR ") + name);
        if (it == the_world.interfaces.end() || !it->second.ipv4) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&req->ifr_addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, it->second.ipv4->c_str(), &sin->sin_addr);
        return 0;
    }
    if (request == SIOCETHTOOL) {
        the_world.ioctls.push_back(std::string("SIOCETHTOOL ") + name);
        if (it == the_world.interfaces.end() || !it->second.speed) {
            errno = EOPNOTSUPP;
            return -1;
        }
        auto *cmd = static_cast<struct ethtool_cmd *>(static_cast<void *>(req->ifr_data));
        // Only ETHTOOL_GSET is answered, and only after the interface is known to have a speed.
        if (cmd->cmd != ETHTOOL_GSET) {
            errno = EINVAL;
            return -1;
        }
        cmd->speed = *it->second.speed;
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int signal_program(pid_t pid, const char *name, int signal) {
    auto it = the_world.processes.find(pid);
    // Pids 0 and 1, unknown pids, and pids running another program all fail with ESRCH, and
    // nothing is recorded.
    if (pid <= 1 || it == the_world.processes.end() || it->second != name) {
        errno = ESRCH;
        return -1;
    }
    record("kill:" + std::to_string(pid) + " " + signal_name(signal));
    return 0;
}

void syslog(int priority, const char *message) {
    record("syslog:" + std::to_string(priority) + " " + show_newlines(message));
}

} // namespace world

// The platform libraries.

extern "C" char *nvram_get(const char *name) {
    // The copy is kept in nvram_values, so the returned pointer stays valid until release_handed.
    // An unset variable gives null.
    auto it = the_world.nvram.find(name);
    if (it == the_world.nvram.end())
        return nullptr;
    nvram_values.push_back(it->second);
    return nvram_values.back().data();
}

// Whether the nvram write `entry` is the one that fails.
static bool nvram_write_fails(const std::string &entry) {
    // The whole entry text must match. With nvram_fails "nvram:commit", only commits fail, and
    // errno is set from nvram_error.
    if (entry != the_world.nvram_fails)
        return false;
    errno = the_world.nvram_error;
    return true;
}

extern "C" int nvram_set(const char *name, const char *value) {
    // A null value means unset. A failing write leaves the store untouched and unrecorded; a good
    // one is recorded after the change, so on_action sees the new value.
    std::string entry =
        value ? std::string("nvram:set ") + name + "=" + value : std::string("nvram:unset ") + name;
    if (nvram_write_fails(entry))
        return -1;
    if (value == nullptr)
        the_world.nvram.erase(name);
    else
        the_world.nvram[name] = value;
    record(entry);
    return 0;
}

extern "C" int nvram_commit(void) {
    if (nvram_write_fails("nvram:commit"))
        return -1;
    record("nvram:commit");
    return 0;
}

// No program runs, and 0 is returned. For example, argv {"ifup","a b"} with a null path and
// timeout 5 records "eval:ifup 'a b' (null) timeout=5".
extern "C" int _eval(char *const argv[], const char *path, int timeout, int *ppid) {
    std::string entry = "eval:";
    for (int i = 0; argv[i]; ++i) {
        std::string arg = argv[i];
        if (i > 0)
            entry += ' ';
        entry += arg.empty() || arg.find(' ') != std::string::npos ? "'" + arg + "'" : arg;
    }
    entry += std::string(" ") + (path ? path : "(null)");
    if (timeout != 0)
        entry += " timeout=" + std::to_string(timeout);
    if (ppid != nullptr)
        entry += " ppid";
    record(entry);
    return 0;
}

extern "C" char *file2str(const char *path) {
    auto it = the_world.files.find(path);
    if (it == the_world.files.end())
        return nullptr;
    // strdup hands the caller a heap copy to free.
    return strdup(it->second.c_str());
}

extern "C" int get_port_linkstatus(int port) {
    auto it = the_world.port_link.find(port);
    return it == the_world.port_link.end() ? -1 : it->second;
}

// GPIO calls are recorded whether or not gpio_fails makes them return -1.
extern "C" int bcmgpio_connect(int pin, int direction) {
    record("gpio:connect " + std::to_string(pin) + " " + std::to_string(direction));
    return the_world.gpio_fails ? -1 : 0;
}

extern "C" int bcmgpio_out(uint32_t mask, uint32_t value) {
    record("gpio:out " + std::to_string(mask) + " " + std::to_string(value));
    return the_world.gpio_fails ? -1 : 0;
}

extern "C" int bcmgpio_disconnect(int pin) {
    record("gpio:disconnect " + std::to_string(pin));
    return the_world.gpio_fails ? -1 : 0;
}

extern "C" int bcmgpio_data_blink(int pin, int level) {
    record("gpio:blink " + std::to_string(pin) + " " + std::to_string(level));
    return the_world.gpio_fails ? -1 : 0;
}
