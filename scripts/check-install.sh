#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-install.sh
#
# Checks what a packager gets, with the machine's own compiler:
#  - the plain build with no build type, GoogleTest, Google Benchmark and
#    zlib lookups disabled, once with the tests left at their default and
#    once with them off, from two different folders;
#  - both installed through DESTDIR with prefix /usr: the trees must be
#    identical and hold no path of the build and no build time;
#  - the build type: Release when none is given, a given one kept;
#  - an in-source build and a version bump change no tracked file, and the
#    man pages carry the new version;
#  - the components: host holds only the image tools and their pages, sim
#    only keeperd-sim and its page, router everything else; a build
#    without keeperd installs the host part (and keeperd-sim when asked
#    for), one without the image tools compiles neither them nor
#    keeperd-sim;
#  - the installed start script, settings and unit name their paths from
#    the install dirs;
#  - a store moved with KEEPERD_DEFAULT_NVRAM_COMMIT_FILE reaches every
#    installed file that names it (the programs, the man pages, the
#    settings file, the unit's writable folder), and the default is named
#    nowhere; a path that the packaging files can't name plainly is
#    refused;
#  - the man pages (mandoc -T lint, groff -ww) and their sections, a page
#    for every installed program;
#  - the systemd unit (systemd-analyze verify against the installed tree,
#    with the default store and a moved one) and its sandbox's rating
#    (systemd-analyze security, at most 4.0);
#  - the version in the packaging files, the changelogs and --version, the
#    CMake that the build and the Buildroot package ask for, the
#    maintainer and homepage of the packages, and the license hash of the
#    Buildroot package.
# Everything happens in a temporary folder, removed at the end.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/.."

temp_dir

version=$(sed -n 's/^project(routerfw VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in project()"

no_lookups=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON)

# Configures the sources in $1 in $2 with the extra options that follow.
configure() {
    local src=$1 build=$2
    shift 2
    cmake -S "$src" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr "${no_lookups[@]}" "$@" \
        >"$build.configure.log" 2>&1 ||
        { cat "$build.configure.log"; fail "configure failed in $build"; }
}

# Builds the sources in $1 in $2 with the extra options that follow, and
# installs into $2/root.
build_and_install() {
    configure "$@"
    cmake --build "$2" -j 2 >"$2.build.log" 2>&1 ||
        { cat "$2.build.log"; fail "build failed in $2"; }
    DESTDIR="$2/root" cmake --install "$2" >/dev/null
}

