// SPDX-License-Identifier: MIT
// keeperd-check, which keeperd --check runs: the items of the board check
// and the seam to the platform's part, which is chosen at link time:
// keeperd_check_host.cpp for our host platform, keeperd_check_vendor.cpp
// for the vendor's libraries, which are not ours to check.
#pragma once

#include <sys/stat.h>

#include "trust.h"

namespace board {

enum Level { kOk, kWarn, kFail };

// Where a warning or a failure is explained.
enum See {
    kNowhere,
    kEnvironment, // keeperd(8), ENVIRONMENT
    kFiles,       // keeperd(8), FILES
    kPrograms,    // docs/INTEGRATION.md, "The programs it runs"
    kVariables,   // docs/INTEGRATION.md, "The nvram variables"
    kKernel,      // docs/INTEGRATION.md, "The kernel's files"
    kPersist,     // docs/INTEGRATION.md, "Paths it writes, and what must persist"
};

// Prints the line of one item and counts it.
void line(Level level, const char *item, See see, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Why the last call of the trust module failed: its refusal, or the
// system's error.
const char *why_not();

// What look_at() gives for a path that isn't there.
extern const char kMissing[];

// Looks at `path` under the trust rule. Null when it is there (`st` is then
// its stat); else kMissing when it or a folder on the way isn't there, or
// why_not().
const char *look_at(const char *path, trust::Folder folder, struct stat *st);

// The platform's part.
void check_store();
void check_wan_interface(int port);
void check_usb_led();

} // namespace board
