// SPDX-License-Identifier: MIT
#include "trust.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace trust {

// The folders kept open, and the handles that hold them.
class Cache {
  public:
    // A handle on the cached folder of `slot`.
    static FolderFd pin(int slot);
    // Moves a handle's own descriptor into the cache under `path` (its first
    // `length` characters), so that the next walk can start there.
    static void adopt(FolderFd *handle, const struct stat &st, const char *path, size_t length);
};

namespace {

// Links followed in one path before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// The daemon reads from about six folders every cycle.
constexpr int kCacheSlots = 8;

// An entry of a cached folder as it was last looked at, good while the
// folder's times say that none of its entries changed since.
struct Seen {
    char name[32] = ""; // "" when unused; longer names are looked at anew
    bool exists = false;
    struct stat st;       // when it exists
    char target[32] = ""; // a link's, when it names an entry of the same folder
};

// Files looked at in one folder every cycle: the LED's three.
constexpr int kSeenPerSlot = 4;

struct Slot {
    MallocString path; // absolute, as it was asked for
    UniqueFd fd;
    struct stat st;     // the folder's, as walked and as last found at its path
    bool shared = true; // others can write it (sticky)
    unsigned pins = 0;  // handles that use the descriptor now
    unsigned long used = 0;
    Seen seen[kSeenPerSlot];
    unsigned next_seen = 0;
};

Slot cache[kCacheSlots];
unsigned long uses;

const char *refusal = "";

// The last refusal said of each path (first_refusal): the store's three
// paths, two flag files and the console fit with room to spare; past that
// the oldest is forgotten.
struct Said {
    MallocString path;
    const char *reason = nullptr; // one of refuse()'s literals
    unsigned long used = 0;
};
Said said[8];
unsigned long said_count;

bool refuse(int error, const char *why) {
    refusal = why;
    errno = error;
    return false;
}

bool writable_by_others(const struct stat &dir) {
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether `entry` may be taken from the folder `dir`.
bool may_take(const struct stat &dir, const struct stat &entry) {
    if (!trusted_owner(entry))
        return refuse(EPERM, "owned by another user");
    if (writable_by_others(dir) && !(dir.st_mode & S_ISVTX))
        return refuse(EPERM, "in a folder that others can write and that is not sticky");
    return true;
}

// Whether an entry is what its user expects; errno says what it is not.
bool fits(const struct stat &st, Type type) {
    if (S_ISDIR(st.st_mode))
        return refuse(EISDIR, "a folder");
    if (S_ISREG(st.st_mode) || (type == Type::kDevice && S_ISCHR(st.st_mode)))
        return true;
    return refuse(EINVAL,
                  type == Type::kDevice ? "neither a device nor a file" : "not a regular file");
}

// Gives the descriptor that makes a file ready for its user: a device blocks
// again, as its user expects.
UniqueFd ready(UniqueFd fd, const struct stat &st) {
    if (S_ISCHR(st.st_mode)) {
        int status = fcntl(fd.get(), F_GETFL);
        if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0)
            return UniqueFd();
    }
    return fd;
}

// The folder a walk stands in.
struct Here {
    FolderFd fd;
    struct stat st;
};

bool enter_root(Here *here) {
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fstat(fd.get(), &here->st) != 0)
        return false;
    if (!trusted_owner(here->st))
        return refuse(EPERM, "the root folder is owned by another user");
    here->fd = FolderFd(static_cast<UniqueFd &&>(fd));
    return true;
}

