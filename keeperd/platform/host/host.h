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

// The largest store file accepted, in bytes; a longer one reads as empty and
// a set that would make it longer fails.
enum { NVRAM_SIZE_LIMIT = 1 << 20 };

// A newly malloc'ed copy of the whole store as "name=value\0" records, with
// its length in bytes; null only when memory runs out.
char *nvram_dump(size_t *length);

// The bytes nvram_get currently holds for the strings it handed out.
size_t nvram_held_bytes(void);

#ifdef __cplusplus
}
#endif
