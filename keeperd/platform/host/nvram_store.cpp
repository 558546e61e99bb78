// SPDX-License-Identifier: MIT
// The configuration store: a working copy in a volatile file that every
// process on the machine shares, and a persistent copy written by a commit.
// Both files hold "name=value\0" records. A file is only ever replaced by a
// complete new one (renamed over it, or linked into place where there was
// none), so readers need no lock and never see half a store.
//
// Every store file is reached through the trust rule (trust.h). The working
// copy's folder, where its lock and temporary files live too, must be one
// that nobody else can write: then nobody else can plant, hold or delete
// anything there.
//
// Writers are kept apart by an flock on the working copy itself, taken and
// checked to still be the file at the store's path before it is read. A
// writer that finds no working copy links a new one into place, which fails
// when another writer was quicker. The lock file beside the working copy is
// taken first, so that scripts can keep the writers out with flock(1).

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
#include "trust.h"
#include "unique.h"

namespace {

using trust::Folder;
using trust::Place;

// Where the store lives, in every process on the machine. The committed
// copy's default is the build's (KEEPERD_DEFAULT_NVRAM_COMMIT_FILE), so that a
// firmware can keep it on persistent storage for every caller of the store.
const char *working_path() {
    return host::setting("NVRAM_FILE", "/var/run/nvram");
}
const char *commit_path() {
    return host::setting("NVRAM_COMMIT_FILE", KEEPERD_DEFAULT_NVRAM_COMMIT_FILE);
}

// Random characters at the end of a temporary file's name.
constexpr size_t kTemporarySuffix = 6;

// ---------------------------------------------------------------------------
// Every step that touches a store file goes through step(), so that a test
// can make any one of them fail, or kill the process just before it. The
// hooks are compiled into test builds only (NVRAM_FAULT_HOOKS); a shipped
// store takes every step.

#ifdef NVRAM_FAULT_HOOKS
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
#else
bool step(nvram_step) {
    return true;
}
#endif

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

// Says on standard error why the trust rule refused a store path, once for
// each path and reason: a daemon that reads every cycle must not fill its
// console with the same lines.
void say_refused(const char *path) {
    if (trust::first_refusal(path))
        fprintf(stderr, "nvram: %s: refused: %s\n", path, trust::reason());
}

// Locates a store path: a regular file, or nothing yet. A FIFO would block,
// and a device or a folder would be replaced by a regular file.
bool place_of(const char *path, Folder folder, Place *place) {
    if (!trust::locate(path, folder, place)) {
        if (errno == EPERM)
            say_refused(path);
        return false;
    }
    if (place->exists && !S_ISREG(place->st.st_mode)) {
        errno = S_ISDIR(place->st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    return true;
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

// Loads an open store file. A broken file (too long, or not a sequence of
// records) is kBroken with errno EBADMSG or EFBIG; a file that can't be read
// is kFailed with the reason in errno.
Loaded load_fd(int fd, const struct stat &st, Store *store) {
    store->data.reset();
    store->length = 0;
    bool too_long = static_cast<uint64_t>(st.st_size) > NVRAM_SIZE_LIMIT;
    if (too_long || !read_store(fd, static_cast<size_t>(too_long ? 0 : st.st_size), store)) {
        store->data.reset();
        if (too_long || errno == EFBIG) {
            errno = EFBIG;
            return Loaded::kBroken;
        }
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

// Opens the store file of a located place for reading.
UniqueFd open_store(Place *place) {
    if (!step(NVRAM_STEP_OPEN))
        return UniqueFd();
    return trust::open_at(place, O_RDONLY, trust::Type::kRegular);
}

// Loads the file of a located place; `st` gets the identity of what was
// read.
Loaded load_place(Place *place, Store *store) {
    store->data.reset();
    store->length = 0;
    if (!place->exists)
        return Loaded::kMissing;
    UniqueFd fd = open_store(place);
    if (!fd)
        return errno == ENOENT ? Loaded::kMissing : Loaded::kFailed;
    return load_fd(fd.get(), place->st, store);
}

// The store as readers see it: the working copy; while there is none (as
// after a boot), what was last committed. `from` gets the identity of the
// file that was read (its st_nlink is 0 when there was none), and
// `from_working` whether that was the working copy.
Loaded load(Store *store, struct stat *from, bool *from_working) {
    Place working, committed;
    from->st_nlink = 0;
    *from_working = false;
    if (place_of(working_path(), Folder::kPrivate, &working)) {
        Loaded result = load_place(&working, store);
        if (result != Loaded::kMissing) {
            *from = working.st;
            *from_working = true;
            return result;
        }
    } else if (errno != ENOENT) {
        return Loaded::kFailed;
    }
    if (!place_of(commit_path(), Folder::kShared, &committed))
        return errno == ENOENT ? Loaded::kMissing : Loaded::kFailed;
    Loaded result = load_place(&committed, store);
    if (committed.exists)
        *from = committed.st;
    return result;
}

// ---------------------------------------------------------------------------
// What nvram_get read last, kept while the file it came from is the same
// file, unchanged. Every get looks at the file (one stat), so a set by
// another process is seen at once: a set always puts a new file in place.

struct Reading {
    bool valid = false;
    Loaded result = Loaded::kMissing;
    Store store;
    MallocString working; // the settings it was read under
    MallocString commit;
    bool from_working = false;
    struct stat st; // of the file read, when there was one
};
Reading reading;

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the store at the current settings is still the one read. The
// files are looked at under the trust rule, through its cached folders: the
// store's writers only ever put a new file in place, which moves the
// folder's times, so while they stand the look costs one stat.
bool reading_holds() {
    if (!reading.valid || strcmp(reading.working.get(), working_path()) != 0 ||
        strcmp(reading.commit.get(), commit_path()) != 0)
        return false;
    bool exists;
    struct stat st;
    if (!trust::look(working_path(), Folder::kPrivate, &exists, &st))
        return false;
    if (exists)
        return reading.from_working && S_ISREG(st.st_mode) && same_file(st, reading.st);
    if (reading.from_working)
        return false;
    if (!trust::look(commit_path(), Folder::kShared, &exists, &st))
        return errno == ENOENT && reading.result == Loaded::kMissing;
    return exists ? reading.result != Loaded::kMissing && same_file(st, reading.st)
                  : reading.result == Loaded::kMissing;
}

void remember(Loaded result, Store *store, const struct stat &from, bool from_working,
              const timespec &before) {
    reading.valid = false;
    if (result == Loaded::kFailed)
        return;
    // A file changed in place within the clock tick of its last change would
    // keep its time stamps: one whose stamp is not older than our read is
    // read again next time, as git treats its racily clean files.
    bool read = from.st_nlink != 0;
    if (read && (from.st_mtim.tv_sec > before.tv_sec ||
                 (from.st_mtim.tv_sec == before.tv_sec && from.st_mtim.tv_nsec >= before.tv_nsec)))
        return;
    reading.working = concat(working_path(), "");
    reading.commit = concat(commit_path(), "");
    if (!reading.working || !reading.commit)
        return;
    reading.result = result;
    reading.store = std::move(*store);
    reading.st = from;
    reading.from_working = from_working;
    reading.valid = true;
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

// ---------------------------------------------------------------------------
// Writers.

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

// Whether the entry of `place` is still the file that `fd` holds.
bool still_there(const Place &place, int fd) {
    struct stat now, held;
    return fstatat(place.dir.get(), place.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &held) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// Takes the lock file beside the working copy, as scripts do with flock(1).
// A lock file that was deleted or replaced while we waited is no longer the
// one the others open, so we lock again; a lock that stays taken makes us
// give up at the deadline.
UniqueFd lock_file(int64_t deadline) {
    MallocString path = concat(working_path(), ".lock");
    if (!path)
        return UniqueFd();
    for (;;) {
        Place place;
        if (!step(NVRAM_STEP_OTHER) || !place_of(path.get(), Folder::kPrivate, &place))
            return UniqueFd();
        UniqueFd fd =
            trust::open_at(&place, O_RDWR, trust::Type::kRegular, trust::Create::kIfMissing, 0600);
        // Deleted or made by someone else between our look and the open.
        if (!fd && (errno == ENOENT || errno == EEXIST) && monotonic_ms() < deadline)
            continue;
        if (!fd)
            return UniqueFd();
        if (!lock_until(fd.get(), deadline))
            return UniqueFd();
        if (still_there(place, fd.get()))
            return fd;
    }
}

// The working copy, open and locked: the one file that every writer must
// lock before it reads the store, and that the path still names once it is
// locked. `missing` is set when there is no working copy.
UniqueFd lock_working(Place *working, int64_t deadline, bool *missing) {
    for (;;) {
        *missing = false;
        if (!place_of(working_path(), Folder::kPrivate, working))
            return UniqueFd();
        if (!working->exists) {
            *missing = true;
            return UniqueFd();
        }
        UniqueFd fd = open_store(working);
        if (!fd && errno == ENOENT && monotonic_ms() < deadline)
            continue;
        if (!fd || !lock_until(fd.get(), deadline))
            return UniqueFd();
        if (still_there(*working, fd.get()))
            return fd;
    }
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
// remove them left beside the file of `place`. A writer holds an flock on
// its temporary file until the file has taken its place, so one that can be
// locked is left over.
void remove_leftovers(const Place &place) {
    UniqueFd fd(openat(place.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return;
    // The stream owns the descriptor once it exists; until then `fd` does.
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd.get()));
    if (!dir)
        return;
    fd.release();
    size_t prefix = strlen(place.name);
    while (struct dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        Place leftover;
        if (strncmp(name, place.name, prefix) != 0 || strncmp(name + prefix, ".tmp-", 5) != 0 ||
            strlen(name + prefix + 5) != kTemporarySuffix ||
            !trust::sibling(place, name, &leftover))
            continue;
        UniqueFd held = trust::open_at(&leftover, O_RDONLY, trust::Type::kRegular);
        if (held && leftover.st.st_uid == geteuid() && flock(held.get(), LOCK_EX | LOCK_NB) == 0)
            unlinkat(place.dir.get(), name, 0);
    }
}

// How a new file takes the place of a store file.
enum class Into {
    kReplace, // renamed over whatever is there
    kEmpty,   // linked in where there is nothing; EEXIST when there is
};

// Puts a file holding `data` in the place of `place`: a crash leaves either
// the old file (or none) or the new one. A durable one also survives a power
// cut once it returns. The new file is created exclusively, with mode 0600.
bool replace_file(Place *place, const char *data, size_t length, bool durable, Into into) {
    remove_leftovers(*place);
    MallocString temporary;
    UniqueFd fd;
    for (int tries = 0; tries < 100 && !fd; ++tries) {
        temporary = temporary_name(place->name);
        Place spare;
        if (!temporary || !step(NVRAM_STEP_OPEN) ||
            !trust::sibling(*place, temporary.get(), &spare))
            return false;
        fd = trust::open_at(&spare, O_WRONLY, trust::Type::kRegular, trust::Create::kExclusive,
                            0600);
        if (!fd && errno != EEXIST)
            return false;
    }
    // Held until the file has taken its place, so that no other writer
    // takes it for a leftover.
    UniqueFd held(fd ? fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
    if (!held || flock(held.get(), LOCK_EX | LOCK_NB) != 0)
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
    ok = ok && step(NVRAM_STEP_RENAME);
    int dir = place->dir.get();
    if (ok && into == Into::kEmpty) {
        // The link leaves the temporary name behind, removed below.
        ok = linkat(dir, temporary.get(), dir, place->name, 0) == 0;
    } else if (ok) {
        ok = renameat(dir, temporary.get(), dir, place->name) == 0;
    }
    if (!ok || into == Into::kEmpty) {
        int saved = errno;
        unlinkat(dir, temporary.get(), 0);
        errno = saved;
        if (!ok)
            return false;
    }
    // The new name itself is durable only once the folder is synced.
    return !durable || (step(NVRAM_STEP_FSYNC) && fsync(dir) == 0);
}

// Moves a broken store file out of the way, so that a writer doesn't
// replace it unseen, and says so.
bool keep_aside(const Place &place, const char *shown) {
    MallocString aside = concat(place.name, ".broken");
    if (!aside || !step(NVRAM_STEP_RENAME) ||
        renameat(place.dir.get(), place.name, place.dir.get(), aside.get()) != 0)
        return false;
    fprintf(stderr, "nvram: %s: broken store kept as %s.broken\n", shown, shown);
    return true;
}

// The new content of a store: `store` with `name` set to `value`, or without
// it for a null value.
bool changed(const Store &store, const char *name, const char *value, Store *next) {
    size_t name_length = strlen(name);
    size_t added = value ? name_length + strlen(value) + 2 : 0;
    next->data.reset(static_cast<char *>(malloc(store.length + added + 1)));
    if (!next->data)
        return false;
    char *out = next->data.get();
    size_t length = 0;
    const char *data = store.data.get();
    for (size_t at = 0; at < store.length;) {
        size_t record = strlen(data + at) + 1;
        if (!is_record_of(data + at, name, name_length)) {
            memcpy(out + length, data + at, record);
            length += record;
        }
        at += record;
    }
    if (value) {
        memcpy(out + length, name, name_length);
        out[length + name_length] = '=';
        strcpy(out + length + name_length + 1, value);
        length += added;
    }
    if (length > NVRAM_SIZE_LIMIT) {
        errno = ENOSPC;
        return false;
    }
    next->length = length;
    return true;
}

// One try of a set: -1 with errno, 0 when done, 1 when another writer got
// in first and the set must start again.
int try_set(const char *name, const char *value, int64_t deadline) {
    Place working, committed;
    Store store, next;
    bool missing;
    UniqueFd held = lock_working(&working, deadline, &missing);
    if (!held && !missing)
        return -1;
    Loaded loaded = missing ? Loaded::kMissing : load_fd(held.get(), working.st, &store);
    if (loaded == Loaded::kBroken)
        return keep_aside(working, working_path()) ? 1 : -1;
    if (loaded == Loaded::kMissing) {
        // As after a boot, the store is what was last committed; a missing
        // folder of the persistent copy is no store yet.
        if (place_of(commit_path(), Folder::kShared, &committed))
            loaded = load_place(&committed, &store);
        else if (errno != ENOENT)
            return -1;
        if (loaded == Loaded::kBroken && !keep_aside(committed, commit_path()))
            return -1;
        if (loaded == Loaded::kBroken)
            loaded = Loaded::kMissing;
    }
    if (loaded == Loaded::kFailed || !changed(store, name, value, &next))
        return -1;
    // A working copy that another writer linked in first (EEXIST), or a
    // temporary file taken for a leftover before we could lock it (ENOENT),
    // means starting again.
    if (replace_file(&working, next.data.get(), next.length, false,
                     missing ? Into::kEmpty : Into::kReplace))
        return 0;
    return errno == EEXIST || errno == ENOENT ? 1 : -1;
}

// Creates the persistent copy's missing folders (mode 0700) and locates it.
bool commit_place(Place *place) {
    if (!step(NVRAM_STEP_OTHER))
        return false;
    if (!trust::make_folders(commit_path(), 0700, Folder::kShared, place)) {
        if (errno == EPERM)
            say_refused(commit_path());
        return false;
    }
    if (place->exists && !S_ISREG(place->st.st_mode)) {
        errno = S_ISDIR(place->st.st_mode) ? EISDIR : EINVAL;
        return false;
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

const char *nvram_working_file(void) {
    return working_path();
}

const char *nvram_commit_file(void) {
    return commit_path();
}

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

PLATFORM_EXPORT char *nvram_get(const char *name) {
    if (!valid_name(name))
        return nullptr;
    if (!reading_holds()) {
        Store store;
        struct stat from;
        bool from_working;
        struct timespec before;
        clock_gettime(CLOCK_REALTIME_COARSE, &before);
        Loaded result = load(&store, &from, &from_working);
        remember(result, &store, from, from_working, before);
        if (!reading.valid) {
            // Not kept (unreadable, or changed while it was read): this get
            // still answers from what it read.
            const char *value = result == Loaded::kStore ? find(store, name) : nullptr;
            return value ? hand_out(name, value) : nullptr;
        }
    }
    if (reading.result != Loaded::kStore)
        return nullptr;
    const char *value = find(reading.store, name);
    return value ? hand_out(name, value) : nullptr;
}

PLATFORM_EXPORT int nvram_set(const char *name, const char *value) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    int64_t deadline = monotonic_ms() + NVRAM_LOCK_WAIT_MS;
    UniqueFd lock = lock_file(deadline);
    if (!lock)
        return -1;
    reading.valid = false;
    for (;;) {
        int result = try_set(name, value, deadline);
        if (result <= 0)
            return result;
        if (monotonic_ms() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
    }
}

PLATFORM_EXPORT int nvram_commit(void) {
    int64_t deadline = monotonic_ms() + NVRAM_LOCK_WAIT_MS;
    UniqueFd lock = lock_file(deadline);
    if (!lock)
        return -1;
    Place working, committed;
    Store store;
    bool missing;
    UniqueFd held = lock_working(&working, deadline, &missing);
    // Without a working copy the persistent copy is the store already.
    if (!held)
        return missing ? 0 : -1;
    switch (load_fd(held.get(), working.st, &store)) {
    case Loaded::kMissing:
        return 0;
    case Loaded::kBroken:
        fprintf(stderr, "nvram: %s: broken store not committed\n", working_path());
        errno = EBADMSG;
        return -1;
    case Loaded::kFailed:
        return -1;
    case Loaded::kStore:
        break;
    }
    for (;;) {
        if (!commit_place(&committed))
            return -1;
        if (replace_file(&committed, store.data.get(), store.length, true, Into::kReplace))
            return 0;
        // Our temporary file taken for a leftover: write it again.
        if (errno != ENOENT || monotonic_ms() >= deadline)
            return -1;
    }
}

PLATFORM_EXPORT char *nvram_dump(size_t *length) {
    Store store;
    struct stat from;
    bool from_working;
    switch (load(&store, &from, &from_working)) {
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

#ifdef NVRAM_FAULT_HOOKS
void nvram_fault(enum nvram_step kind, unsigned nth, int error) {
    fault.kind = kind;
    fault.nth = nth;
    fault.error = error;
    memset(step_counts, 0, sizeof step_counts);
}

unsigned nvram_steps(enum nvram_step kind) {
    return step_counts[kind];
}
#endif