# Every file of a tree with its type, mode, size and checksum.
manifest() {
    (cd "$1" && find . -printf '%y %m %s %P\n' | sort -k4 &&
        find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

echo "== plain builds from two folders"
scripts/copy-sources.sh "$work/a/src"
scripts/copy-sources.sh "$work/second-folder/source"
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

echo "== build types"
# build_type NAME TYPE LEVELS [VAR=VALUE...] -- [OPTION...]: configured with
# that environment and those options, the build type is TYPE and keeperd
# is compiled with the optimisation options LEVELS (space-separated).
build_type() {
    local name=$1 type=$2 levels=$3 dir=$work/types/$1 environment=() got command
    shift 3
    while [ "$1" != -- ]; do
        environment+=("$1")
        shift
    done
    shift
    mkdir -p "$dir"
    env "${environment[@]}" cmake -S "$work/a/src" -B "$dir" "${no_lookups[@]}" "$@" \
        >"$dir.log" 2>&1 || { cat "$dir.log"; fail "configure failed: $name"; }
    got=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$dir/CMakeCache.txt")
    [ "$got" = "$type" ] || fail "$name: the build type is '$got', not '$type'"
    command=$(grep '"command":.*/keeperd/keeperd\.cpp' "$dir/compile_commands.json")
    got=$({ grep -o -- ' -O[0-3sgz]*' <<<"$command" || true; } | tr -d ' ' | sort -u | xargs)
    [ "$got" = "$levels" ] || fail "$name: keeperd is compiled with '$got', not '$levels'"
}
# Buildroot's toolchain file sets the type, Release or Debug, in its cache.
printf '%s\n' 'if(NOT DEFINED CMAKE_BUILD_TYPE)' \
    '  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Buildroot build configuration")' \
    'endif()' >"$work/types-toolchain.cmake"
build_type none-given Release -O3 --
build_type debian-none None -O2 CXXFLAGS=-O2 -- -DCMAKE_BUILD_TYPE=None
build_type empty-given "" "" -- -DCMAKE_BUILD_TYPE=
build_type environment MinSizeRel -Os CMAKE_BUILD_TYPE=MinSizeRel --
build_type toolchain-file Debug "" -- -DCMAKE_TOOLCHAIN_FILE="$work/types-toolchain.cmake"

echo "== an in-source build and a version bump change no tracked file"
insource=$work/in-source
scripts/copy-sources.sh "$insource"
(cd "$insource" && find . -type f -print0 | xargs -0 sha256sum) >"$work/in-source.sums"
configure "$insource" "$insource"
cmake --build "$insource" -j 2 >"$work/in-source.build.log" 2>&1 ||
    { cat "$work/in-source.build.log"; fail "the in-source build failed"; }
(cd "$insource" && sha256sum --quiet -c "$work/in-source.sums") ||
    fail "an in-source build changed the files above"
# Another version, as a release would bump it; the build reconfigures itself.
bumped=9.8.7
sed -i "s/^project(routerfw VERSION $version /project(routerfw VERSION $bumped /" \
    "$insource/CMakeLists.txt"
cmake --build "$insource" -j 2 >"$work/in-source.build.log" 2>&1 ||
    { cat "$work/in-source.build.log"; fail "the in-source build after the bump failed"; }
(cd "$insource" && grep -v ' \./CMakeLists\.txt$' "$work/in-source.sums" | sha256sum --quiet -c) ||
    fail "a version bump changed the files above"
DESTDIR="$work/in-source-root" cmake --install "$insource" >/dev/null
for page in "$work"/in-source-root/usr/share/man/man[18]/*; do
    grep -qF "routerfw $bumped" "$page" || fail "${page##*/} doesn't carry the bumped version"
done
for program in usr/sbin/keeperd usr/bin/nvram usr/bin/fwstamp usr/bin/fwinfo usr/bin/keeperd-sim; do
    [ "$("$work/in-source-root/$program" --version)" = "${program##*/} $bumped" ] ||
        fail "$program --version doesn't give the bumped version"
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
for f in usr/sbin/keeperd usr/sbin/keeperd-check usr/bin/nvram usr/share/man/man8/keeperd.8 \
    usr/share/man/man8/nvram.8; do
    [ -f "$work/router/$f" ] || fail "the router component lacks $f"
done
sim=(usr/bin/keeperd-sim usr/share/man/man1/keeperd-sim.1)
for f in "${image_tools[@]}" "${sim[@]}"; do
    [ ! -e "$work/router/$f" ] || fail "the router component holds the host's $f"
done
DESTDIR="$work/sim" cmake --install "$work/a/build" --component sim >/dev/null
expect_tree "$work/sim" "${sim[@]}"
for f in etc/default/keeperd etc/init.d/S95keeperd; do
    if [ -e "packaging/${f##*/}" ] || [ -e "packaging/buildroot/${f##*/}" ]; then
        [ -f "$work/router/$f" ] || fail "the router component lacks $f"
    fi
done

echo "== a build host's build: image tools only, or with keeperd-sim"
build_and_install "$work/a/src" "$work/tools" -DBUILD_KEEPERD=OFF
expect_tree "$work/tools/root" "${image_tools[@]}"
build_and_install "$work/a/src" "$work/tools-sim" -DBUILD_KEEPERD=OFF -DBUILD_KEEPERD_SIM=ON
expect_tree "$work/tools-sim/root" "${image_tools[@]}" "${sim[@]}"

echo "== a router's build: no image tool compiled"
build_and_install "$work/a/src" "$work/router-only" -DBUILD_IMAGE_TOOLS=OFF
[ -z "$(find "$work/router-only" -name fwstamp -o -name fwinfo -o -name 'fw*.1' -o -name 'keeperd-sim*')" ] ||
    fail "a build without the image tools has them or keeperd-sim"
[ -f "$work/router-only/root/usr/sbin/keeperd" ] || fail "a build without the image tools lacks keeperd"

echo "== the start script, settings and unit follow the install dirs"
# install_copies INIT PREFIX: the router component of a build with that
# start script and prefix, in $work/paths/INIT.PREFIX-WITH-DASHES.
install_copies() {
    configure "$work/second-folder/source" "$work/second-folder/build" -DBUILD_TESTING=OFF \
        -DCMAKE_INSTALL_PREFIX="$2" -DKEEPERD_INIT_SYSTEM="$1"
    DESTDIR="$work/paths/$1${2//\//-}" cmake --install "$work/second-folder/build" \
        --component router >/dev/null
}
# Under /usr the copies are the packaging files as they are.
install_copies sysv /usr
install_copies systemd /usr
sysv=$work/paths/sysv-usr
systemd=$work/paths/systemd-usr
cmp packaging/buildroot/S95keeperd "$sysv/etc/init.d/S95keeperd" ||
    fail "the installed S95keeperd differs from packaging/buildroot/S95keeperd"
for tree in "$sysv" "$systemd"; do
    cmp packaging/keeperd.default "$tree/etc/default/keeperd" ||
        fail "the installed /etc/default/keeperd differs from packaging/keeperd.default"
done
cmp packaging/systemd/keeperd.service "$systemd/usr/lib/systemd/system/keeperd.service" ||
    fail "the installed unit differs from packaging/systemd/keeperd.service"
# Under /usr/local they name /usr/local/sbin and /usr/local/etc, and no
# program or settings path of the packaging files is left.
install_copies sysv /usr/local
install_copies systemd /usr/local
script=$work/paths/sysv-usr-local/usr/local/etc/init.d/S95keeperd
unit=$work/paths/systemd-usr-local/usr/local/lib/systemd/system/keeperd.service
for copy in "$script" "$work/paths/sysv-usr-local/usr/local/etc/default/keeperd" "$unit"; do
    [ -f "$copy" ] || fail "no $copy"
    if grep -nE '(^|[^A-Za-z0-9_.])/(usr/s?bin|etc)/' "$copy"; then
        fail "${copy##*/} under the prefix /usr/local still names the paths above"
    fi
done
grep -q '/usr/local/sbin/' "$script" || fail "S95keeperd doesn't name /usr/local/sbin"
grep -q '/usr/local/etc/default/' "$script" || fail "S95keeperd doesn't name /usr/local/etc/default"
grep -qx "ExecStart=/usr/local/sbin/keeperd \$KEEPERD_ARGS" "$unit" ||
    fail "the unit doesn't start /usr/local/sbin/keeperd"
grep -qx 'EnvironmentFile=-/usr/local/etc/default/keeperd' "$unit" ||
    fail "the unit doesn't read /usr/local/etc/default/keeperd"

echo "== a moved store reaches every installed file"
# The second folder's build again, with the store on a partition of its
# own: every component installed, and the router's again with the unit.
moved=/data/nvram/nvram
store_build() { # INIT [OPTION...]: configures the second folder's build
    local init=$1
    shift
    configure "$work/second-folder/source" "$work/second-folder/build" -DBUILD_TESTING=OFF \
        -DKEEPERD_INIT_SYSTEM="$init" -DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE="$moved" "$@"
}
store_build sysv
cmake --build "$work/second-folder/build" -j 2 >"$work/moved.build.log" 2>&1 ||
    { cat "$work/moved.build.log"; fail "the build with the store in $moved failed"; }
DESTDIR="$work/moved" cmake --install "$work/second-folder/build" >/dev/null
store_build systemd
DESTDIR="$work/moved-unit" cmake --install "$work/second-folder/build" --component router >/dev/null
moved_unit=$work/moved-unit/usr/lib/systemd/system/keeperd.service
if grep -rlaF /var/lib/nvram "$work/moved" "$work/moved-unit"; then
    fail "the files above still name the default store, /var/lib/nvram"
fi
for f in usr/sbin/keeperd usr/bin/nvram usr/share/man/man8/keeperd.8 usr/share/man/man8/nvram.8; do
    grep -qaF "$moved" "$work/moved/$f" || fail "/$f doesn't name the store $moved"
done
for tree in "$work/moved" "$work/moved-unit"; do
    grep -qx "#NVRAM_COMMIT_FILE=$moved" "$tree/etc/default/keeperd" ||
        fail "/etc/default/keeperd doesn't show the store $moved"
done
# Outside /var/lib, systemd doesn't make the folder: the unit leaves it
# writable and waits for its file system to be mounted.
for line in "ReadWritePaths=${moved%/*}" "RequiresMountsFor=${moved%/*}"; do
    grep -qx "$line" "$moved_unit" || fail "the unit for the store $moved lacks $line"
done
! grep -n '^StateDirectory' "$moved_unit" || fail "the unit for the store $moved has a StateDirectory="
# Under /var/lib, systemd makes it: a state directory, in a folder of its own.
store_build systemd -DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE=/var/lib/keeperd/store/nvram
generated=$work/second-folder/build/generated/packaging/keeperd.service
for line in StateDirectory=keeperd/store RequiresMountsFor=/var/lib/keeperd/store; do
    grep -qx "$line" "$generated" || fail "the unit for /var/lib/keeperd/store/nvram lacks $line"
done
! grep -n '^ReadWritePaths=.*keeperd' "$generated" || fail "that unit names the folder writable"
# A path with a blank, which the settings file and the unit would split.
if cmake -S "$work/second-folder/source" -B "$work/blank" "${no_lookups[@]}" -DBUILD_TESTING=OFF \
    -DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE="/data/my store/nvram" >"$work/blank.log" 2>&1; then
    fail "a store path with a blank was taken"
fi
grep -q 'KEEPERD_DEFAULT_NVRAM_COMMIT_FILE is named in the settings file' "$work/blank.log" ||
    { cat "$work/blank.log"; fail "the refusal of a path with a blank doesn't say why"; }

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
# sysroot FOLDER TREE UNIT: FOLDER holds the installed TREE, the machine's
# units and UNIT, as keeperd.service.
sysroot() {
    mkdir -p "$1/usr/lib/systemd"
    cp -a "$2/." "$1/"
    cp -a /usr/lib/systemd/system "$1/usr/lib/systemd/"
    cp "$3" "$1/usr/lib/systemd/system/keeperd.service"
}
# The unit's Documentation= page is looked up in the installed tree.
man_check=--man=no
command -v man >/dev/null && man_check=--man=yes
verify() { # SYSROOT: systemd-analyze verify finds nothing to say
    out=$(MANPATH="$1/usr/share/man" systemd-analyze verify "$man_check" --root="$1" \
        keeperd.service 2>&1) ||
        fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
}
sysroot=$work/sysroot
sysroot "$sysroot" "$root" "$systemd/usr/lib/systemd/system/keeperd.service"
verify "$sysroot"
sysroot "$work/moved-sysroot" "$work/moved" "$moved_unit"
verify "$work/moved-sysroot"
rating=$(systemd-analyze security --offline=true --root="$sysroot" keeperd.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for keeperd.service: //p')
echo "systemd-analyze security: $rating"
# The threshold is on the scale of 0 to 100 behind the rating's 0.0 to 10.0.
systemd-analyze security --offline=true --threshold=40 --root="$sysroot" keeperd.service \
    >/dev/null 2>&1 || fail "the unit's sandbox is rated $rating, more than 4.0"
# What is left off says why, each in a comment of its own.
for setting in PrivateDevices ProtectKernelTunables ProtectProc ProcSubset PrivateTmp; do
    grep -qE "^$setting=|^# $setting=.* would " packaging/systemd/keeperd.service ||
        fail "the unit neither sets $setting nor says what it would break"
done

echo "== versions, CMake, maintainer, homepage and license"
for program in usr/sbin/keeperd usr/sbin/keeperd-check usr/bin/nvram usr/bin/fwstamp usr/bin/fwinfo \
    usr/bin/keeperd-sim; do
    [ "$("$root/$program" --version)" = "${program##*/} $version" ] || fail "$program --version"
done
grep -qx "PKG_VERSION:=$version" packaging/openwrt/Makefile || fail "packaging/openwrt/Makefile"
grep -qx "KEEPERD_VERSION = $version" packaging/buildroot/keeperd.mk ||
    fail "packaging/buildroot/keeperd.mk"
# Changes not yet released gather under "[Unreleased]" above the release.
[ "$(sed -n 's/^## \[\([^]]*\)\].*/\1/p' CHANGELOG.md | grep -vx Unreleased | head -n 1)" = "$version" ] ||
    fail "CHANGELOG.md's latest release is not $version"
[ "$(dpkg-parsechangelog -l debian/changelog -S Version)" = "$version" ] ||
    fail "debian/changelog doesn't start at $version"
# The CMake that the plain build asks for is the one the packages ask for.
cmake_min=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9]*\.[0-9]*\)).*/\1/p' CMakeLists.txt)
for config in packaging/buildroot/Config.in packaging/buildroot/Config.in.host; do
    grep -qx "	select BR2_HOST_CMAKE_AT_LEAST_${cmake_min/./_}" "$config" ||
        fail "$config doesn't select BR2_HOST_CMAKE_AT_LEAST_${cmake_min/./_}"
