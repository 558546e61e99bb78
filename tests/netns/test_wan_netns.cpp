// SPDX-License-Identifier: MIT
// The WAN link watcher and the DNS forwarder refresher against real
// interfaces: a veth pair in a private network namespace, whose peer going
// down and up is the WAN cable being pulled and plugged in.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "checks.h"
#include "platform/nvram.h"
#include "wan_port.h"

namespace {

// Lives on the private /var/run, so nothing outlives the test process.
const std::string kDir = "/var/run/keeperd-netns";

// Once per process: a network namespace of our own, a sysfs that shows its
// interfaces, a private /var/run for the DHCP client's pid file and our
// files, and the host platform's settings pointing into them. Gives what
// failed, or "".
std::string enter_namespaces() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + strerror(errno);
    if (mount("tmpfs", "/var/run", "tmpfs", 0, nullptr) != 0)
        return std::string("mounting /var/run: ") + strerror(errno);
    for (const char *sub : {"", "/sys", "/bin"})
        mkdir((kDir + sub).c_str(), 0700);
    if (mount("sysfs", (kDir + "/sys").c_str(), "sysfs", 0, nullptr) != 0)
        return std::string("mounting sysfs: ") + strerror(errno);

    // ipv6cmd stands in for the router's program and notes its arguments.
    std::ofstream(kDir + "/bin/ipv6cmd")
        << "#!/bin/sh\necho \"$*\" >> " << kDir << "/ipv6cmd.log\n";
    chmod((kDir + "/bin/ipv6cmd").c_str(), 0755);
    setenv("PATH", (kDir + "/bin:" + getenv("PATH")).c_str(), 1);
    setenv("KEEPERD_SYSFS_NET", (kDir + "/sys/class/net").c_str(), 1);
    setenv("KEEPERD_PORTS", "4=vwan", 1);
    setenv("NVRAM_FILE", (kDir + "/nvram").c_str(), 1);
    setenv("NVRAM_COMMIT_FILE", (kDir + "/nvram.commit").c_str(), 1);
    return "";
}

