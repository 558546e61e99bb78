#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-deb.sh [OUTDIR]
#
# Builds the Debian package of the image tools as a packager would, from a
# clean copy of the checkout (dpkg-buildpackage -us -uc -b), and checks it:
#  - its build step ran the image tools' own tests, and they passed;
#  - lintian reports no error and no warning;
#  - it holds fwstamp, fwinfo, their man pages and the package's
#    copyright and changelog, and nothing of keeperd;
#  - its version is the project's;
#  - the unpacked tools stamp an image and check it.
# With OUTDIR the package files are kept there. Everything else happens in
# a temporary folder, removed at the end.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"

cd "$(dirname "$0")/.."
keep=${1:+$(realpath -m "$1")}

temp_dir

version=$(sed -n 's/^project(routerfw VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in project()"

echo "== dpkg-buildpackage -us -uc -b"
src=$work/routerfw-$version
scripts/copy-sources.sh "$src"
log=$work/build.log
(cd "$src" && dpkg-buildpackage -us -uc -b) >"$log" 2>&1 || {
    tail -n 80 "$log"
    fail "dpkg-buildpackage failed"
}
grep -q '^100% tests passed' "$log" || { cat "$log"; fail "the build ran no tests, or not all passed"; }

changes=$(find "$work" -maxdepth 1 -name '*.changes')
deb=$(find "$work" -maxdepth 1 -name "routerfw-image-tools_${version}_*.deb")
[ -n "$deb" ] || fail "no routerfw-image-tools_${version} package"

echo "== lintian"
lintian --fail-on error,warning --display-level '>=warning' "$changes" ||
    fail "lintian reports errors or warnings"

echo "== contents"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version isn't $version"
expected="./usr/bin/fwinfo
./usr/bin/fwstamp
./usr/share/doc/routerfw-image-tools/changelog.gz
./usr/share/doc/routerfw-image-tools/copyright
./usr/share/man/man1/fwinfo.1.gz
./usr/share/man/man1/fwstamp.1.gz"
diff <(echo "$expected") <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort) ||
    fail "the package holds other files than the image tools'"

echo "== the unpacked tools"
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin
for tool in fwstamp fwinfo; do
    [ "$("$bin/$tool" --version)" = "$tool $version" ] || fail "$tool --version"
done
image=$work/image.bin
head -c 100000 /dev/urandom >"$image"
"$bin/fwstamp" "$image" >/dev/null || fail "fwstamp failed"
"$bin/fwinfo" -q "$image" || fail "fwinfo doesn't take the image fwstamp stamped"
printf 'x' >>"$image"
! "$bin/fwinfo" -q "$image" || fail "fwinfo takes a changed image"

if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$keep/"
fi
echo "check-deb: all checks passed"
