// SPDX-License-Identifier: MIT
// The daemon's two system log messages, received by a real syslog daemon
// (BusyBox syslogd) in a private mount namespace whose /dev/log is its own.
// The WAN port is a plain carrier file that the test flips.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"
#include "process.h"

namespace {

using namespace support;

// Runs in the new mount namespace: a /dev of our own with the few devices a
// shell needs, syslogd on its /dev/log, then the daemon.
const char kNamespaceScript[] = R"(set -e
box=$1; shift
mkdir -p "$box/dev"
mount -t tmpfs tmpfs "$box/dev"
for node in null zero urandom; do
    touch "$box/dev/$node"
    mount --bind "/dev/$node" "$box/dev/$node"
done
mount --bind "$box/dev" /dev
busybox syslogd -n -O "$box/messages" &
echo $! > "$box/syslogd.pid"
tries=0
while [ ! -S /dev/log ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
exec "$@"
)";

class SyslogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private mount namespace and its /dev";
        if (system("command -v unshare >/dev/null && command -v busybox >/dev/null") != 0)
            GTEST_SKIP() << "needs unshare (util-linux) and busybox";
        mkdir((dir / "net").c_str(), 0755);
        mkdir((dir / "net/wan").c_str(), 0755);
        set_carrier("1");
        for (const char *setting : {"vlan2ports=4", "wan_proto=pppoe"}) {
            std::vector<std::string> argv = {NVRAM_BINARY, "set", setting};
            ASSERT_EQ(Child::start(argv, env(), dir / "nvram-output").wait(), 0)
                << read_file(dir / "nvram-output");
        }
    }

    void TearDown() override {
        std::string pid = read_file(dir / "syslogd.pid");
        if (!pid.empty())
            ::kill(std::stoi(pid), SIGKILL);
    }

    std::vector<std::string> env() const {
        return {"NVRAM_FILE=" + (dir / "nvram"), "NVRAM_COMMIT_FILE=" + (dir / "nvram.commit"),
                "KEEPERD_PORTS=4=wan",           "KEEPERD_SYSFS_NET=" + (dir / "net"),
                "KEEPERD_LED_DIR=" + dir.path(), "KEEPERD_CONSOLE=" + (dir / "console")};
    }

    void set_carrier(const char *state) {
        std::string path = dir / "net/wan/carrier";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(state, f);
        fclose(f);
    }

    std::string messages() const { return read_file(dir / "messages"); }

    TempDir dir;
};

TEST_F(SyslogTest, LinkChangesReachTheSystemLog) {
    std::vector<std::string> argv = {"unshare",        "--mount", "--propagation",
                                     "private",        "sh",      "-c",
                                     kNamespaceScript, "sh",      dir.path()};
    for (const std::string &part : emulator_prefix())
        argv.push_back(part);
    argv.push_back(KEEPERD_BINARY);
    argv.push_back("1");
    Child daemon = Child::start(argv, env(), dir / "output", Child::Program::kSystem);

    // The first reading is taken silently, before the first sleep.
    ASSERT_TRUE(eventually([&] { return in_sleep(daemon.pid()); })) << read_file(dir / "output");
    set_carrier("0");
    ASSERT_TRUE(eventually([&] { return messages().find("WAN Link DOWN") != std::string::npos; }))
        << "daemon output:\n"
        << read_file(dir / "output") << "\nlog:\n"
        << messages();
    set_carrier("1");
    ASSERT_TRUE(eventually([&] { return messages().find("WAN Link UP") != std::string::npos; }))
        << messages();

    // Informational priority, the default facility (user) and identity (the
    // program's name), and nothing else from us.
    std::string log = messages();
    EXPECT_NE(log.find("user.info keeperd: WAN Link DOWN"), std::string::npos) << log;
    EXPECT_NE(log.find("user.info keeperd: WAN Link UP"), std::string::npos) << log;
    EXPECT_EQ(count_lines(read_file(dir / "output"), "wan port link DOWN"), 1);
    EXPECT_EQ(count_lines(read_file(dir / "output"), "wan port link UP"), 1);
}

} // namespace
