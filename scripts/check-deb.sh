#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-deb.sh [OUTDIR]
#
# Builds the Debian packages of the image tools and of keeperd-sim as a
# packager would, from a clean copy of the checkout (dpkg-buildpackage -us
# -uc -b), and checks them:
#  - the build step ran the tools' own tests, and they passed;
#  - lintian reports no error and no warning;
#  - routerfw-image-tools holds fwstamp, fwinfo, their man pages and the
#    package's copyright and changelog; keeperd-sim holds keeperd-sim, its
#    man page, copyright and changelog; neither holds keeperd;
#  - their versions are the project's;
#  - the unpacked tools stamp an image and check it, and keeperd-sim runs
#    a day of events.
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
sim_deb=$(find "$work" -maxdepth 1 -name "keeperd-sim_${version}_*.deb")
[ -n "$sim_deb" ] || fail "no keeperd-sim_${version} package"

echo "== lintian"
lintian --fail-on error,warning --display-level '>=warning' "$changes" ||
    fail "lintian reports errors or warnings"

echo "== contents"
for package in "$deb" "$sim_deb"; do
    [ "$(dpkg-deb -f "$package" Version)" = "$version" ] ||
        fail "${package##*/}: the package's version isn't $version"
done
expected="./usr/bin/fwinfo
./usr/bin/fwstamp
./usr/share/doc/routerfw-image-tools/changelog.gz
./usr/share/doc/routerfw-image-tools/copyright
./usr/share/man/man1/fwinfo.1.gz
./usr/share/man/man1/fwstamp.1.gz"
diff <(echo "$expected") <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort) ||
    fail "the package holds other files than the image tools'"
expected="./usr/bin/keeperd-sim
./usr/share/doc/keeperd-sim/changelog.gz
./usr/share/doc/keeperd-sim/copyright
./usr/share/man/man1/keeperd-sim.1.gz"
diff <(echo "$expected") <(dpkg-deb --fsys-tarfile "$sim_deb" | tar -t | grep -v '/$' | sort) ||
    fail "the keeperd-sim package holds other files than keeperd-sim's"

echo "== the unpacked tools"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$sim_deb" "$work/root"
bin=$work/root/usr/bin
for tool in fwstamp fwinfo keeperd-sim; do
    [ "$("$bin/$tool" --version)" = "$tool $version" ] || fail "$tool --version"
done
image=$work/image.bin
head -c 100000 /dev/urandom >"$image"
"$bin/fwstamp" "$image" >/dev/null || fail "fwstamp failed"
"$bin/fwinfo" -q "$image" || fail "fwinfo doesn't take the image fwstamp stamped"
printf 'x' >>"$image"
! "$bin/fwinfo" -q "$image" || fail "fwinfo takes a changed image"
printf '%s\n' "0 set vlan2ports=4" "0 wan up" "1:00 wan down" "24:00:00 end" >"$work/day.events"
"$bin/keeperd-sim" "$work/day.events" >"$work/day.trace" || fail "keeperd-sim failed"
grep -qx '0:01:00 #21 console wan port link DOWN' "$work/day.trace" ||
    fail "keeperd-sim doesn't show the day's link change"

if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$keep/"
fi
echo "check-deb: all checks passed"
