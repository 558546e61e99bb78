#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-release.sh
#
# Checks scripts/release.sh:
#  - two releases of the same commit are the same bytes, whatever the
#    checkout's folder and the umask of whoever makes them;
#  - every file and folder they write is 0644 or 0755 (the first is made
#    with umask 002, which lets group write, the second with 077);
#  - the tarball holds exactly the commit's files under keeperd-VERSION/,
#    with their modes;
#  - the filled-in Buildroot and OpenWrt packages differ from the commit's
#    only by the tarball's hash.
# Buildroot's own hash check of the tarball is in check-buildroot.sh.
# Everything happens in a temporary folder, removed at the end.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/.."

temp_dir

version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(routerfw VERSION \([0-9.]*\) .*/\1/p')
tarball=keeperd-$version.tar.gz

echo "== two releases of HEAD"
(umask 002 && scripts/release.sh "$work/first" >/dev/null 2>&1) || fail "release.sh failed"
head=$(git rev-parse HEAD)
git clone -q --no-hardlinks . "$work/clone"
(cd "$work/clone" && git checkout -q "$head" && umask 077 &&
    scripts/release.sh "$work/second" >/dev/null 2>&1) || fail "release.sh failed in a clone"
diff -r "$work/first" "$work/second" || fail "two releases of the same commit differ"
for release in "$work/first" "$work/second"; do
    odd=$(find "$release" -mindepth 1 -printf '%m %y %P\n' |
        awk '($2 == "d" && $1 != "755") || ($2 == "f" && $1 != "644" && $1 != "755") || $2 !~ /^[df]$/')
    [ -z "$odd" ] || fail "release.sh wrote other modes than 0644 and 0755:
$odd"
done

echo "== the tarball"
list() { # the paths and modes of a tar listing on standard input
    awk '{ print substr($1, 1, 10), $6 }' | sort -k2
}
expected=$(git ls-tree -r HEAD | awk -v top="keeperd-$version/" '
    { print ($1 == "100755" ? "-rwxr-xr-x" : $1 == "120000" ? "lrwxrwxrwx" : "-rw-r--r--"), top $4 }' |
    sort -k2)
diff <(echo "$expected") <(tar -tvzf "$work/first/$tarball" | grep -v '^d' | list) ||
    fail "the tarball holds other files or modes than the commit"

echo "== the filled-in packages"
hash=$(sha256sum "$work/first/$tarball" | cut -d' ' -f1)
committed=$work/committed
mkdir -p "$committed"
git archive HEAD packaging/buildroot packaging/openwrt | tar -xf - -C "$committed"
grep -qx "sha256  $hash  $tarball" "$work/first/buildroot/keeperd/keeperd.hash" ||
    fail "keeperd.hash lacks the tarball's line"
grep -qx "PKG_HASH:=$hash" "$work/first/openwrt/keeperd/Makefile" ||
    fail "the OpenWrt Makefile lacks PKG_HASH:=$hash"
# Apart from those two lines, the packages are the commit's.
grep -vx "sha256  $hash  $tarball" "$work/first/buildroot/keeperd/keeperd.hash" |
    cmp -s - "$committed/packaging/buildroot/keeperd.hash" || fail "keeperd.hash differs otherwise"
sed "s/^PKG_HASH:=$hash\$/$(grep '^PKG_HASH:=' "$committed/packaging/openwrt/Makefile")/" \
    "$work/first/openwrt/keeperd/Makefile" | cmp -s - "$committed/packaging/openwrt/Makefile" ||
    fail "the OpenWrt Makefile differs otherwise"
for system in buildroot openwrt; do
    diff -r -x keeperd.hash -x Makefile "$committed/packaging/$system" "$work/first/$system/keeperd" ||
        fail "the $system package differs from the commit's"
done

echo "check-release: all checks passed"
