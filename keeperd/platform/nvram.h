// SPDX-License-Identifier: MIT
// The configuration store (libnvram on the router).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Current value of a variable, or null when it is absent. The string belongs
// to the store and stays valid and unchanged while the calling check runs,
// across further gets, sets and commands: the host store keeps it for at
// least the next 63 gets, while no check makes more than about ten.
char *nvram_get(const char *name);

// Sets a variable in the working copy; a null value clears it. Other
// processes see the change at once. 0 on success, -1 (with errno) when the
// name is empty or holds '=', or the store can't be written.
int nvram_set(const char *name, const char *value);

// Writes the working copy to non-volatile storage; a crash or power cut
// leaves either the old or the new copy. 0 on success, -1 with errno.
int nvram_commit(void);

#ifdef __cplusplus
}
#endif
