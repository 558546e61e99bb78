// SPDX-License-Identifier: MIT
#include "status_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trust.h"
#include "unique.h"
#include "world.h"

namespace status_file {
namespace {

UniqueFd folder;
char name[NAME_MAX + 1];
char temp[NAME_MAX + 1];
// The path as the setting gives it, for messages; the environment keeps it.
const char *shown;
// Whether the last write failed, so that a run of failures is told once.
bool failing;

// The host platform has a helper like it, but a device build links no host
// platform, and the record is written there too.
bool write_all(int fd, const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the temporary file afresh; one that a killed run left behind is
// ours or root's (nobody else can write the folder) and is removed.
UniqueFd create_temp() {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(openat(folder.get(), temp, flags, 0644));
    if (!fd && errno == EEXIST && unlinkat(folder.get(), temp, 0) == 0)
        fd = UniqueFd(openat(folder.get(), temp, flags, 0644));
    return fd;
}

} // namespace

bool take(const char *path, const char **reason) {
    trust::Place place;
    *reason = "";
    if (!trust::locate(path, trust::Folder::kPrivate, &place)) {
        *reason = *trust::reason() ? trust::reason() : strerror(errno);
        return false;
    }
    if (place.exists && !S_ISREG(place.st.st_mode)) {
        *reason = S_ISDIR(place.st.st_mode) ? "a folder" : "not a regular file";
        return false;
    }
    int n = snprintf(temp, sizeof temp, "%s.tmp", place.name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp) {
        *reason = strerror(ENAMETOOLONG);
        return false;
    }
    folder = UniqueFd(fcntl(place.dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) {
        *reason = strerror(errno);
        return false;
    }
    memcpy(name, place.name, sizeof name);
    shown = path;
    failing = false;
    return true;
}

// The folder still meets the rule it was taken under: its owner and mode
// can change after the start, and a folder that others can write now would
// let them plant what the record's place then holds.
bool folder_still_trusted() {
    struct stat st;
    if (fstat(folder.get(), &st) != 0)
        return false;
    if (trust::trusted_owner(st) && !(st.st_mode & (S_IWGRP | S_IWOTH)))
        return true;
    errno = EPERM;
    return false;
}

bool write(const char *text, size_t length) {
    UniqueFd fd = folder_still_trusted() ? create_temp() : UniqueFd();
    bool made = static_cast<bool>(fd);
    bool written = made && write_all(fd.get(), text, length);
    bool closed = made && fd.reset() == 0;
    bool ok = written && closed && renameat(folder.get(), temp, folder.get(), name) == 0;
    if (ok) {
        failing = false;
        return true;
    }
    int error = errno;
    if (made)
        unlinkat(folder.get(), temp, 0);
    if (!failing)
        world::print("keeperd: status record %s not written (%s): trying again next cycle\n", shown,
                     strerror(error));
    failing = true;
    return false;
}

} // namespace status_file
