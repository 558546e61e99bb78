// SPDX-License-Identifier: MIT
// The configuration store: a working copy in a volatile file that every
// process on the machine shares, and a persistent copy written by a commit.
// Both files hold "name=value\0" records. Writers hold an flock on a lock
// file beside the working copy and replace a file only by renaming a
// complete new one over it, so readers need no lock and never see half a
// store.
//
// The store may live in a directory that other users can write (/tmp on a
// workstation). Every file is therefore reached through a descriptor of its
// directory: new files are created exclusively and never through a link,
// a link in place of a store file is followed only when nobody else could
// have planted it, and anything but a regular file is refused before it is
// opened.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <utility>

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

// Links followed from a store path before giving up with ELOOP.
constexpr int kMaxLinks = 8;

// Random characters at the end of a temporary file's name.
constexpr size_t kTemporarySuffix = 6;

// ---------------------------------------------------------------------------
// Every step that touches a store file goes through step(), so that a test
// can make any one of them fail, or kill the process just before it.

struct Fault {
    nvram_step kind = NVRAM_STEP_ANY;
    unsigned nth = 0; // 0: no fault planned
    int error = 0;    // 0: SIGKILL instead of a failure
};
Fault fault;
unsigned step_counts[NVRAM_STEP_KINDS];

bool step(nvram_step kind) {
    unsigned of_kind = ++step_counts[kind];
    unsigned any = ++step_counts[NVRAM_STEP_ANY];
    if (fault.nth == 0 || (fault.kind == NVRAM_STEP_ANY ? any
                           : fault.kind == kind         ? of_kind
                                                        : 0) != fault.nth)
        return true;
    if (fault.error == 0)
        kill(getpid(), SIGKILL);
    errno = fault.error;
    return false;
}

// ---------------------------------------------------------------------------

MallocString concat(const char *a, const char *b, const char *c = "") {
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
    char *s = static_cast<char *>(malloc(la + lb + lc + 1));
    if (s) {
        memcpy(s, a, la);
        memcpy(s + la, b, lb);
        memcpy(s + la + lb, c, lc + 1);
    }
    return MallocString(s);
}

// A store file as its directory (open) and its name in there. `shown` is the
// path for messages.
struct Place {
    UniqueFd dir;
    MallocString name;
    MallocString shown;
    bool exists = false;
    struct stat st; // of the file itself, when it exists
};

