#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/packaging/test-openwrt.sh
#
# The OpenWrt package keeps the store's committed copy where it survives a
# reboot and a sysupgrade: the default that packaging/openwrt/Makefile
# builds in (KEEPERD_DEFAULT_NVRAM_COMMIT_FILE) is in /etc, the writable
# flash (/var, /tmp and /run are RAM there); the file that the package
# installs as /lib/upgrade/keep.d/keeperd names it, and so does the uci
# file's commented option. The project configured with the Makefile's
# CMake options compiles the store with that default.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/../.."
temp_dir
package=packaging/openwrt

# The -D options of the Makefile's CMAKE_OPTIONS, one a line.
awk '/^CMAKE_OPTIONS \+= \\$/ { on = 1; next }
    on { line = $0; gsub(/^[ \t]+| *\\$/, "", line); print line; if ($0 !~ /\\$/) exit }' \
    "$package/Makefile" >"$work/options"
grep -q '^-DBUILD_IMAGE_TOOLS=OFF$' "$work/options" || fail "no CMAKE_OPTIONS in $package/Makefile"
commit=$(sed -n 's/^-DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE=//p' "$work/options")
[ -n "$commit" ] || fail "$package/Makefile builds in no default for the committed copy"
case "$commit" in
/etc/?*) ;;
*) fault "the committed copy's default $commit is not in /etc, which survives a reboot" ;;
esac

# The keep list: the file installed as /lib/upgrade/keep.d/keeperd.
# shellcheck disable=SC2016 # make's $(...), not the shell's
keep=$(sed -n 's|^\t$(INSTALL_DATA) \./\(files/[^ ]*\) $(1)/lib/upgrade/keep\.d/keeperd$|\1|p' \
    "$package/Makefile")
if [ -z "$keep" ]; then
    fault "$package/Makefile installs no /lib/upgrade/keep.d/keeperd"
elif ! grep -v '^#' "$package/$keep" | grep -qxF "$commit"; then
    fault "$package/$keep doesn't name $commit, so sysupgrade drops it"
fi
grep -qxF "	#option nvram_commit_file '$commit'" "$package/files/keeperd.config" ||
    fault "$package/files/keeperd.config shows another default for nvram_commit_file"

# The option reaches the store's compile.
xargs -a "$work/options" -d '\n' cmake -S . -B "$work/build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
grep -F 'nvram_store.cpp' "$work/build/compile_commands.json" | grep '"command"' |
    grep -qF -- '-DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE=\\\"'"$commit"'\\\"' ||
    fault "the store is not compiled with the default $commit"

[ "$faults" -eq 0 ] || exit 1
echo "OpenWrt: the committed copy defaults to $commit, which sysupgrade keeps"
