// The configuration store (libnvram on the router).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Current value of a variable, or null when it is absent. The string belongs
// to the store and stays valid and unchanged while the calling check runs,
// across further gets, sets and commands.
char *nvram_get(const char *name);

// Sets a variable in the working copy; a null value clears it. 0 on success.
int nvram_set(const char *name, const char *value);

// Writes the working copy to non-volatile storage. 0 on success.
int nvram_commit(void);

#ifdef __cplusplus
}
#endif
