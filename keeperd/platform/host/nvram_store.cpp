// SPDX-License-Identifier: MIT
// The configuration store: a working copy in a volatile file that every
// process on the machine shares, and a persistent copy written by a commit.
// Both files hold "name=value\0" records. Writers hold an flock on a lock
// file beside the working copy and replace a file only by renaming a
// complete new one over it, so readers need no lock and never see half a
// store.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/util.h"
#include "platform/nvram.h"
#include "unique.h"

namespace {

// Where the store lives, in every process on the machine.
const char *working_path() {
    return host::setting("NVRAM_FILE", "/var/run/nvram");
}
const char *commit_path() {
    return host::setting("NVRAM_COMMIT_FILE", "/var/lib/nvram/nvram");
}

struct Store {
    MallocString data;
    size_t length = 0;
};

bool valid_name(const char *name) {
    return name && *name && strchr(name, '=') == nullptr;
}

// Every record is a name, '=', a value and a NUL.
bool well_formed(const char *data, size_t length) {
    if (length > 0 && data[length - 1] != '\0')
        return false;
    for (size_t at = 0; at < length; at += strlen(data + at) + 1) {
        const char *equals = strchr(data + at, '=');
        if (equals == nullptr || equals == data + at)
            return false;
    }
    return true;
}

bool is_record_of(const char *record, const char *name, size_t name_length) {
    return strncmp(record, name, name_length) == 0 && record[name_length] == '=';
}

// "path" followed by a suffix, for the files that go beside a store file.
bool beside(char *out, size_t size, const char *path, const char *suffix) {
    int n = snprintf(out, size, "%s%s", path, suffix);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Loads one store file. A file that exists but can't be read, or is too
// long or broken, reads as an empty store; `missing` tells whether the file
// was there at all.
Store load_file(const char *path, bool *missing) {
    Store store;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    *missing = !fd && errno == ENOENT;
    if (!fd)
        return store;
    store.data.reset(host::read_all(fd.get(), NVRAM_SIZE_LIMIT, &store.length));
    if (!store.data || !well_formed(store.data.get(), store.length)) {
        store.data.reset();
        store.length = 0;
    }
    return store;
}

// The working copy; while there is none (as after a boot), the store is
// what was last committed.
Store load() {
    bool missing;
    Store store = load_file(working_path(), &missing);
    if (missing)
        store = load_file(commit_path(), &missing);
    return store;
}

// The value of `name` in a loaded store, or null.
const char *find(const Store &store, const char *name) {
    size_t name_length = strlen(name);
    const char *data = store.data.get();
    for (size_t at = 0; at < store.length; at += strlen(data + at) + 1) {
        if (is_record_of(data + at, name, name_length))
            return data + at + name_length + 1;
    }
    return nullptr;
}

// Serialises the writers of all processes. The lock lives in a file of its
// own because the store files are replaced, not rewritten.
UniqueFd lock_store() {
    char path[512];
    if (!beside(path, sizeof path, working_path(), ".lock"))
        return UniqueFd();
    UniqueFd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    while (fd && flock(fd.get(), LOCK_EX) < 0) {
        if (errno != EINTR)
            return UniqueFd();
    }
    return fd;
}

// Replaces `path` by a file holding `data`: a crash leaves either the old
// file or the new one. A durable replacement also survives a power cut once
// it returns.
bool replace_file(const char *path, const char *data, size_t length, bool durable) {
    char temporary[512];
    if (!beside(temporary, sizeof temporary, path, ".tmp"))
        return false;
    UniqueFd fd(open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bool ok = fd && host::write_all(fd.get(), data, length) && (!durable || fsync(fd.get()) == 0);
    ok = fd.reset() == 0 && ok && rename(temporary, path) == 0;
    if (!ok) {
        int saved = errno;
        unlink(temporary);
        errno = saved;
        return false;
    }
    if (durable) {
        // The rename itself is durable only once the directory is synced.
        const char *slash = strrchr(path, '/');
        char directory[512] = ".";
        if (slash) {
            size_t length = slash == path ? 1 : slash - path;
            if (length >= sizeof directory)
                return false;
            memcpy(directory, path, length);
            directory[length] = '\0';
        }
        UniqueFd dir(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return dir && fsync(dir.get()) == 0;
    }
    return true;
}

// The strings handed out by nvram_get, most recently handed out first. Each
// is "name\0value\0"; the caller gets the value.
char *ring[NVRAM_GET_RING];

char *hand_out(const char *name, const char *value) {
    size_t name_size = strlen(name) + 1;
    size_t value_size = strlen(value) + 1;
    int slot = NVRAM_GET_RING - 1;
    char *entry = nullptr;
    for (int i = 0; i < NVRAM_GET_RING && !entry; ++i) {
        if (ring[i] && strcmp(ring[i], name) == 0 && strcmp(ring[i] + name_size, value) == 0) {
            slot = i;
            entry = ring[i];
        }
    }
    if (entry == nullptr) {
        entry = static_cast<char *>(malloc(name_size + value_size));
        if (entry == nullptr)
            return nullptr;
        memcpy(entry, name, name_size);
        memcpy(entry + name_size, value, value_size);
        free(ring[slot]);
    }
    // Moving the entry to the front renews its lease: a string handed out
    // again must live as long as one handed out for the first time.
    memmove(ring + 1, ring, slot * sizeof ring[0]);
    ring[0] = entry;
    return entry + name_size;
}

} // namespace

char *nvram_get(const char *name) {
    if (!valid_name(name))
        return nullptr;
    Store store = load();
    const char *value = find(store, name);
    return value ? hand_out(name, value) : nullptr;
}

int nvram_set(const char *name, const char *value) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd lock = lock_store();
    if (!lock)
        return -1;
    Store store = load();
    size_t name_length = strlen(name);
    size_t added = value ? name_length + strlen(value) + 2 : 0;
    MallocString next(static_cast<char *>(malloc(store.length + added + 1)));
    if (!next)
        return -1;
    size_t length = 0;
    const char *data = store.data.get();
    for (size_t at = 0; at < store.length;) {
        size_t record = strlen(data + at) + 1;
        if (!is_record_of(data + at, name, name_length)) {
            memcpy(next.get() + length, data + at, record);
            length += record;
        }
        at += record;
    }
    if (value) {
        memcpy(next.get() + length, name, name_length);
        next.get()[length + name_length] = '=';
        strcpy(next.get() + length + name_length + 1, value);
        length += added;
    }
    if (length > NVRAM_SIZE_LIMIT) {
        errno = ENOSPC;
        return -1;
    }
    return replace_file(working_path(), next.get(), length, false) ? 0 : -1;
}

int nvram_commit(void) {
    UniqueFd lock = lock_store();
    if (!lock)
        return -1;
    Store store = load();
    return replace_file(commit_path(), store.data.get(), store.length, true) ? 0 : -1;
}

char *nvram_dump(size_t *length) {
    Store store = load();
    *length = store.length;
    return store.data ? store.data.release() : static_cast<char *>(calloc(1, 1));
}

size_t nvram_held_bytes(void) {
    size_t bytes = 0;
    for (char *entry : ring) {
        if (entry) {
            size_t name_size = strlen(entry) + 1;
            bytes += name_size + strlen(entry + name_size) + 1;
        }
    }
    return bytes;
}
