#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/scripts/test-setup.sh
#
# scripts/setup.sh's jobs:
#  - --list: the router's set holds no package that only the tests need,
#    the tests' set holds all of those and the router's, so does all's;
#  - what it asks apt for, with stand-ins for apt-get, dpkg, dpkg-query and
#    id on PATH (nothing is installed): on a machine with nothing, the
#    router's job adds the two ARM architectures and installs exactly the
#    router's set, with no progress output; with all of it there, it runs
#    nothing and prints nothing; not as root, it names what is missing and
#    fails without calling apt;
#  - the demo's job asks for the plain build's packages alone, and a user
#    who has them runs it without root, ARM architectures or apt.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
setup=$(cd "$(dirname "$0")/../.." && pwd)/scripts/setup.sh
temp_dir


# Packages that only the tests and the packaging checks need.
test_only=(lintian debhelper dpkg-dev build-essential autoconf automake libtool python3-flake8
    python3-magic rsync wget unzip bc patch file libgtest-dev libgmock-dev googletest
    libbenchmark-dev zlib1g-dev clang clang-format libclang-rt-14-dev shellcheck mandoc groff-base
    strace libfaketime g++-i686-linux-gnu qemu-user libc6-i386 lib32stdc++6 systemd git g++)
"$setup" --list router >"$work/router"
"$setup" --list tests >"$work/tests"
"$setup" --list all >"$work/all"
for p in "${test_only[@]}"; do
    ! grep -qx "$p" "$work/router" || fault "the router's set holds $p"
    grep -qx "$p" "$work/tests" || fault "the tests' set lacks $p"
done
for p in qemu-system-arm g++-arm-linux-gnueabi device-tree-compiler cpio kmod e2fsprogs busybox; do
    grep -qx "$p" "$work/router" || fault "the router's set lacks $p"
done
[ -z "$(comm -23 "$work/router" "$work/tests")" ] || fault "the tests' set lacks some of the router's"
[ -z "$(comm -23 "$work/tests" "$work/all")" ] || fault "all lacks some of the tests' set"
status=0
"$setup" --list nonsense >/dev/null 2>&1 || status=$?
[ $status -eq 2 ] || fault "--list nonsense: exit status $status, not 2"

# The stand-ins: dpkg-query knows the packages in $work/installed, dpkg the
# architectures in $work/archs; id -u says $work/uid; apt-get and dpkg
# --add-architecture record their calls in $work/calls.
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<SH
#!/bin/sh
for p in "\$@"; do
    case "\$p" in -*) continue ;; esac
    grep -qx "\$p" "$work/installed" && echo "\$p install ok installed"
done
exit 0
SH
cat >"$work/bin/dpkg" <<SH
#!/bin/sh
case "\$1" in
--print-foreign-architectures) cat "$work/archs" ;;
*) echo "dpkg \$*" >>"$work/calls" ;;
esac
SH
cat >"$work/bin/apt-get" <<SH
#!/bin/sh
echo "apt-get \$*" >>"$work/calls"
SH
cat >"$work/bin/id" <<SH
#!/bin/sh
[ "\$1" = -u ] && exec cat "$work/uid"
exec /usr/bin/id "\$@"
SH
chmod +x "$work"/bin/*

# run UID INSTALLED ARCHS [JOB]: setup.sh JOB (default router) on that
# machine; its output in $work/out, its calls in $work/calls; gives its
# exit status.
run() {
    echo "$1" >"$work/uid"
    printf '%s\n' "$2" >"$work/installed"
    printf '%s\n' "$3" >"$work/archs"
    : >"$work/calls"
    local status=0
    PATH="$work/bin:$PATH" "$setup" "${4:-router}" >"$work/out" 2>&1 || status=$?
    return $status
}

run 0 "" "" || fault "a bare machine, as root: $(cat "$work/out")"
{
    echo "dpkg --add-architecture armel"
    echo "dpkg --add-architecture armhf"
    echo "apt-get -qq -o Dpkg::Use-Pty=0 update"
    echo "apt-get -qq -o Dpkg::Use-Pty=0 install -y --no-install-recommends $(xargs <"$work/router")"
} >"$work/expected"
diff "$work/expected" "$work/calls" || fault "a bare machine: other calls than expected"

run 0 "$(cat "$work/router")" "$(printf 'armel\narmhf')" || fault "all there: $(cat "$work/out")"
[ ! -s "$work/calls" ] || fault "all there, it ran: $(cat "$work/calls")"
[ ! -s "$work/out" ] || fault "all there, it printed: $(cat "$work/out")"

# Only the architectures missing: the package lists are updated for them.
run 0 "$(cat "$work/router")" "" || fault "no architectures: $(cat "$work/out")"
grep -qx "apt-get -qq -o Dpkg::Use-Pty=0 update" "$work/calls" || fault "no update for the new architectures"
! grep -q install "$work/calls" || fault "no architectures: it installed"

missing=$(grep -vx -e cpio -e kmod "$work/router")
if run 1000 "$missing" "$(printf 'armel\narmhf')"; then
    fault "not root, with packages missing: exit status 0"
fi
grep -q "missing packages: cpio kmod; run as root" "$work/out" || fault "not root: $(cat "$work/out")"
[ ! -s "$work/calls" ] || fault "not root, it ran: $(cat "$work/calls")"

[ "$("$setup" --list demo | xargs)" = "cmake g++ make" ] || fault "the demo's set: $("$setup" --list demo | xargs)"
run 1000 "$(printf 'cmake\ng++\nmake')" "" demo || fault "the demo, not root: $(cat "$work/out")"
[ ! -s "$work/calls" ] || fault "the demo, not root, it ran: $(cat "$work/calls")"
[ ! -s "$work/out" ] || fault "the demo, not root, it printed: $(cat "$work/out")"
if run 1000 "$(printf 'cmake\nmake')" "" demo; then
    fault "the demo without g++, not root: exit status 0"
fi
grep -q "missing packages: g++; run as root" "$work/out" || fault "the demo without g++: $(cat "$work/out")"

[ "$faults" -eq 0 ] || exit 1
echo "setup.sh: the router's set holds no test-only package, and apt is asked for it alone"