// Steps into the folder `name` of `here`, which was seen as `seen`.
bool enter(Here *here, const char *name, const struct stat &seen) {
    UniqueFd fd(
        openat(here->fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0)
        return false;
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        return refuse(EAGAIN, "replaced while the path was walked");
    here->fd = FolderFd(static_cast<UniqueFd &&>(fd));
    here->st = st;
    return true;
}

bool enter_parent(Here *here) {
    UniqueFd fd(openat(here->fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0)
        return false;
    if (!trusted_owner(st))
        return refuse(EPERM, "a folder on the way is owned by another user");
    here->fd = FolderFd(static_cast<UniqueFd &&>(fd));
    here->st = st;
    return true;
}

// The length of the folder part of an absolute path ("/a/b" for "/a/b/c"),
// 0 for a file in the root folder.
size_t folder_length(const char *path) {
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        --end;
    while (end > 0 && path[end - 1] != '/')
        --end;
    while (end > 1 && path[end - 1] == '/')
        --end;
    return end > 1 ? end : 0;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void forget_seen(Slot &slot) {
    for (Seen &seen : slot.seen)
        seen.name[0] = '\0';
}

// Drops a slot from the cache; one whose descriptor is in use is only made
// unfindable, and goes once the last handle lets go of it.
void drop(Slot &slot) {
    if (slot.pins == 0)
        slot = Slot();
    slot.path.reset();
    forget_seen(slot);
}

// Whether the cached folder still stands at its path as the walk left it,
// checked at every use: a stat of the path finds the very folder (so a
// folder renamed away or turned into a link is walked afresh), with the
// owner and mode that the walk checked. Anything else drops the slot. When
// the folder's times moved, an entry of it was made, removed, renamed or
// changed in its place, and what was seen of its entries is forgotten.
bool recheck(Slot &slot) {
    struct stat now;
    if (stat(slot.path.get(), &now) != 0 || now.st_dev != slot.st.st_dev ||
        now.st_ino != slot.st.st_ino || now.st_uid != slot.st.st_uid ||
        now.st_mode != slot.st.st_mode || !trusted_owner(now)) {
        drop(slot);
        return false;
    }
    if (!same_time(now.st_mtim, slot.st.st_mtim) || !same_time(now.st_ctim, slot.st.st_ctim))
        forget_seen(slot);
    slot.st = now;
    slot.used = ++uses;
    return true;
}

Seen *seen_in(Slot &slot, const char *name) {
    for (Seen &seen : slot.seen) {
        if (seen.name[0] != '\0' && strcmp(seen.name, name) == 0)
            return &seen;
    }
    return nullptr;
}

// Keeps what an entry of the folder is, looked at after the folder's last
// recheck. The folder's times move in the clock's ticks: an entry changed
// in the tick of the folder's last change would leave them as they are, so
// nothing is kept while that tick lasts.
void keep_seen(Slot &slot, const char *name, bool exists, const struct stat &st,
               const char *target) {
    struct timespec now;
    size_t length = strlen(name);
    if (length >= sizeof slot.seen[0].name || clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return;
    auto older = [&](const struct timespec &t) {
        return t.tv_sec < now.tv_sec || (t.tv_sec == now.tv_sec && t.tv_nsec < now.tv_nsec);
    };
    if (!older(slot.st.st_mtim) || !older(slot.st.st_ctim))
        return;
    Seen *seen = seen_in(slot, name);
    if (seen == nullptr) {
        seen = &slot.seen[slot.next_seen];
        slot.next_seen = (slot.next_seen + 1) % kSeenPerSlot;
    }
    memcpy(seen->name, name, length + 1);
    seen->exists = exists;
    if (exists)
        seen->st = st;
    snprintf(seen->target, sizeof seen->target, "%s", target);
}

// The cache's slot for the folder part (of `length` characters) of an
// absolute path, or -1.
int slot_of(const char *path, size_t length) {
    for (int i = 0; i < kCacheSlots; ++i) {
        const char *key = cache[i].path.get();
        if (key && strlen(key) == length && strncmp(key, path, length) == 0)
            return i;
    }
    return -1;
}

// An entry `name` of a cached folder that was just rechecked: what was seen
// of it, or a look now. For a link that names another entry of the same
// folder, `target` gets that name, else "". False when it can't be looked
// at.
bool look_in(Slot &slot, const char *name, bool *exists, struct stat *st,
             char (&target)[sizeof Seen::target]) {
    if (const Seen *seen = seen_in(slot, name)) {
        *exists = seen->exists;
        if (seen->exists)
            *st = seen->st;
        memcpy(target, seen->target, sizeof target);
        return true;
    }
    target[0] = '\0';
    *exists = fstatat(slot.fd.get(), name, st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*exists && errno != ENOENT)
        return false;
    if (*exists && S_ISLNK(st->st_mode)) {
        ssize_t n = readlinkat(slot.fd.get(), name, target, sizeof target);
        bool here = n > 0 && static_cast<size_t>(n) < sizeof target &&
                    memchr(target, '/', static_cast<size_t>(n)) == nullptr;
        target[here ? n : 0] = '\0';
        if (here && (strcmp(target, ".") == 0 || strcmp(target, "..") == 0))
            target[0] = '\0';
    }
    keep_seen(slot, name, *exists, *st, target);
    return true;
}

// Starts the walk of an absolute path: from the cached folder with the
// longest path in front of it, while it still stands at its path as it was
// walked (recheck), or from the root. `at` is where the rest of the path
// begins.
bool start(const char *path, Here *here, size_t *at) {
    size_t limit = folder_length(path);
    int best = -1;
    size_t best_length = 0;
    for (int i = 0; i < kCacheSlots; ++i) {
        const char *key = cache[i].path.get();
        if (!key)
            continue;
        size_t length = strlen(key);
        if (length <= limit && length > best_length && strncmp(key, path, length) == 0 &&
            path[length] == '/') {
            best = i;
            best_length = length;
        }
    }
    if (best >= 0 && recheck(cache[best])) {
        here->fd = Cache::pin(best);
        here->st = cache[best].st;
        *at = best_length;
        return true;
    }
    *at = 0;
    return enter_root(here);
}

// Keeps the folder a walk ended in, under the absolute path that names it:
// the folder part of the path that was asked for, or, when its last
// component was a link, of the path the walk took last.
void remember(Here *here, const char *asked, bool last_was_link, const char *walked) {
    const char *path = asked[0] == '/' && !last_was_link ? asked : walked;
    size_t length = path[0] == '/' ? folder_length(path) : 0;
    if (length > 0)
        Cache::adopt(&here->fd, here->st, path, length);
}

// Keeps the folder a walk stands in, named by the first `length`
// characters of the absolute path it walked as written (`plain`).
void remember_walked(Here *here, const char *walked, size_t length, bool plain) {
    while (length > 1 && walked[length - 1] == '/')
        --length;
    if (plain && length > 1)
        Cache::adopt(&here->fd, here->st, walked, length);
}

bool finish(Here *here, const char *name, bool exists, const struct stat &st, Folder folder,
            Place *place) {
    if (folder == Folder::kPrivate && writable_by_others(here->st))
        return refuse(EPERM, "its folder can be written by group or others");
    place->dir = static_cast<FolderFd &&>(here->fd);
    place->dir_st = here->st;
    snprintf(place->name, sizeof place->name, "%s", name);
    place->exists = exists;
    if (exists)
        place->st = st;
    return true;
}

// Whether the walk follows a link that stands in the entry's place.
enum class Last { kFollow, kNoFollow };

// Walks `path`: every component but the last must be a folder (made with
// `mode` when `make` is set and it is missing); the last is the entry.
bool resolve(const char *path, Folder folder, bool make, mode_t mode, Place *place,
             Last last_link = Last::kFollow) {
    char todo[PATH_MAX];
    int n;
    if (*path == '\0') {
        errno = ENOENT;
        return false;
    }
    if (path[0] == '/') {
        n = snprintf(todo, sizeof todo, "%s", path);
    } else {
        // A relative path starts at the current folder, which is checked from
        // the root like every other.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return false;
        n = snprintf(todo, sizeof todo, "%s/%s", cwd, path);
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof todo) {
        errno = ENAMETOOLONG;
        return false;
    }

    refusal = "";
    Here here;
    size_t at;
    if (!start(todo, &here, &at))
        return false;
    int links = 0;
    // The folder a walk ends in is kept under the path's own folder part,
    // links on the way and all (the LED class names its LEDs by links), unless
    // the last component itself was a link: then under its target's.
    bool last_was_link = false;
    // Whether the walk so far took the path as written: no link, no "." or
    // "..", so that its first characters name the folder it stands in.
    bool plain = todo[0] == '/';
    for (;;) {
        at += strspn(todo + at, "/");
        if (todo[at] == '\0') {
            errno = EISDIR;
            return false;
        }
        size_t length = strcspn(todo + at, "/");
        if (length > NAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        char name[NAME_MAX + 1];
        memcpy(name, todo + at, length);
        name[length] = '\0';
        size_t next = at + length;
        bool last = todo[next + strspn(todo + next, "/")] == '\0';
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            plain = false;
            if (last) {
                errno = EISDIR;
                return false;
            }
            if (name[1] == '.' && !enter_parent(&here))
                return false;
            at = next;
            continue;
        }

        struct stat st;
        if (fstatat(here.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return false;
            if (last) {
                remember(&here, path, last_was_link, todo);
                return finish(&here, name, false, st, folder, place);
            }
            if (!make) {
                // A path missing a folder on its way (a kernel without a
                // /proc folder, looked at every cycle) starts its next walk
                // from the last folder that is there.
                remember_walked(&here, todo, at, plain);
                errno = ENOENT;
                return false;
            }
            if ((mkdirat(here.fd.get(), name, mode) != 0 && errno != EEXIST) ||
                fstatat(here.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
        }
        // The folder's own fault comes first: nothing in it can be trusted.
        if (last && folder == Folder::kPrivate && writable_by_others(here.st))
            return refuse(EPERM, "its folder can be written by group or others");
        if (!may_take(here.st, st))
            return false;

        if (S_ISLNK(st.st_mode) && !(last && last_link == Last::kNoFollow)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return false;
            }
            char target[PATH_MAX];
            ssize_t got = readlinkat(here.fd.get(), name, target, sizeof target);
            if (got < 0)
                return false;
            if (got == 0 || static_cast<size_t>(got) == sizeof target) {
                errno = got == 0 ? ENOENT : ENAMETOOLONG;
                return false;
            }
            target[got] = '\0';
            plain = false;
            // A link to an entry of its own folder leaves the walk there.
            last_was_link = last_was_link || (last && strchr(target, '/') != nullptr);
            // The target takes the link's place in what is left to walk.
            char spliced[PATH_MAX];
            n = snprintf(spliced, sizeof spliced, "%s%s%s", target, last ? "" : "/",
                         last ? "" : todo + next);
            if (n < 0 || static_cast<size_t>(n) >= sizeof spliced) {
                errno = ENAMETOOLONG;
                return false;
            }
            memcpy(todo, spliced, static_cast<size_t>(n) + 1);
            at = 0;
            if (todo[0] == '/' && !start(todo, &here, &at))
                return false;
            continue;
        }
        if (last) {
            remember(&here, path, last_was_link, todo);
            return finish(&here, name, true, st, folder, place);
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        if (!enter(&here, name, st))
            return false;
        at = next;
    }
}

} // namespace

FolderFd Cache::pin(int slot) {
    FolderFd handle;
    handle.slot_ = slot;
    ++cache[slot].pins;
    return handle;
}

void Cache::adopt(FolderFd *handle, const struct stat &st, const char *path, size_t length) {
    if (handle->slot_ >= 0 || !handle->own_)
        return;
    int victim = -1;
    for (int i = 0; i < kCacheSlots; ++i) {
        if (cache[i].pins == 0 && (victim < 0 || cache[i].used < cache[victim].used))
            victim = i;
    }
    MallocString key(victim >= 0 ? strndup(path, length) : nullptr);
    if (!key)
        return;
    Slot &slot = cache[victim];
    slot = Slot();
    slot.path = static_cast<MallocString &&>(key);
    slot.fd = static_cast<UniqueFd &&>(handle->own_);
    slot.st = st;
    slot.shared = writable_by_others(st);
    slot.used = ++uses;
    *handle = pin(victim);
}

FolderFd::FolderFd(FolderFd &&other) noexcept
    : slot_(other.slot_), own_(static_cast<UniqueFd &&>(other.own_)) {
    other.slot_ = -1;
}

FolderFd &FolderFd::operator=(FolderFd &&other) noexcept {
    if (this != &other) {
        reset();
        slot_ = other.slot_;
        own_ = static_cast<UniqueFd &&>(other.own_);
        other.slot_ = -1;
    }
    return *this;
}

int FolderFd::get() const {
    return slot_ >= 0 ? cache[slot_].fd.get() : own_.get();
}

FolderFd FolderFd::share() const {
    if (slot_ >= 0)
        return Cache::pin(slot_);
    if (!own_)
        return FolderFd();
    return FolderFd(UniqueFd(fcntl(own_.get(), F_DUPFD_CLOEXEC, 0)));
}

void FolderFd::reset() {
    if (slot_ >= 0)
        --cache[slot_].pins;
    slot_ = -1;
    own_.reset();
}

bool trusted_owner(const struct stat &st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

bool locate(const char *path, Folder folder, Place *place) {
    return resolve(path, folder, false, 0, place);
}

bool locate_entry(const char *path, Folder folder, Place *place) {
    return resolve(path, folder, false, 0, place, Last::kNoFollow);
}

bool sibling(const Place &of, const char *name, Place *place) {
    size_t length = strlen(name);
    if (length == 0 || length > NAME_MAX || strchr(name, '/')) {
        errno = length > NAME_MAX ? ENAMETOOLONG : EINVAL;
        return false;
    }
    place->dir = of.dir.share();
    if (!place->dir)
        return false;
    place->dir_st = of.dir_st;
    memcpy(place->name, name, length + 1);
    place->exists = fstatat(place->dir.get(), name, &place->st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!place->exists)
        return errno == ENOENT;
    return may_take(of.dir_st, place->st);
}

UniqueFd open_at(Place *place, int flags, Type type, Create create, mode_t mode) {
    const int always = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!place->exists) {
        if (create == Create::kNo) {
            errno = ENOENT;
            return UniqueFd();
        }
        UniqueFd fd(openat(place->dir.get(), place->name, flags | always | O_CREAT | O_EXCL, mode));
        if (fd) {
            if (fstat(fd.get(), &place->st) != 0)
                return UniqueFd();
            place->exists = true;
            return fd;
        }
        if (errno != EEXIST || create == Create::kExclusive)
            return UniqueFd();
        // Made by someone else since we looked: it is judged as any entry.
        if (fstatat(place->dir.get(), place->name, &place->st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !may_take(place->dir_st, place->st))
            return UniqueFd();
        place->exists = true;
    } else if (create == Create::kExclusive) {
        errno = EEXIST;
        return UniqueFd();
    }
    // The type is known before the open: opening a device can have effects
    // of its own (a watchdog starts counting), and a FIFO can block.
    if (S_ISLNK(place->st.st_mode)) {
        errno = ELOOP;
        return UniqueFd();
    }
    if (!fits(place->st, type))
        return UniqueFd();
    UniqueFd fd(openat(place->dir.get(), place->name, flags | always));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0)
        return UniqueFd();
    if (!fits(st, type))
        return UniqueFd();
    if (!trusted_owner(st)) {
        refuse(EPERM, "owned by another user");
        return UniqueFd();
    }
    place->st = st;
    return ready(static_cast<UniqueFd &&>(fd), st);
}

namespace {

enum class Fast { kDone, kWalk };

// Opens a file of a cached folder that only root and we can write without
// walking: the stat of the path says what the path names now (and lets no
// device or FIFO be opened), and the descriptor must hold that same file.
// kWalk when it doesn't apply or the two differ (a link at the end, or the
// folder replaced), and the path must be walked.
Fast open_cached(const char *path, int flags, Type type, Create create, UniqueFd *out,
                 struct stat *opened) {
    size_t length = folder_length(path);
    const char *name = path + length + 1;
    if (path[0] != '/' || length == 0 || *name == '\0' || strchr(name, '/') ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return Fast::kWalk;
    int found = slot_of(path, length);
    if (found < 0 || cache[found].shared || !recheck(cache[found]))
        return Fast::kWalk;
    Slot &slot = cache[found];
    bool exists;
    struct stat named;
    char target[sizeof Seen::target];
    if (!look_in(slot, name, &exists, &named, target))
        return Fast::kWalk;
    // A missing file that is to be made is made by the walk, and a link is
    // followed by it.
    if (!exists) {
        errno = ENOENT;
        return create == Create::kNo ? Fast::kDone : Fast::kWalk;
    }
    if (S_ISLNK(named.st_mode))
        return Fast::kWalk;
    if (!fits(named, type))
        return Fast::kDone;
    if (!trusted_owner(named)) {
        refuse(EPERM, "owned by another user");
        return Fast::kDone;
    }
    UniqueFd fd(
        openat(slot.fd.get(), name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_dev != named.st_dev ||
        st.st_ino != named.st_ino) {
        forget_seen(slot);
        return Fast::kWalk;
    }
    // The descriptor is judged again: its owner may have changed since.
    if (!trusted_owner(st)) {
        refuse(EPERM, "owned by another user");
        return Fast::kDone;
    }
    if (opened)
        *opened = st;
    *out = ready(static_cast<UniqueFd &&>(fd), st);
    return Fast::kDone;
}

} // namespace

UniqueFd open(const char *path, int flags, Type type, Folder folder, Create create, mode_t mode,
              struct stat *opened) {
    refusal = "";
    UniqueFd fd;
    if (folder == Folder::kShared && create != Create::kExclusive &&
        open_cached(path, flags, type, create, &fd, opened) == Fast::kDone)
        return fd;
    Place place;
    if (!locate(path, folder, &place))
        return UniqueFd();
    fd = open_at(&place, flags, type, create, mode);
    if (fd && opened)
        *opened = place.st;
    return fd;
}

bool look(const char *path, Folder folder, bool *exists, struct stat *st) {
    refusal = "";
    size_t length = path[0] == '/' ? folder_length(path) : 0;
    const char *name = path + length + 1;
    int found = length > 0 && *name != '\0' && strchr(name, '/') == nullptr &&
                        strcmp(name, ".") != 0 && strcmp(name, "..") != 0
                    ? slot_of(path, length)
                    : -1;
    if (found >= 0 && recheck(cache[found])) {
        Slot &slot = cache[found];
        if (folder == Folder::kPrivate && writable_by_others(slot.st))
            return refuse(EPERM, "its folder can be written by group or others");
        // A link to another entry of the folder is followed here, as
        // /bin/sh to dash; any other is followed by the walk.
        char target[sizeof Seen::target];
        char entry[sizeof Seen::target];
        // A longer name is looked at by the walk.
        if (snprintf(entry, sizeof entry, "%s", name) >= static_cast<int>(sizeof entry))
            entry[0] = '\0';
        for (int links = 0; entry[0] != '\0' && links <= kMaxLinks; ++links) {
            if (!look_in(slot, entry, exists, st, target))
                return false;
            if (!*exists)
                return true;
            if (!may_take(slot.st, *st))
                return false;
            if (!S_ISLNK(st->st_mode))
                return true;
            memcpy(entry, target, sizeof entry);
        }
    }
    Place place;
    if (!locate(path, folder, &place))
        return false;
    *exists = place.exists;
    if (place.exists)
        *st = place.st;
    return true;
}

bool present(const char *path) {
    bool exists;
    struct stat st;
    if (!look(path, Folder::kShared, &exists, &st) || !exists)
        return false;
    return S_ISREG(st.st_mode) || refuse(EINVAL, "not a regular file");
}

bool find_program(const char *name, const char *folders, char *out, size_t size) {
    if (strchr(name, '/'))
        folders = "";
    for (const char *dir = folders;; ++dir) {
        size_t length = strcspn(dir, ":");
        const char *slash = length > 0 ? "/" : "";
        int n = snprintf(out, size, "%.*s%s%s", static_cast<int>(length), dir, slash, name);
        bool exists;
        struct stat st;
        if (n >= 0 && static_cast<size_t>(n) < size && look(out, Folder::kShared, &exists, &st) &&
            exists && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
            return true;
        dir += length;
        if (*dir == '\0')
            break;
    }
    errno = ENOENT;
    return false;
}

bool make_folders(const char *path, mode_t mode, Folder folder, Place *place) {
    return resolve(path, folder, true, mode, place);
}

const char *reason() {
    return refusal;
}

bool first_refusal(const char *path) {
    Said *slot = &said[0];
    for (Said &s : said) {
        if (s.path && strcmp(s.path.get(), path) == 0) {
            slot = &s;
            break;
        }
        if (s.used < slot->used)
            slot = &s;
    }
    slot->used = ++said_count;
    if (slot->path && strcmp(slot->path.get(), path) == 0 && slot->reason == refusal)
        return false;
    if (!slot->path || strcmp(slot->path.get(), path) != 0)
        slot->path.reset(strdup(path));
    slot->reason = refusal;
    return true;
}

void forget() {
    for (Slot &slot : cache) {
        if (slot.pins == 0)
            slot = Slot();
    }
}

} // namespace trust
