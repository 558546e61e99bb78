#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails on a call in root code (keeperd and the host platform) that
# resolves a path by itself, outside the trust module: open, stat, access
# and their kin by path, an *at call from AT_FDCWD, a spawn or exec by
# path. Each one found must be listed, file and call, in the table "Paths
# resolved outside the module" of docs/PLATFORM.md, which says why it is
# safe; a listed one that is no longer found fails too.
#
# usage: tests/trust/check_paths.sh [SOURCE_DIR]   (default: the checkout)
set -eu

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -le 1 ] || usage_error
cd "${1:-$(dirname "$0")/../..}"

calls='open|fopen|freopen|opendir|stat|lstat|statx|access|euidaccess|readlink|realpath'
calls="$calls|mkdir|mkfifo|mknod|creat|unlink|remove|rename|rmdir|link|symlink|chmod"
calls="$calls|chown|lchown|truncate|utime|utimes|chdir|chroot|mount|execv|execve|execvp"
calls="$calls|execl|execlp|execle|posix_spawn|posix_spawnp|dlopen|popen|system"
found=$(mktemp)
listed=$(mktemp)
trap 'rm -f "$found" "$listed"' EXIT

# Calls by path: the name alone or after "::" (not a member, not another
# namespace's), and every *at call from the current folder. Comment lines
# are skipped.
for file in keeperd/*.cpp keeperd/platform/host/*.cpp; do
    grep -v '^[[:space:]]*//' "$file" |
        grep -oE "(^|[^A-Za-z0-9_.>:]|[^A-Za-z0-9_]::)($calls)[[:space:]]*\(|[a-z]+at[[:space:]]*\([[:space:]]*AT_FDCWD" |
        grep -oE '[A-Za-z_]+[[:space:]]*\(' | tr -d ' \t(' |
        sed "s|^|$file |"
done | sort -u >"$found"

# The rows of that table: | `FILE` | `CALL` | ...
awk '/^#+ Paths resolved outside the module/ { inside = 1; next }
     /^#/ { inside = 0 }
     inside && /^\| `/ { split($0, cell, "`"); print cell[2], cell[4] }' docs/PLATFORM.md |
    sort -u >"$listed"

status=0
unlisted=$(comm -23 "$found" "$listed")
if [ -n "$unlisted" ]; then
    echo "check-paths: root code resolves paths outside the trust module, and docs/PLATFORM.md doesn't list it:" >&2
    echo "$unlisted" | sed 's/^/  /' >&2
    status=1
fi
stale=$(comm -13 "$found" "$listed")
if [ -n "$stale" ]; then
    echo "check-paths: docs/PLATFORM.md lists calls that the code no longer makes:" >&2
    echo "$stale" | sed 's/^/  /' >&2
    status=1
fi
[ "$status" -ne 0 ] || echo "check-paths: $(wc -l <"$found") calls outside the module, each listed"
exit "$status"