done
grep -q "cmake (>= $cmake_min)" debian/control || fail "debian/control doesn't ask for cmake $cmake_min"
# One maintainer and one homepage (placeholders until real ones exist) in
# every package.
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
homepage=$(sed -n 's/^Homepage: //p' debian/control)
if [ -z "$maintainer" ] || [ -z "$homepage" ]; then
    fail "debian/control lacks Maintainer or Homepage"
fi
grep -qxF "Upstream-Contact: $maintainer" debian/copyright || fail "debian/copyright's contact"
grep -qxF "Source: $homepage" debian/copyright || fail "debian/copyright's source"
grep -qF " -- $maintainer  " debian/changelog || fail "debian/changelog's maintainer"
grep -qxF "PKG_MAINTAINER:=$maintainer" packaging/openwrt/Makefile || fail "PKG_MAINTAINER"
grep -qxF "  URL:=$homepage" packaging/openwrt/Makefile || fail "the OpenWrt package's URL"
for config in packaging/buildroot/Config.in packaging/buildroot/Config.in.host; do
    grep -qxF "	  $homepage" "$config" || fail "$config's help doesn't end with $homepage"
done
grep -qx "sha256  $(sha256sum LICENSE | cut -d' ' -f1)  LICENSE" packaging/buildroot/keeperd.hash ||
    fail "packaging/buildroot/keeperd.hash has another hash of LICENSE"

echo "check-install: all checks passed"
