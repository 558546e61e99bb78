// SPDX-License-Identifier: MIT
#include "board.h"

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <sstream>

#include "files.h"

namespace board {
namespace {

using support::write_file;
using support::write_script;

// Values of statfs's f_type for which make() counts $D as not persistent; any other file system
// type counts as one that survives a reboot.
constexpr long kTmpfs = 0x01021994;
constexpr long kRamfs = 0x858458f6;

// What the stand-ins that --check must never run do, if it did: note it,
// which the test of an untouched board would see.
std::string noting(const std::string &dir) {
    return "echo \"$0 $*\" >>'" + dir + "/calls'\n";
}

// The settings of the full board, $D not yet expanded; an empty value
// unsets the setting.
const std::vector<std::string> kSettings = {
    "PATH=$D/bin",
    "KEEPERD_SHELL=",
    "KEEPERD_CONSOLE=$D/console",
    "KEEPERD_OUTPUT=$D/run/output",
    "KEEPERD_PIDFILE=$D/run/keeperd.pid",
    "KEEPERD_STATUS=$D/run/keeperd.status",
    "NVRAM_FILE=$D/store/nvram",
    "NVRAM_COMMIT_FILE=$D/flash/nvram",
    "KEEPERD_PORTS=4=vwan",
    "KEEPERD_SYSFS_NET=$D/sys/class/net",
    "KEEPERD_GPIO_LEDS=4=usb",
    "KEEPERD_LED_DIR=$D/leds",
};

// Each variable becomes NAME=VALUE followed by a NUL byte, in the map's key order. For example,
// {a: 1, b: 2} gives "a=1\0b=2\0", and an empty map gives an empty string.
std::string store_content(const std::map<std::string, std::string> &variables) {
    std::string content;
    for (const auto &variable : variables)
        content += variable.first + "=" + variable.second + std::string(1, '\0');
    return content;
}

} // namespace

// A function-local static is made at the first call and shared by every test in the process. It is
// destroyed at process exit, which is when the destructor unmounts and removes $D.
Board &Board::get() {
    static Board board;
    return board;
}

Board::Board() {
    // make() stops at the first step that fails and returns its reason. dir_ and mounts_ keep
    // whatever was set up before that step, and the destructor undoes it.
    failure_ = make();
}

Board::~Board() {
    // The namespaces go with the process; $D stays on the machine's disk
    // unless it is emptied, with the mounts in it taken away first.
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount)
        umount2(mount->c_str(), MNT_DETACH);
    // dir_ stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir_.empty())
        (void)system(("rm -rf '" + dir_ + "'").c_str());
}