void run(const std::string &command) {
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

class WanNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to create a network namespace and veth interfaces";
        static const std::string failure = enter_namespaces();
        ASSERT_EQ(failure, "");
        unlink((kDir + "/nvram").c_str());
        unlink((kDir + "/nvram.commit").c_str());
        unlink((kDir + "/ipv6cmd.log").c_str());
        check_wan_linkstatus_reset();
        restart_dns_daemon_reset();
        ASSERT_NO_FATAL_FAILURE(run("ip link add vwan type veth peer name vpeer"));
        ASSERT_NO_FATAL_FAILURE(run("ip link set vwan up && ip link set vpeer up"));
        nvram_set("vlan2ports", "4 3 2 1 0 5*");
        ASSERT_TRUE(link_becomes(1));
    }

    void TearDown() override {
        if (geteuid() == 0)
            (void)system("ip link del vwan 2>/dev/null; ip link del wanlink15chars0 2>/dev/null");
    }

    // The carrier follows the peer at once, but allow the kernel a moment.
    static bool link_becomes(int state) {
        for (int i = 0; i < 200; ++i) {
            if (wan_port_linkstatus() == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::string read_file(const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// A stand-in DHCP client, named udhcpc as the real one (keeperd signals
// nothing else): reports each SIGUSR1 and SIGUSR2 it gets as one byte on a
// pipe.
class DhcpClient {
  public:
    DhcpClient() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        sigset_t old;
        sigprocmask(SIG_BLOCK, &set, &old);
        pid_ = fork();
        if (pid_ == 0) {
            close(ends[0]);
            prctl(PR_SET_NAME, "udhcpc");
            for (;;) {
                int sig;
                if (sigwait(&set, &sig) == 0) {
                    char byte = static_cast<char>(sig);
                    if (write(ends[1], &byte, 1) != 1)
                        _exit(1);
                }
            }
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(ends[1]);
        read_end_ = ends[0];
    }
    ~DhcpClient() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (read_end_ >= 0)
            close(read_end_);
    }
    pid_t pid() const { return pid_; }

    // The next signal received within a second, or 0.
    int next_signal() const {
        struct pollfd p = {read_end_, POLLIN, 0};
        char byte;
        if (poll(&p, 1, 1000) != 1 || read(read_end_, &byte, 1) != 1)
            return 0;
        return byte;
    }
    bool quiet() const {
        struct pollfd p = {read_end_, POLLIN, 0};
        return poll(&p, 1, 100) == 0;
    }

  private:
    pid_t pid_ = -1;
    int read_end_ = -1;
};

TEST_F(WanNetns, DhcpClientFollowsThePeersLink) {
    DhcpClient client;
    ASSERT_GT(client.pid(), 0);
    std::ofstream("/var/run/udhcpc0.pid") << client.pid() << "\n";
    nvram_set("wan_proto", "dhcp");

    check_wan_linkstatus(); // the link found at start-up is taken silently
    EXPECT_TRUE(client.quiet());

    run("ip link set vpeer down");
    ASSERT_TRUE(link_becomes(0));
    testing::internal::CaptureStdout();
    check_wan_linkstatus();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "wan port link DOWN\n");
    EXPECT_EQ(client.next_signal(), SIGUSR2);
    EXPECT_EQ(read_file(kDir + "/ipv6cmd.log"), "-d -c 0\n");

    // Our own end taken down: its carrier can't be read, which is no change.
    run("ip link set vwan down");
    ASSERT_TRUE(link_becomes(-1));
    check_wan_linkstatus();
    run("ip link set vwan up");
    ASSERT_TRUE(link_becomes(0));
    check_wan_linkstatus();
    EXPECT_TRUE(client.quiet());

    run("ip link set vpeer up");
    ASSERT_TRUE(link_becomes(1));
    testing::internal::CaptureStdout();
    check_wan_linkstatus();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "wan port link UP\n");
    EXPECT_EQ(client.next_signal(), SIGUSR1);
    EXPECT_EQ(read_file(kDir + "/ipv6cmd.log"), "-d -c 0\n-d -c 1800\n");
}

// An interface taken down can't tell its link: said once on standard error,
// naming the interface and its carrier file, and once when it can again.
TEST_F(WanNetns, InterfaceTakenDownIsSaidOnce) {
    testing::internal::CaptureStderr();
    run("ip link set vwan down");
    ASSERT_TRUE(link_becomes(-1));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(wan_port_linkstatus(), -1);
    run("ip link set vwan up");
    ASSERT_TRUE(link_becomes(1));
    EXPECT_EQ(wan_port_linkstatus(), 1);
    std::string said = testing::internal::GetCapturedStderr();
    const std::string me = program_invocation_short_name;
    EXPECT_EQ(said, me + ": port 4: vwan is down (" + kDir +
                        "/sys/class/net/vwan/carrier can't be read): its link is unknown\n" + me +
                        ": port 4: vwan's link can be read again\n");
}

// A veth always reports a speed (10000 Mb/s), so its IPv4 address decides.
TEST_F(WanNetns, DhcpWanIsConnectedWithAnAddress) {
    nvram_set("wan0_proto", "dhcp");
    nvram_set("wan0_ifname", "vwan");
    dns_count = 5;
    restart_dns_daemon();
    EXPECT_EQ(dns_count, 0) << "no address";

    run("ip addr add 192.0.2.2/24 dev vwan");
    for (int i = 0; i < 3; ++i)
        restart_dns_daemon();
    EXPECT_EQ(dns_count, 3);

    nvram_set("wan0_ifname", "nosuch0");
    restart_dns_daemon();
    EXPECT_EQ(dns_count, 3) << "an interface that isn't there decides nothing";

    nvram_set("wan0_ifname", "vwan");
    run("ip link set vpeer down");
    ASSERT_TRUE(link_becomes(0));
    restart_dns_daemon();
    EXPECT_EQ(dns_count, 0) << "link down";
}

// The kernel would cut a 16-character name to the 15 characters of another
// interface and answer for that one.
TEST_F(WanNetns, OverlongInterfaceNameIsNotCutToAnother) {
    run("ip link add wanlink15chars0 type veth peer name wanlinkpeer");
    run("ip addr add 198.51.100.2/24 dev wanlink15chars0");
    nvram_set("wan0_proto", "dhcp");
    nvram_set("wan0_ifname", "wanlink15chars0");
    restart_dns_daemon();
    EXPECT_EQ(dns_count, 1);
    nvram_set("wan0_ifname", "wanlink15chars0x");
    restart_dns_daemon();
    EXPECT_EQ(dns_count, 1);
}

} // namespace
