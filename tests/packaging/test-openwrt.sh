#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/packaging/test-openwrt.sh
#
# The OpenWrt package keeps the store's committed copy where it survives a
# reboot and a sysupgrade: the default that packaging/openwrt/Makefile
# builds in (KEEPERD_DEFAULT_NVRAM_COMMIT_FILE) is in /etc, the writable
# flash (/var, /tmp and /run are RAM there). The package's install recipe
# writes that path into /lib/upgrade/keep.d/keeperd and the uci file, and
# the project configured with the Makefile's CMake options compiles the
# store with it; all of this again with the store moved to /data/nvram,
# where no file of the package may name the default any more.
#
# OpenWrt's build tree isn't here: the Makefile runs under GNU make with
# stand-ins for what it takes from rules.mk and package.mk (the INSTALL_*
# and SED commands, BuildPackage), with empty files in place of the
# programs that the package installs.
#
# The init script ends the announcers with the same code as S95keeperd,
# which the start script test runs for real.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/../.."
temp_dir
package=packaging/openwrt

top=$work/openwrt
mkdir -p "$top/include" "$work/pkg/usr/sbin" "$work/pkg/usr/bin"
: >"$work/pkg/usr/sbin/keeperd"
: >"$work/pkg/usr/sbin/keeperd-check"
: >"$work/pkg/usr/bin/nvram"
cat >"$top/rules.mk" <<'EOF'
INCLUDE_DIR:=$(TOPDIR)/include
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
SED:=sed -i -e
EOF
: >"$top/include/host-build.mk"
: >"$top/include/cmake.mk"
cat >"$top/include/package.mk" <<'EOF'
define BuildPackage
options:
	@printf '%s\n' $$(CMAKE_OPTIONS)
install:
	$$(call Package/$(1)/install,$$(ROOT))
endef
EOF
# package NAME [VARIABLE=VALUE...]: the package's CMake options in
# $work/NAME.options and its files in $work/NAME.
package() {
    local name=$1
    shift
    local run=(make -s -C "$package" TOPDIR="$top" PKG_INSTALL_DIR="$work/pkg" ROOT="$work/$name"
        "$@")
    if ! { "${run[@]}" options >"$work/$name.options" && "${run[@]}" install; } \
        >"$work/$name.log" 2>&1; then
        cat "$work/$name.log"
        fail "the package's Makefile failed ($name)"
    fi
}

# check NAME COMMIT OTHER...: the package NAME keeps the committed copy
# COMMIT, compiles it in, and names none of the paths OTHER.
check() {
    local name=$1 commit=$2 root=$work/$1 keep
    shift 2
    grep -qxF -- "-DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE=$commit" "$work/$name.options" ||
        fault "$name: CMAKE_OPTIONS don't build in $commit"
    keep=$(grep -v '^#' "$root/lib/upgrade/keep.d/keeperd" || true)
    [ "$keep" = "$commit" ] ||
        fault "$name: /lib/upgrade/keep.d/keeperd keeps '$keep', not $commit: sysupgrade drops it"
    grep -qxF "	#option nvram_commit_file '$commit'" "$root/etc/config/keeperd" ||
        fault "$name: /etc/config/keeperd shows another default for nvram_commit_file"
    if grep -rn '@[A-Z_]*@' "$root"; then
        fault "$name: the package's files hold placeholders"
    fi
    local other
    for other in "$@"; do
        if grep -rnF -- "$other" "$root"; then
            fault "$name: the package's files name $other"
        fi
    done
    # The option reaches the store's compile.
    xargs -a "$work/$name.options" -d '\n' cmake -S . -B "$work/$name.build" \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/$name.configure.log" 2>&1 ||
        { cat "$work/$name.configure.log"; fail "$name: configure failed"; }
    grep -F 'nvram_store.cpp' "$work/$name.build/compile_commands.json" | grep '"command"' |
        grep -qF -- '-DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE=\\\"'"$commit"'\\\"' ||
        fault "$name: the store is not compiled with the default $commit"
}

package default
commit=$(sed -n 's/^-DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE=//p' "$work/default.options")
case "$commit" in
/etc/?*) ;;
*) fail "the committed copy's default '$commit' is not in /etc, which survives a reboot" ;;
esac
check default "$commit" /var/lib/nvram
moved=/data/nvram/nvram
package moved KEEPERD_DEFAULT_NVRAM_COMMIT_FILE=$moved
check moved "$moved" "$commit" /var/lib/nvram

# stop_announcers of a script, without its `local` line and the blank after it.
announcers() {
    sed -n '/^stop_announcers() {$/,/^}$/p' "$1" | sed '/^\tlocal /,/^$/d'
}
[ -n "$(announcers packaging/buildroot/S95keeperd)" ] || fail "S95keeperd has no stop_announcers"
diff <(announcers packaging/buildroot/S95keeperd) <(announcers "$package/files/keeperd.init") ||
    fault "the init script ends the announcers otherwise than S95keeperd"

[ "$faults" -eq 0 ] || exit 1
echo "OpenWrt: the committed copy defaults to $commit, and moves to $moved, kept by sysupgrade"
