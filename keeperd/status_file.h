// SPDX-License-Identifier: MIT
// The status record's file: the daemon's sink for the record of status.h,
// at the path that KEEPERD_STATUS names.
#pragma once

#include <stddef.h>

namespace status_file {

// Takes the record's place. The folder of `path` is reached under the trust
// rule and must be one that only root and we can write (so not /tmp, which
// everyone can); what is at `path` now must be a regular file of root's or
// ours. The folder is held open from here on, so each write lands where
// this check was made. `path` is kept for messages and must live on. False
// when refused, with `reason` saying why.
bool take(const char *path, const char **reason);

// The sink: replaces the record with `text` at once, through a temporary
// file in the same folder (the record's name followed by ".tmp") and a
// rename, so a reader finds the old record or the new one, never a part.
// The folder is checked again first: one that another user now owns, or
// that group or others can now write, takes no record (EPERM). The first
// failure of a run of them is printed.
bool write(const char *text, size_t length);

} // namespace status_file
