#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-spdx.sh
#
# Fails when a source file of the repository has no SPDX-License-Identifier
# line in its first ten lines. Source files are C and C++ sources and
# headers, CMake files, shell and other scripts (anything starting with #!),
# man pages and the packaging files. Documents, JSON and data such as
# fuzzing seeds carry no such line.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/.."

is_source() {
    case "$1" in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.in | *.cmake | */CMakeLists.txt | CMakeLists.txt) return 0 ;;
    man/*.[1-8]) return 0 ;;
    packaging/*) return 0 ;;
    *.sh) return 0 ;;
    esac
    [ "$(head -c 2 "$1" | tr -d '\0')" = '#!' ]
}

missing=0
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    is_source "$file" || continue
    if ! head -n 10 "$file" | grep -q 'SPDX-License-Identifier: '; then
        echo "check-spdx: no SPDX-License-Identifier line in $file" >&2
        missing=1
    fi
done < <(git ls-files -z --cached --others --exclude-standard)
[ $missing -eq 0 ] && echo "check-spdx: every source file names its license"
exit $missing
