// SPDX-License-Identifier: MIT
// keeperd-sim as a process: its command line, its exit statuses, its
// messages, and the worked day of its manual page, run as the page shows
// it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "files.h"
#include "process.h"
#include "version.h"

namespace {

using namespace support;

// The command line that starts keeperd-sim from a shell, through the
// emulator in a cross build.
std::string sim_command() {
    std::string command;
    std::vector<std::string> argv = emulator_prefix();
    argv.push_back(KEEPERD_SIM_BINARY);
    for (const std::string &word : argv)
        command += (command.empty() ? "'" : " '") + word + "'";
    return command;
}

RunResult sim(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {KEEPERD_SIM_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

const char kDay[] = "0 set vlan2ports=4\n0 set DeviceURL=r\n0 interface br0 address 10.1.1.1\n"
                    "0 wan up\n0:10 wan down\n0:13 end\n";

TEST(SimProcess, HelpVersionAndRun) {
    RunResult r = sim({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("keeperd-sim ") + ROUTERFW_VERSION + "\n");
    r = sim({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: keeperd-sim [-i INTERVAL] [--status] EVENTS\n", 0), 0u) << r.out;

    TempDir dir;
    write_file(dir / "day.events", kDay);
    r = sim({"-i", "4", "--status", dir / "day.events"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("0:00:12 #4 console wan port link DOWN\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0:00:12 #4 status wan_link=down\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0:00:00 #1 status interval=4\n"), std::string::npos) << r.out;

    // Standard input, and the same trace.
    RunResult piped =
        run({"sh", "-c", sim_command() + " -i 4 --status - <'" + (dir / "day.events") + "'"},
            Child::Program::kSystem);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, r.out);
}

TEST(SimProcess, UsageErrorsAndBadEventsExitWithTwo) {
    TempDir dir;
    write_file(dir / "good", kDay);
    write_file(dir / "bad", "# a day\n0 set vlan2ports=4\n0:1O wan down\n");
    write_file(dir / "no-port", "0 wan up\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string err; // its first line
    };
    const Case cases[] = {
        {{}, "keeperd-sim: no events file"},
        {{dir / "good", dir / "good"}, "keeperd-sim: one events file only"},
        {{"-i", "0", dir / "good"},
         "keeperd-sim: the interval is a whole number of seconds, 1 or more (0 runs cycles "
         "back to back, in no virtual time)"},
        {{"-i", "3s", dir / "good"},
         "keeperd-sim: the interval is a whole number of seconds, 1 or more (0 runs cycles "
         "back to back, in no virtual time)"},
        {{dir / "good", "-i"}, "keeperd-sim: -i needs an interval"},
        {{"--quiet", dir / "good"}, "keeperd-sim: unknown option --quiet"},
        {{dir / "bad"},
         "keeperd-sim: " + (dir / "bad") +
             ":3: expected a time (SECONDS, M:SS or H:MM:SS, or + and one of "
             "them), got '0:1O'"},
        {{dir / "no-port"},
         "keeperd-sim: " + (dir / "no-port") +
             ":1: wan: vlan2ports names no WAN port at 0:00:00; expected a set "
             "vlan2ports=PORTS before it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = sim(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << r.err;
        // A usage error shows the usage; an error in the file names its line.
        bool in_file = c.err.find(dir.path()) != std::string::npos;
        EXPECT_EQ(r.err.find("usage: keeperd-sim") != std::string::npos, !in_file) << r.err;
    }
}

TEST(SimProcess, UnreadableFileAndFullOutputExitWithOne) {
    RunResult r = sim({"/nonexistent/day.events"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keeperd-sim: /nonexistent/day.events: No such file or directory\n");
    TempDir dir;
    write_file(dir / "day.events", kDay);
    r = run({"sh", "-c", sim_command() + " '" + (dir / "day.events") + "' >/dev/full"},
            Child::Program::kSystem);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keeperd-sim: standard output: No space left on device\n");
}

// The manual page's worked day: its events file and its command, as the
// page shows them, give the trace the page shows.
TEST(SimProcess, TheManualsWorkedDay) {
    std::ifstream page(MANUAL_PAGE);
    ASSERT_TRUE(page) << MANUAL_PAGE;
    std::stringstream text;
    text << page.rdbuf();
    // The examples are .EX blocks; roff's escapes for the backslash and
    // the minus stand for themselves.
    std::vector<std::string> blocks;
    std::string line, block;
    bool in = false;
    while (std::getline(text, line)) {
        if (line == ".EX") {
            in = true;
            block.clear();
        } else if (line == ".EE") {
            in = false;
            blocks.push_back(block);
        } else if (in) {
            for (size_t at; (at = line.find("\\-")) != std::string::npos;)
                line.replace(at, 2, "-");
            for (size_t at; (at = line.find("\\(aq")) != std::string::npos;)
                line.replace(at, 4, "'");
            for (size_t at; (at = line.find("\\e")) != std::string::npos;)
                line.replace(at, 2, "\\");
            block += line + "\n";
        }
    }
    // The day: a shell command that writes day.events, then the run and
    // what it prints.
    auto day = std::find_if(blocks.begin(), blocks.end(), [](const std::string &b) {
        return b.rfind("cat >day.events <<'EOF'\n", 0) == 0;
    });
    ASSERT_NE(day, blocks.end()) << "no worked day in " << MANUAL_PAGE;
    auto run_block = day + 1;
    ASSERT_NE(run_block, blocks.end());
    size_t command_end = run_block->find('\n');
    std::string command = run_block->substr(0, command_end);
    ASSERT_EQ(command.rfind("$ keeperd-sim ", 0), 0u) << command;
    std::string shown = run_block->substr(command_end + 1);

    TempDir dir;
    write_script(dir / "keeperd-sim", "exec " + sim_command() + " \"$@\"\n");
    RunResult r = run({"sh", "-c",
                       "cd '" + dir.path() + "' && PATH='" + dir.path() + ":'\"$PATH\" && " + *day +
                           command.substr(2)},
                      Child::Program::kSystem);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown);
}

} // namespace