std::string Board::make() {
    // $D is on the machine's disk, not on the tmpfs that the namespace puts
    // on /tmp, so that its store's committed copy is where a reboot keeps it.
    char pattern[] = "/var/tmp/keeperd-board-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, so pattern is the made folder's path
    // afterwards.
    if (mkdtemp(pattern) == nullptr)
        return std::string("mkdtemp: ") + strerror(errno);
    dir_ = pattern;
    struct statfs fs;
    // A failing statfs also leaves persistent_ false, the same as a tmpfs or ramfs.
    persistent_ = statfs(dir_.c_str(), &fs) == 0 && fs.f_type != kTmpfs && fs.f_type != kRamfs;
    // mkdtemp makes the folder with mode 0700. The check treats folders that group or others can
    // write as faults, and 0755 keeps $D readable without giving them write access.
    if (chmod(dir_.c_str(), 0755) != 0)
        return std::string("chmod: ") + strerror(errno);
    // From here on, this process has its own mount and network namespaces. The mounts and ip
    // commands below, and the children started by sh() and check(), see only these.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + strerror(errno);
    // Without private propagation on the whole tree, the mounts made below could reach the
    // machine's namespace through shared mount points.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + strerror(errno);

    // Parents come before their children in this list, because mkdir makes only one level at a
    // time.
    for (const char *sub : {"bin", "store", "flash", "run", "leds", "leds/usb", "sys", "ovl",
                            "dsa-net", "dsa-net/vwan", "dsa-net/vwan/dsa"})
        mkdir((dir_ + "/" + sub).c_str(), 0755);
    // sysfs mounted from inside the new network namespace lists that namespace's interfaces. This
    // is why $D/sys/class/net shows br0 and vwan.
    if (mount("sysfs", (dir_ + "/sys").c_str(), "sysfs", 0, nullptr) != 0)
        return std::string("mounting sysfs: ") + strerror(errno);
    mounts_.push_back(dir_ + "/sys");
    // These tmpfs mounts hide the machine's /tmp and /proc/bus, so the files written under them
    // below are seen only in this namespace.
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
        mount("tmpfs", "/proc/bus", "tmpfs", 0, "mode=0755") != 0)
        return std::string("mounting tmpfs: ") + strerror(errno);
    mounts_.push_back("/tmp");
    mounts_.push_back("/proc/bus");

    // The router's programs at fixed paths, on overlays whose upper folders
    // are in $D.
    char bin[PATH_MAX];
    // /bin may be a symlink to another folder. The overlay is mounted on the folder it resolves
    // to, which is the path the lookups end in.
    if (realpath("/bin", bin) == nullptr)
        return std::string("realpath /bin: ") + strerror(errno);
    int n = 0;
    for (const std::string &folder : {std::string(bin), std::string("/usr/sbin")}) {
        // n numbers the overlays 0 and 1, so each one gets its own upper and work folders under
        // $D/ovl.
        std::string base = dir_ + "/ovl/" + std::to_string(n++);
        mkdir(base.c_str(), 0755);
        mkdir((base + "/up").c_str(), 0755);
        mkdir((base + "/work").c_str(), 0755);
        std::string options =
            "lowerdir=" + folder + ",upperdir=" + base + "/up,workdir=" + base + "/work";
        // The overlay is mounted over its own lower folder: the folder's files stay visible, and
        // new files go to the upper folder in $D.
        if (mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0)
            return "overlay on " + folder + ": " + strerror(errno);
        mounts_.push_back(folder);
    }
    write_script("/bin/v-exo_nmbd.sh", noting(dir_));
    write_script("/usr/sbin/dnsmasq", noting(dir_));

    for (const char *program : {"vx_gpio", "reboot", "mdnspr", "killall", "grep", "awk", "cat",
                                "sleep", "ipv6cmd", "ifconfig", "route", "rc"})
        write_script(dir_ + "/bin/" + program, noting(dir_));
    write_script(dir_ + "/bin/ps", "printf '  PID USER       VSZ STAT COMMAND\\n"
                                   "    1 root      1500 S    init\\n'\n");
    // The other layouts of ps, for a row to put in its place.
    write_script(dir_ + "/ps-desktop",
                 "printf '  PID USER     TIME  COMMAND\\n    1 root      0:01 init\\n'\n");
    write_script(dir_ + "/ps-procps",
                 "printf '    PID TTY          TIME CMD\\n      1 ?        00:00:01 init\\n'\n");
    // The link puts the real checker, at its build-time path, into the board's PATH folder.
    if (symlink(KEEPERD_CHECK_BINARY, (dir_ + "/bin/keeperd-check").c_str()) != 0)
        return std::string("symlink: ") + strerror(errno);

    write_file(dir_ + "/console", "");
    write_file(dir_ + "/leds/usb/brightness", "0");
    write_file(dir_ + "/leds/usb/trigger", "none");
    write_file(dir_ + "/leds/usb/max_brightness", "255");
    write_file(dir_ + "/dsa-net/vwan/carrier", "1\n");
    write_file(dir_ + "/dsa-net/vwan/dsa/tagging", "dsa\n");
    // The committed copy gets the same five variables as the working copy. This is what makes the
    // full board's line count 5 variables.
    write_store();
    write_file(dir_ + "/flash/nvram", store_content(variables()));

    mkdir("/proc/bus/usb", 0755);
    write_file("/proc/bus/usb/devices",
               "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
               "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n");
    mkdir("/tmp/ppp", 0755);
    write_file("/tmp/resolv.conf", "nameserver 192.0.2.53\n");

    // The commands are joined with &&, so the first one that fails stops the rest, and its output
    // becomes the board's failure.
    std::string failed = sh("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && "
                            "ip link set br0 up && ip link add vwan type veth peer name vpeer && "
                            "ip link set vwan up && ip link set vpeer up");
    if (!failed.empty())
        return failed;
    // The veth's carrier comes up a moment after both ends are up.
    if (!support::eventually(
            [&] { return support::read_file(dir_ + "/sys/class/net/vwan/carrier") == "1\n"; }))
        return "vwan's carrier never came up";
    // An empty string tells the constructor that the board was made.
    return "";
}

std::string Board::expand(const std::string &text) const {
    std::string out = text;
    // Each "$D" is replaced by the folder, and the search resumes inside the inserted text. For
    // example, "$D/console" becomes "<dir_>/console".
    for (size_t at = out.find("$D"); at != std::string::npos; at = out.find("$D", at + 1))
        out.replace(at, 2, dir_);
    return out;
}

std::string Board::sh(const std::string &command) const {
    // "2>&1" folds the command's error output into its standard output. On failure, the command is
    // reported unexpanded, followed by what it printed.
    support::RunResult result =
        support::run({"sh", "-c", expand(command) + " 2>&1"}, support::Child::Program::kSystem, 30);
    return result.status == 0 ? "" : command + ": " + result.out + result.err;
}

