// SPDX-License-Identifier: MIT
// A router's board for keeperd --check, made by the test process as root in
// a mount and a network namespace of its own: real interfaces (a bridge br0
// with an address, a veth pair whose end vwan is the WAN port), sysfs
// mounted for them, a tmpfs on /tmp and on /proc/bus (with a USB device
// list), stand-ins for /bin/v-exo_nmbd.sh and /usr/sbin/dnsmasq on overlays
// of their folders, and a folder $D (the board's) with the store, the
// LED's files, the console and a PATH folder of stand-ins. Nothing of it
// reaches the machine: the mounts and interfaces go with the namespaces,
// and $D is removed at the end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace board {

class Board {
  public:
    // The board of this process, made at the first call.
    static Board &get();

    // Why the board could not be made; "" when it was.
    const std::string &failure() const { return failure_; }
    const std::string &dir() const { return dir_; }
    // Whether $D is on a file system that survives a reboot (no tmpfs).
    bool persistent() const { return persistent_; }

    // `text` with each $D replaced by the board's folder.
    std::string expand(const std::string &text) const;

    // Runs a shell command line, $D expanded; "" when it exits 0, else what
    // it printed.
    std::string sh(const std::string &command) const;

    // The variables of the full board's store.
    static std::map<std::string, std::string> variables();

    // Writes the working copy of the store: the full board's variables,
    // with `changes` ("NAME=VALUE", or "NAME" to leave NAME out) on top.
    void write_store(const std::vector<std::string> &changes = {}) const;

    // Runs keeperd --check on the board, its settings changed by `changes`
    // ("NAME=VALUE", or "NAME=" to unset; $D expanded), the command line
    // started by `wrapper` (strace, for one).
    support::RunResult check(const std::vector<std::string> &changes = {},
                             const std::vector<std::string> &wrapper = {}) const;

  private:
    Board();
    ~Board();
    std::string make();

    std::string failure_;
    std::string dir_;
    bool persistent_ = false;
    std::vector<std::string> mounts_; // under $D, to unmount before $D goes
};

// One line of keeperd --check: "LEVEL ITEM: TEXT".
struct Line {
    std::string level;
    std::string item;
    std::string text;
};

// The item lines of an output, in order, and its last line.
std::vector<Line> lines_of(const std::string &out, std::string *summary = nullptr);

// The summary that the lines call for: "keeperd --check: N ok, N warn, N fail".
std::string summary_of(const std::vector<Line> &lines);

} // namespace board
