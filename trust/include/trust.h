// SPDX-License-Identifier: MIT
// How the programs reach their own files (the store and its lock, pid files,
// flag files, the reset request, LED and carrier attributes, the console)
// when they run as root in folders that other users share. Every open, stat,
// link check and lock of those files goes through here, with one rule:
//
//  - Every entry on the way, each folder, each link and the file itself, is
//    owned by root or by us (the effective user). The owner counts, not the
//    mode bits alone: a 0755 folder made by another user is refused.
//  - A folder that group or others can write is passed through only when it
//    is sticky, as /tmp is: nobody else can then rename or remove what root
//    or we own there, and every entry taken from it must be ours or root's.
//    A link is followed under the same rule.
//  - A folder that holds private files (the store) must not be writable by
//    group or others at all, sticky or not.
//  - A file is opened without following a link and without blocking
//    (O_NONBLOCK, O_NOCTTY), and its type is checked before the open and
//    again on the descriptor, so a FIFO, a socket or a device where a file
//    belongs is refused without ever being opened.
//
// Refusals set errno: EPERM for an owner or a folder that can't be trusted,
// EINVAL for an entry of the wrong type, EISDIR for a folder where a file
// belongs, ELOOP for too many links; reason() says which rule refused.
//
// Folders that were walked are kept open in a small cache, so that the files
// read every cycle cost no walk. At every use a stat of its path must find
// the very folder with the owner and mode that the walk checked; otherwise
// it is dropped and the path walked afresh (a folder chmod'ed, chown'ed,
// renamed away or turned into a link). While the folder's times stay as
// they were, none of its entries changed, and what was seen of them lasts.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "unique.h"

namespace trust {

// What an entry must be.
enum class Type {
    kRegular, // a regular file; sysfs and procfs attributes are regular files
    kDevice,  // a character device, or a regular file standing in for one
};

// What the folder that holds the entry may be.
enum class Folder {
    kShared,  // also a sticky folder that others can write, as /tmp
    kPrivate, // only root and we can write it
};

// How open_at() treats an entry that isn't there.
enum class Create {
    kNo,        // it fails with ENOENT
    kIfMissing, // it creates a regular file (exclusively, never through a link)
    kExclusive, // it creates one and fails with EEXIST when there is an entry
};

// A descriptor of a folder that was reached under the rule: either one of
// the cache's, held in place while this handle lives, or one of its own.
class FolderFd {
  public:
    FolderFd() = default;
    explicit FolderFd(UniqueFd own) : own_(static_cast<UniqueFd &&>(own)) {}
    FolderFd(FolderFd &&other) noexcept;
    FolderFd &operator=(FolderFd &&other) noexcept;
    FolderFd(const FolderFd &) = delete;
    FolderFd &operator=(const FolderFd &) = delete;
    ~FolderFd() { reset(); }

    int get() const;
    explicit operator bool() const { return get() >= 0; }
    void reset();
    // Another handle on the same folder.
    FolderFd share() const;

  private:
    friend class Cache;
    int slot_ = -1; // the cache's entry, or -1
    UniqueFd own_;
};

// An entry reached under the rule: its folder, open, and its name there. A
// link in the entry's place has been followed.
struct Place {
    FolderFd dir;
    struct stat dir_st; // the folder's, as it was when the entry was taken
    char name[NAME_MAX + 1] = "";
    bool exists = false;
    struct stat st; // the entry's when it exists; never a link
};

// Whether an entry belongs to root or to us.
bool trusted_owner(const struct stat &st);

// Resolves `path` to its folder and last component without opening the
// entry; `exists` and `st` tell what is there. A path that ends at a folder
// fails with EISDIR.
bool locate(const char *path, Folder folder, Place *place);

// As locate(), but a link in the entry's place is the entry itself and is
// not followed: `st` is then the link's.
bool locate_entry(const char *path, Folder folder, Place *place);

// The entry `name` in the folder of `of`, looked at under the rule; a link
// there is not followed (open_at() refuses it).
bool sibling(const Place &of, const char *name, Place *place);

// Opens the entry of a located place for `flags` (the access mode, and
// O_APPEND or O_TRUNC) when it is of `type` and owned by root or us. A
// character device is handed back blocking; other files keep O_NONBLOCK,
// which means nothing to them. A created file is regular, with `mode`, and
// `place` is updated to it.
UniqueFd open_at(Place *place, int flags, Type type, Create create = Create::kNo,
                 mode_t mode = 0600);

// locate() and open_at() in one; `opened` gets the file's stat. A file in a
// cached folder that only root and we can write is opened there at once,
// and kept only when the descriptor holds the very file that the path names
// (a stat of the path before, of the descriptor after): one walk saved each
// time a file there is read again.
UniqueFd open(const char *path, int flags, Type type, Folder folder = Folder::kShared,
              Create create = Create::kNo, mode_t mode = 0600, struct stat *opened = nullptr);

// What `path` names, looked at under the rule without opening it: whether
// it exists, and its stat (a link at the end followed under the rule). In a
// cached folder whose entries haven't changed since the last look, this
// costs one stat of the folder's path.
bool look(const char *path, Folder folder, bool *exists, struct stat *st);

// Whether a flag file is there: a regular file of root's or ours, reached
// under the rule. Nothing is opened, so nothing can block.
bool present(const char *path);

// Finds a program as the shell and execvp do: a name with a '/' stands for
// itself, any other is looked up in each folder of the colon-separated
// `folders` in turn (an empty entry is the current folder). The first
// regular file with an execute bit that the rule accepts is taken, and its
// path written to `out`. False with ENOENT when there is none: another
// user's program, or one in a folder on the way that nobody else should
// be able to write, is skipped, as if it weren't there.
bool find_program(const char *name, const char *folders, char *out, size_t size);

// Makes the missing folders of `path` (all but its last component), each
// with `mode`, and gives the folder that holds the last component, under
// the rule.
bool make_folders(const char *path, mode_t mode, Folder folder, Place *place);

// Why the last refusal happened, for messages ("" when nothing was refused).
const char *reason();

// Whether the refusal of `path` that reason() gives is news: true the first
// time `path` is refused for that reason, and again only once its reason
// changes. A daemon that looks at the same paths every cycle says each
// refusal once. The last reason of a few paths is kept.
bool first_refusal(const char *path);

// Closes the cached folders (a test that changes who we are, or a process
// about to run something else).
void forget();

} // namespace trust