std::map<std::string, std::string> Board::variables() {
    // These five variables are the ones the full board's line for NVRAM_COMMIT_FILE counts.
    return {{"vlan2ports", "4 3 2 1 0 5*"},
            {"wan_proto", "dhcp"},
            {"wan0_proto", "dhcp"},
            {"wan0_ifname", "vwan"},
            {"DeviceURL", "router"}};
}

void Board::write_store(const std::vector<std::string> &changes) const {
    std::map<std::string, std::string> store = variables();
    for (const std::string &change : changes) {
        // Only a change without "=" removes a variable. For example, "vlan2ports" erases it, while
        // "DeviceURL=" keeps DeviceURL with an empty value.
        size_t equals = change.find('=');
        if (equals == std::string::npos)
            store.erase(change);
        else
            store[change.substr(0, equals)] = change.substr(equals + 1);
    }
    write_file(dir_ + "/store/nvram", store_content(store));
}

support::RunResult Board::check(const std::vector<std::string> &changes,
                                const std::vector<std::string> &wrapper) const {
    std::map<std::string, std::string> settings;
    // kSettings goes in first, so a change to the same name overwrites it. The name ends at the
    // first "=", so "KEEPERD_PORTS=3=vwan" sets KEEPERD_PORTS to "3=vwan".
    for (const std::vector<std::string> *list : {&kSettings, &changes}) {
        for (const std::string &setting : *list) {
            size_t equals = setting.find('=');
            settings[setting.substr(0, equals)] = expand(setting.substr(equals + 1));
        }
    }
    // The run takes our environment: the settings go into it for the run,
    // and the test's own come back after it.
    std::map<std::string, std::pair<bool, std::string>> saved;
    for (const auto &setting : settings) {
        // Whether each name was set, and its value, are saved before it is changed. A name that
        // was unset gets unset again afterwards, instead of being set to an empty value.
        const char *value = getenv(setting.first.c_str());
        saved[setting.first] = {value != nullptr, value ? value : ""};
        // An empty value after expansion unsets the name. This is how "KEEPERD_SHELL=" in
        // kSettings removes a shell setting the test process may carry.
        if (setting.second.empty())
            unsetenv(setting.first.c_str());
        else
            setenv(setting.first.c_str(), setting.second.c_str(), 1);
    }
    // The wrapper's words come first. For example, {"strace", "-f"} runs "strace -f <keeperd>
    // --check".
    std::vector<std::string> argv = wrapper;
    argv.push_back(KEEPERD_BINARY);
    argv.push_back("--check");
    support::RunResult result = support::run(argv, support::Child::Program::kSystem, 60);
    // The test process's environment is restored only after the run. The next check therefore
    // starts from the same environment, whatever this one changed.
    for (const auto &value : saved) {
        if (value.second.first)
            setenv(value.first.c_str(), value.second.second.c_str(), 1);
        else
            unsetenv(value.first.c_str());
    }
    return result;
}

std::vector<Line> lines_of(const std::string &out, std::string *summary) {
    std::vector<Line> lines;
    std::stringstream in(out);
    for (std::string text; std::getline(in, text);) {
        // A rfind anchored at 0 is a prefix test. The summary line is handed to summary, not added
        // as an item line.
        if (text.rfind("keeperd --check: ", 0) == 0) {
            if (summary)
                *summary = text;
            continue;
        }
        // The search starts at column 5, past the level and its padding, so the ": " found is the
        // one that ends the item.
        size_t colon = text.find(": ", 5);
        Line line;
        // "ok   shell: /bin/sh" gives level "ok". Padded to "ok  " plus a blank, this matches the
        // first 5 characters. A 5-letter level such as "error" is cut to "erro " and marked
        // misaligned.
        line.level = text.substr(0, text.find(' '));
        // The level takes 4 characters and a blank, so that the items line up.
        if (text.compare(0, 5, (line.level + "    ").substr(0, 4) + " ") != 0)
            line.level = "misaligned " + line.level;
        // A line of 5 characters or fewer, or one with no ": " after column 5, keeps an empty item
        // and its whole text.
        if (text.size() > 5 && colon != std::string::npos) {
            line.item = text.substr(5, colon - 5);
            line.text = text.substr(colon + 2);
        } else {
            line.text = text;
        }
        lines.push_back(line);
    }
    return lines;
}

std::string summary_of(const std::vector<Line> &lines) {
    int ok = 0, warn = 0, fail = 0;
    for (const Line &line : lines) {
        // Each comparison adds 0 or 1. Levels marked "misaligned" and any other levels count
        // nowhere, so the summary then differs from keeperd's own.
        ok += line.level == "ok";
        warn += line.level == "warn";
        fail += line.level == "fail";
    }
    return "keeperd --check: " + std::to_string(ok) + " ok, " + std::to_string(warn) + " warn, " +
           std::to_string(fail) + " fail";
}

} // namespace board