// Opens the directory part of `path`, relative to `at`; `shown_dir` is the
// directory's path for messages ("" when `path` is absolute or relative to
// the current directory).
bool locate(int at, const char *shown_dir, const char *path, Place *place) {
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (*name == '\0') {
        errno = EISDIR;
        return false;
    }
    MallocString dir =
        slash ? MallocString(strndup(path, slash == path ? 1 : slash - path)) : concat(".", "");
    if (!dir)
        return false;
    place->dir.reset(openat(at, dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place->dir)
        return false;
    place->name.reset(strdup(name));
    place->shown = *shown_dir && path[0] != '/' ? concat(shown_dir, "/", path) : concat(path, "");
    return place->name && place->shown;
}

// Looks at the file of `place`; a link in its place is followed when its
// owner is us or its directory is writable by nobody else, so that a link
// planted by another user never leads us elsewhere.
bool inspect(Place *place) {
    for (int links = 0;; ++links) {
        place->exists =
            fstatat(place->dir.get(), place->name.get(), &place->st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!place->exists)
            return errno == ENOENT;
        if (!S_ISLNK(place->st.st_mode))
            return true;
        struct stat dir_st;
        if (fstat(place->dir.get(), &dir_st) != 0)
            return false;
        if ((dir_st.st_mode & (S_IWGRP | S_IWOTH)) && place->st.st_uid != geteuid()) {
            errno = EPERM;
            return false;
        }
        if (links == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        char target[PATH_MAX];
        ssize_t n = readlinkat(place->dir.get(), place->name.get(), target, sizeof target - 1);
        if (n < 0)
            return false;
        target[n] = '\0';
        // The link's directory, for a relative target.
        MallocString shown_dir(
            strndup(place->shown.get(), strrchr(place->shown.get(), '/')
                                            ? strrchr(place->shown.get(), '/') - place->shown.get()
                                            : 0));
        Place next;
        if (!shown_dir || !locate(place->dir.get(), shown_dir.get(), target, &next))
            return false;
        *place = std::move(next);
    }
}

// Refuses what can't be a store file: a FIFO would block, a device or a
// directory would be replaced by a regular file.
bool regular_or_missing(const Place &place) {
    if (!place.exists || S_ISREG(place.st.st_mode))
        return true;
    errno = S_ISDIR(place.st.st_mode) ? EISDIR : EINVAL;
    return false;
}

// A store path, located and inspected.
bool place_of(const char *path, Place *place) {
    return locate(AT_FDCWD, "", path, place) && inspect(place) && regular_or_missing(*place);
}

struct Store {
    MallocString data;
    size_t length = 0;
};

enum class Loaded { kStore, kMissing, kBroken, kFailed };

bool valid_name(const char *name) {
    return name && *name && strchr(name, '=') == nullptr;
}

bool is_record_of(const char *record, const char *name, size_t name_length) {
    return strncmp(record, name, name_length) == 0 && record[name_length] == '=';
}

// Reads the whole file into `store`; ENOMEM or the read's own errno on
// failure, EFBIG past the limit.
bool read_store(int fd, size_t size_hint, Store *store) {
    constexpr size_t kLimit = NVRAM_SIZE_LIMIT;
    size_t capacity = (size_hint < 256 ? 256 : size_hint < kLimit ? size_hint : kLimit) + 2;
    if (!step(NVRAM_STEP_READ))
        return false;
    store->data.reset(static_cast<char *>(malloc(capacity)));
    if (!store->data)
        return false;
    size_t used = 0;
    for (;;) {
        if (used + 1 == capacity) {
            if (used > NVRAM_SIZE_LIMIT) {
                errno = EFBIG;
                return false;
            }
            size_t next = capacity < NVRAM_SIZE_LIMIT / 2 ? capacity * 2 : NVRAM_SIZE_LIMIT + 2;
            if (!step(NVRAM_STEP_READ))
                return false;
            char *grown = static_cast<char *>(realloc(store->data.get(), next));
            if (grown == nullptr)
                return false;
            store->data.release();
            store->data.reset(grown);
            capacity = next;
        }
        if (!step(NVRAM_STEP_READ))
            return false;
        ssize_t n = read(fd, store->data.get() + used, capacity - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    if (used > NVRAM_SIZE_LIMIT) {
        errno = EFBIG;
        return false;
    }
    store->data.get()[used] = '\0';
    store->length = used;
    return true;
}

// Loads the file of an inspected place. A broken file (too long, or not a
// sequence of records) is kBroken with errno EBADMSG or EFBIG; a file that
// can't be read is kFailed with the reason in errno.
Loaded load_place(const Place &place, Store *store) {
    store->data.reset();
    store->length = 0;
    if (!place.exists)
        return Loaded::kMissing;
    if (!step(NVRAM_STEP_OPEN))
        return Loaded::kFailed;
    UniqueFd fd(openat(place.dir.get(), place.name.get(),
                       O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st;
    if (!fd)
        return errno == ENOENT ? Loaded::kMissing : Loaded::kFailed;
    if (fstat(fd.get(), &st) != 0)
        return Loaded::kFailed;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return Loaded::kFailed;
    }
    bool too_long = static_cast<uint64_t>(st.st_size) > NVRAM_SIZE_LIMIT;
    if (too_long || !read_store(fd.get(), static_cast<size_t>(too_long ? 0 : st.st_size), store)) {
        if (too_long || errno == EFBIG) {
            store->data.reset();
            errno = EFBIG;
            return Loaded::kBroken;
        }
        store->data.reset();
        return Loaded::kFailed;
    }
    if (nvram_records(store->data.get(), store->length) < 0) {
        store->data.reset();
        store->length = 0;
        errno = EBADMSG;
        return Loaded::kBroken;
    }
    return Loaded::kStore;
}

// The store as readers see it: the working copy; while there is none (as
// after a boot), what was last committed.
Loaded load(Store *store) {
    Place working, committed;
    if (place_of(working_path(), &working)) {
        Loaded result = load_place(working, store);
        if (result != Loaded::kMissing)
            return result;
    } else if (errno != ENOENT) {
        return Loaded::kFailed;
    }
    if (!place_of(commit_path(), &committed))
        return errno == ENOENT ? Loaded::kMissing : Loaded::kFailed;
    return load_place(committed, store);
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

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Takes an flock on `fd`, polling until the deadline.
bool lock_until(int fd, int64_t deadline) {
    while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (monotonic_ms() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Held by a writer: the lock file beside the working copy, which scripts may
// take too, and the working copy's directory. A lock file can be deleted
// while it is held, and the next writer then locks a new one; the directory
// can't be, so it is what keeps the writers apart.
struct WriterLock {
    UniqueFd file;
    UniqueFd dir;
    explicit operator bool() const { return static_cast<bool>(dir); }
};

// Serialises the writers of all processes. A lock file that was deleted or
// replaced while we waited is no longer the one the others open, so we lock
// again; a lock that stays taken makes us give up.
WriterLock lock_store() {
    WriterLock lock;
    Place place;
    MallocString path = concat(working_path(), ".lock");
    if (!path || !locate(AT_FDCWD, "", path.get(), &place))
        return lock;
    int64_t deadline = monotonic_ms() + NVRAM_LOCK_WAIT_MS;
    for (;;) {
        if (!step(NVRAM_STEP_OTHER))
            return lock;
        UniqueFd fd(openat(place.dir.get(), place.name.get(),
                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
                           0600));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0)
            return lock;
        // Another user's file can be held by them for ever.
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            errno = S_ISREG(st.st_mode) ? EPERM : EINVAL;
            return lock;
        }
        if (!lock_until(fd.get(), deadline))
            return lock;
        struct stat now;
        if (fstatat(place.dir.get(), place.name.get(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            lock.file = std::move(fd);
            break;
        }
    }
    if (lock_until(place.dir.get(), deadline))
        lock.dir = std::move(place.dir);
    return lock;
}

// A name for a temporary file of our own beside `name`.
MallocString temporary_name(const char *name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static unsigned serial;
    unsigned char noise[kTemporarySuffix];
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        uint64_t mix = (static_cast<uint64_t>(monotonic_ms()) * 2654435761u) ^
                       (static_cast<uint64_t>(getpid()) << 20) ^ ++serial;
        memcpy(noise, &mix, sizeof noise);
    }
    char suffix[sizeof noise + 1];
    for (size_t i = 0; i < sizeof noise; ++i)
        suffix[i] = letters[noise[i] % (sizeof letters - 1)];
    suffix[sizeof noise] = '\0';
    return concat(name, ".tmp-", suffix);
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Removes the temporary files of ours that writers killed before they could
// remove them left beside the file of `place`. Every writer holds the lock
// while its file exists, so under the lock any such file is left over.
void remove_leftovers(const Place &place) {
    UniqueFd fd(openat(place.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return;
    // The stream owns the descriptor once it exists; until then `fd` does.
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd.get()));
    if (!dir)
        return;
    fd.release();
    size_t prefix = strlen(place.name.get());
    while (struct dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        struct stat st;
        if (strncmp(name, place.name.get(), prefix) == 0 &&
            strncmp(name + prefix, ".tmp-", 5) == 0 &&
            strlen(name + prefix + 5) == kTemporarySuffix &&
            fstatat(place.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(place.dir.get(), name, 0);
    }
}

// Replaces the file of `place` by one holding `data`: a crash leaves either
// the old file or the new one. A durable replacement also survives a power
// cut once it returns. The new file is created exclusively, with mode 0600.
bool replace_file(const Place &place, const char *data, size_t length, bool durable) {
    remove_leftovers(place);
    MallocString temporary;
    UniqueFd fd;
    for (int tries = 0; tries < 100 && !fd; ++tries) {
        temporary = temporary_name(place.name.get());
        if (!temporary || !step(NVRAM_STEP_OPEN))
            return false;
        fd.reset(openat(place.dir.get(), temporary.get(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST)
            return false;
    }
    if (!fd)
        return false;
    bool ok = true;
    for (const char *p = data; ok && length > 0;) {
        ok = step(NVRAM_STEP_WRITE);
        ssize_t n = ok ? write(fd.get(), p, length) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        ok = n > 0;
        if (ok) {
            p += n;
            length -= static_cast<size_t>(n);
        }
    }
    ok = ok && (!durable || (step(NVRAM_STEP_FSYNC) && fsync(fd.get()) == 0));
    ok = fd.reset() == 0 && ok;
    ok = ok && step(NVRAM_STEP_RENAME) &&
         renameat(place.dir.get(), temporary.get(), place.dir.get(), place.name.get()) == 0;
    if (!ok) {
        int saved = errno;
        unlinkat(place.dir.get(), temporary.get(), 0);
        errno = saved;
        return false;
    }
    // The rename itself is durable only once the directory is synced.
    return !durable || (step(NVRAM_STEP_FSYNC) && fsync(place.dir.get()) == 0);
}

// Moves a broken store file out of the way, so that a writer doesn't
// replace it unseen, and says so.
bool keep_aside(const Place &place) {
    MallocString aside = concat(place.name.get(), ".broken");
    if (!aside || !step(NVRAM_STEP_RENAME) ||
        renameat(place.dir.get(), place.name.get(), place.dir.get(), aside.get()) != 0)
        return false;
    fprintf(stderr, "nvram: %s: broken store kept as %s.broken\n", place.shown.get(),
            place.shown.get());
    return true;
}

// Creates the missing directories of `path` (its last component excluded)
// with mode 0700.
bool make_parents(const char *path) {
    MallocString copy = concat(path, "");
    if (!copy)
        return false;
    char *last = strrchr(copy.get(), '/');
    if (last == nullptr || last == copy.get())
        return true;
    *last = '\0';
    for (char *p = copy.get() + 1;; ++p) {
        if (*p != '/' && *p != '\0')
            continue;
        char saved = *p;
        *p = '\0';
        if (!step(NVRAM_STEP_OTHER))
            return false;
        if (mkdir(copy.get(), 0700) != 0 && errno != EEXIST)
            return false;
        *p = saved;
        if (saved == '\0')
            return true;
    }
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

long nvram_records(const char *data, size_t length) {
    if (length > NVRAM_SIZE_LIMIT || (length > 0 && data[length - 1] != '\0'))
        return -1;
    long count = 0;
    for (size_t at = 0; at < length; at += strlen(data + at) + 1, ++count) {
        const char *equals = strchr(data + at, '=');
        if (equals == nullptr || equals == data + at)
            return -1;
    }
    return count;
}

char *nvram_get(const char *name) {
    if (!valid_name(name))
        return nullptr;
    Store store;
    if (load(&store) != Loaded::kStore)
        return nullptr;
    const char *value = find(store, name);
    return value ? hand_out(name, value) : nullptr;
}

int nvram_set(const char *name, const char *value) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    WriterLock lock = lock_store();
    if (!lock)
        return -1;
    Place working, committed;
    Store store;
    if (!place_of(working_path(), &working))
        return -1;
    Loaded loaded = load_place(working, &store);
    if (loaded == Loaded::kBroken && !keep_aside(working))
        return -1;
    if (loaded == Loaded::kBroken || loaded == Loaded::kMissing) {
        // As after a boot, the store is what was last committed.
        if (!place_of(commit_path(), &committed) && errno != ENOENT)
            return -1;
        loaded = committed.dir ? load_place(committed, &store) : Loaded::kMissing;
        if (loaded == Loaded::kBroken && !keep_aside(committed))
            return -1;
    }
    if (loaded == Loaded::kFailed)
        return -1;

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
    return replace_file(working, next.get(), length, false) ? 0 : -1;
}

int nvram_commit(void) {
    WriterLock lock = lock_store();
    if (!lock)
        return -1;
    Place working, committed;
    Store store;
    if (!place_of(working_path(), &working))
        return -1;
    switch (load_place(working, &store)) {
    case Loaded::kMissing:
        // The persistent copy is the store already.
        return 0;
    case Loaded::kBroken:
        fprintf(stderr, "nvram: %s: broken store not committed\n", working.shown.get());
        errno = EBADMSG;
        return -1;
    case Loaded::kFailed:
        return -1;
    case Loaded::kStore:
        break;
    }
    if (!make_parents(commit_path()) || !place_of(commit_path(), &committed))
        return -1;
    return replace_file(committed, store.data.get(), store.length, true) ? 0 : -1;
}

char *nvram_dump(size_t *length) {
    Store store;
    switch (load(&store)) {
    case Loaded::kStore:
        *length = store.length;
        return store.data.release();
    case Loaded::kMissing:
        *length = 0;
        return static_cast<char *>(calloc(1, 1));
    case Loaded::kBroken:
        errno = EBADMSG;
        return nullptr;
    case Loaded::kFailed:
        break;
    }
    return nullptr;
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

void nvram_fault(enum nvram_step kind, unsigned nth, int error) {
    fault.kind = kind;
    fault.nth = nth;
    fault.error = error;
    memset(step_counts, 0, sizeof step_counts);
}

unsigned nvram_steps(enum nvram_step kind) {
    return step_counts[kind];
}
