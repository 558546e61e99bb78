#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what a packager gets, with the machine's own compiler:
#  - the plain Release build with GoogleTest, Google Benchmark and zlib
#    lookups disabled, once with the tests left at their default and once
#    with them off, from two different folders;
#  - both installed through DESTDIR with prefix /usr: the trees must be
#    identical and hold no path of the build and no build time;
#  - the components: host holds only the image tools and their pages,
#    router everything else; a build without keeperd installs the host part;
#  - the man pages (mandoc -T lint, groff -ww) and their sections, a page
#    for every installed program;
#  - the systemd unit (systemd-analyze verify against the installed tree);
#  - the version in the packaging files, the changelog and --version, and
#    the license hash of the Buildroot package.
# Everything happens in a temporary folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --help ]; then
    sed -n '3,16s/^# \{0,1\}//p' "$0"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check-install: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(routerfw VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in project()"

no_lookups=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON)

# Copies the sources (as git sees them, committed or not) to $1.
copy_sources() {
    mkdir -p "$1"
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf - | tar -xf - -C "$1"
}

# Builds the sources in $1 in $2 with the extra options that follow, and
# installs into $2/root.
build_and_install() {
    local src=$1 build=$2
    shift 2
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        "${no_lookups[@]}" "$@" >"$build.configure.log" 2>&1 ||
        { cat "$build.configure.log"; fail "configure failed in $build"; }
    cmake --build "$build" -j 2 >"$build.build.log" 2>&1 ||
        { cat "$build.build.log"; fail "build failed in $build"; }
    DESTDIR="$build/root" cmake --install "$build" >/dev/null
}

# Every file of a tree with its type, mode, size and checksum.
manifest() {
    (cd "$1" && find . -printf '%y %m %s %P\n' | sort -k4 &&
        find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

echo "== plain builds from two folders"
copy_sources "$work/a/src"
copy_sources "$work/second-folder/source"
build_and_install "$work/a/src" "$work/a/build"
grep -q "GoogleTest not found: the tests are not built" "$work/a/build.configure.log" ||
    fail "tests left at their default did not fall back without GoogleTest"
[ ! -e "$work/a/build/tests" ] || fail "tests were built without GoogleTest"
build_and_install "$work/second-folder/source" "$work/second-folder/build" -DBUILD_TESTING=OFF

echo "== the installed trees are the same"
diff <(manifest "$work/a/build/root") <(manifest "$work/second-folder/build/root") ||
    fail "the two builds installed different trees"
# Every file the install reports is in the DESTDIR tree, and the tree holds
# nothing else.
for build in "$work/a/build" "$work/second-folder/build"; do
    while IFS= read -r path; do
        [ -f "$build/root$path" ] || fail "$path was not installed under DESTDIR"
    done <"$build/install_manifest.txt"
    [ "$(find "$build/root" -type f | wc -l)" -eq "$(grep -c "" "$build/install_manifest.txt")" ] ||
        fail "the install wrote other files than it reports"
done

echo "== no build-host path and no build time in an installed file"
root=$work/a/build/root
for needle in "$work" "$PWD" "$(date -u '+%b %e %Y')" "$(date '+%b %e %Y')"; do
    if grep -rlaF -- "$needle" "$root"; then
        fail "installed files hold '$needle'"
    fi
done

echo "== components"
expect_tree() { # ROOT EXPECTED-FILES...: the files under ROOT are exactly these
    local tree=$1
    shift
    diff <(printf '%s\n' "$@" | sort) <(cd "$tree" && find . -type f -printf '%P\n' | sort) ||
        fail "$tree holds other files than expected"
}
image_tools=(usr/bin/fwstamp usr/share/man/man1/fwstamp.1)
if [ -e "$root/usr/bin/fwinfo" ]; then
    image_tools+=(usr/bin/fwinfo usr/share/man/man1/fwinfo.1)
fi
DESTDIR="$work/host" cmake --install "$work/a/build" --component host >/dev/null
expect_tree "$work/host" "${image_tools[@]}"
DESTDIR="$work/router" cmake --install "$work/a/build" --component router >/dev/null
for f in usr/sbin/keeperd usr/bin/nvram usr/share/man/man8/keeperd.8 usr/share/man/man8/nvram.8; do
    [ -f "$work/router/$f" ] || fail "the router component lacks $f"
done
for f in "${image_tools[@]}"; do
    [ ! -e "$work/router/$f" ] || fail "the router component holds the host's $f"
done
for f in etc/default/keeperd etc/init.d/S95keeperd; do
    if [ -e "packaging/${f##*/}" ] || [ -e "packaging/buildroot/${f##*/}" ]; then
        [ -f "$work/router/$f" ] || fail "the router component lacks $f"
    fi
done

echo "== a build host's build: image tools only"
build_and_install "$work/a/src" "$work/tools" -DBUILD_KEEPERD=OFF
expect_tree "$work/tools/root" "${image_tools[@]}"

echo "== man pages"
for program in "$root"/usr/bin/* "$root"/usr/sbin/*; do
    name=${program##*/}
    ls "$root"/usr/share/man/man[18]/"$name".[18] >/dev/null 2>&1 || fail "no man page for $name"
done
for page in "$root"/usr/share/man/man[18]/*; do
    out=$(mandoc -T lint -W warning "$page" 2>&1) || true
    [ -z "$out" ] || fail "mandoc: $out"
    if command -v groff >/dev/null; then
        out=$(groff -man -ww -z "$page" 2>&1) || true
        [ -z "$out" ] || fail "groff: $out"
    fi
    for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES SIGNALS "EXIT STATUS" EXAMPLES; do
        grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" ||
            fail "${page##*/} has no $section section"
    done
    grep -qF "routerfw $version" "$page" || fail "${page##*/} doesn't carry version $version"
done

echo "== systemd unit"
sysroot=$work/sysroot
mkdir -p "$sysroot/usr/lib/systemd" "$sysroot/etc/systemd/system"
cp -a "$root/." "$sysroot/"
cp -a /usr/lib/systemd/system "$sysroot/usr/lib/systemd/"
cp packaging/systemd/keeperd.service "$sysroot/etc/systemd/system/"
# The unit's Documentation= page is looked up in the installed tree.
man_check=--man=no
command -v man >/dev/null && man_check=--man=yes
out=$(MANPATH="$sysroot/usr/share/man" systemd-analyze verify "$man_check" --root="$sysroot" \
    keeperd.service 2>&1) ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
systemd-analyze security --offline=true --root="$sysroot" keeperd.service 2>/dev/null |
    tail -n 1 || true

echo "== version and license"
[ "$("$root/usr/sbin/keeperd" --version)" = "keeperd $version" ] || fail "keeperd --version"
[ "$("$root/usr/bin/nvram" --version)" = "nvram $version" ] || fail "nvram --version"
grep -qx "PKG_VERSION:=$version" packaging/openwrt/Makefile || fail "packaging/openwrt/Makefile"
grep -qx "KEEPERD_VERSION = $version" packaging/buildroot/keeperd.mk ||
    fail "packaging/buildroot/keeperd.mk"
[ "$(sed -n 's/^## \[\([^]]*\)\].*/\1/p' CHANGELOG.md | head -n 1)" = "$version" ] ||
    fail "CHANGELOG.md doesn't start at $version"
grep -qx "sha256  $(sha256sum LICENSE | cut -d' ' -f1)  LICENSE" packaging/buildroot/keeperd.hash ||
    fail "packaging/buildroot/keeperd.hash has another hash of LICENSE"

echo "check-install: all checks passed"
