#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/release.sh [OUTDIR]
#
# Makes a release from the current commit and the version in project():
#   OUTDIR/keeperd-VERSION.tar.gz   the source tarball, the same bytes
#                                   whoever makes it from that commit
#   OUTDIR/buildroot/keeperd/       the Buildroot package, its keeperd.hash
#                                   with the tarball's line
#   OUTDIR/openwrt/keeperd/         the OpenWrt package with PKG_HASH set
# OUTDIR is dist/ unless given. Uncommitted changes are not in the release.
# The download site in the packages stays a placeholder until releases are
# published somewhere (docs/PACKAGING.md).
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"

cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dist}")
# Everything written here is 0644, or 0755 for folders and programs,
# whatever the caller's umask and whoever runs it (tar keeps the archive's
# modes for root).
umask 022

version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(routerfw VERSION \([0-9.]*\) .*/\1/p')
[ -n "$version" ] || fail "no version in project() of HEAD"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release: uncommitted changes are not in the release, which is made from HEAD" >&2
fi

temp_dir

# git archive writes the commit's time and fixed owners; the umask and
# gzip -n (no name, no time) keep the rest from depending on who runs it.
tarball=keeperd-$version.tar.gz
mkdir -p "$out"
git -c tar.umask=0022 archive --format=tar --prefix="keeperd-$version/" HEAD |
    gzip -n -9 >"$work/$tarball"
hash=$(sha256sum "$work/$tarball" | cut -d' ' -f1)

# The packages as the commit has them, filled in.
git -c tar.umask=0022 archive --format=tar HEAD packaging/buildroot packaging/openwrt |
    tar -xf - -C "$work"
awk -v line="sha256  $hash  $tarball" '/  LICENSE$/ && !done { print line; done = 1 } { print }' \
    "$work/packaging/buildroot/keeperd.hash" >"$work/keeperd.hash"
grep -qxF "sha256  $hash  $tarball" "$work/keeperd.hash" || fail "keeperd.hash has no LICENSE line"
mv "$work/keeperd.hash" "$work/packaging/buildroot/keeperd.hash"
sed -i "s/^PKG_HASH:=.*/PKG_HASH:=$hash/" "$work/packaging/openwrt/Makefile"
grep -qx "PKG_HASH:=$hash" "$work/packaging/openwrt/Makefile" || fail "the OpenWrt Makefile has no PKG_HASH"

rm -rf "$out/buildroot/keeperd" "$out/openwrt/keeperd"
mkdir -p "$out/buildroot" "$out/openwrt"
mv "$work/packaging/buildroot" "$out/buildroot/keeperd"
mv "$work/packaging/openwrt" "$out/openwrt/keeperd"
mv "$work/$tarball" "$out/$tarball"
chmod 0644 "$out/$tarball"
chmod -R u=rwX,go=rX "$out/buildroot/keeperd" "$out/openwrt/keeperd"
chmod 0755 "$out/buildroot" "$out/openwrt"
echo "release: $out/$tarball (sha256 $hash)"
echo "release: $out/buildroot/keeperd and $out/openwrt/keeperd"
