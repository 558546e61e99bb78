// SPDX-License-Identifier: MIT
// Extras of the host platform that the router's libraries don't have: what
// the nvram tool and the tests need beyond the daemon's calls.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// How many strings nvram_get keeps handed out: a string it gives stays valid
// and unchanged for at least the next NVRAM_GET_RING - 1 calls of nvram_get.
enum { NVRAM_GET_RING = 64 };

// The largest store file accepted, in bytes; a longer one is broken and a
// set that would make it longer fails.
enum { NVRAM_SIZE_LIMIT = 1 << 20 };

// How long a set or commit waits for the lock before it fails with
// EWOULDBLOCK, in milliseconds.
enum { NVRAM_LOCK_WAIT_MS = 5000 };

// The longest content file2str gives, in bytes; past it, it fails with EFBIG.
enum { FILE2STR_LIMIT = 1 << 20 };

// The store's working and committed copies, as the settings name them now
// (NVRAM_FILE and NVRAM_COMMIT_FILE, or their defaults).
const char *nvram_working_file(void);
const char *nvram_commit_file(void);

// A newly malloc'ed copy of the whole store as "name=value\0" records, with
// its length in bytes. Null with errno when the store can't be read, EBADMSG
// when its file is broken.
char *nvram_dump(size_t *length);

// The number of records in the content of a store file, or -1 when it is
// broken: longer than NVRAM_SIZE_LIMIT, not ending with NUL, or holding a
// record without a name or without '='.
long nvram_records(const char *data, size_t length);

// The bytes nvram_get currently holds for the strings it handed out.
size_t nvram_held_bytes(void);

// Fault injection for tests, compiled into test builds only (the library
// keeperd_platform_faults). The store counts the steps it takes on its
// files, by kind; NVRAM_STEP_READ also counts the allocations of a read.
enum nvram_step {
    NVRAM_STEP_ANY, // every step, whatever its kind
    NVRAM_STEP_OPEN,
    NVRAM_STEP_READ,
    NVRAM_STEP_WRITE,
    NVRAM_STEP_FSYNC,
    NVRAM_STEP_RENAME,
    NVRAM_STEP_OTHER, // lock, mkdir
    NVRAM_STEP_KINDS
};

// Sets every count back to 0 and plans that the `nth` step (from 1) of
// `kind` fails with `error`, or, with `error` 0, that the process kills
// itself with SIGKILL just before it. `nth` 0 plans nothing.
void nvram_fault(enum nvram_step kind, unsigned nth, int error);

// The steps of `kind` taken since the last nvram_fault.
unsigned nvram_steps(enum nvram_step kind);

#ifdef __cplusplus
}
#endif
