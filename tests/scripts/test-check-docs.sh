#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/scripts/test-check-docs.sh
#
# scripts/check-docs.sh on a fixture checkout: it names a setting that the
# code reads and the environment table lacks, one the table names and no
# code reads, one the packaging hands keeperd unlisted, a second table's
# rows and entries, a link to a missing document or heading, a missing
# document named as a path, a program's page named in the wrong section, an
# installed file that names a document, a section of a page and a heading
# of a document that the code points at and that are not there, and a man
# page that doesn't lint;
# and it passes once they are mended.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-docs.sh
temp_dir

repo=$work/repo
mkdir -p "$repo"/{keeperd,man,docs,packaging/buildroot}
cd "$repo"
git init -q
printf 'add_executable(keeperd main.cpp)\nadd_executable(nvram tool.cpp)\n' >keeperd/CMakeLists.txt
cat >keeperd/main.cpp <<'CPP'
const char *one = getenv("KEEPERD_ONE");
const char *two = host::setting("NVRAM_TWO", "/var/two");
const char *added = getenv("KEEPERD_NEW");
const char *const see[] = {"keeperd(8), ENVIRONMENT", "keeperd(8), NO SUCH",
                           "docs/A.md, \"Present\"", "docs/A.md, \"Absent\""};
CPP
cat >packaging/buildroot/S95keeperd <<'SH'
#!/bin/sh
case "$name" in
KEEPERD_ARGS) args=$value ;;
esac
exec env -i KEEPERD_PIDFILE=/var/run/keeperd.pid /usr/sbin/keeperd $args
SH
printf '# Settings; see docs/PLATFORM.md.\nKEEPERD_ONE=1\n#NVRAM_TWO=/var/two\n' >packaging/keeperd.default
# page NAME SECTION ENTRIES SEE-ALSO [EXTRA]: a man page.
page() {
    {
        printf '.TH %s %s 2026-12-14 "x @PROJECT_VERSION@" "y"\n.SH NAME\n%s \\- z\n' \
            "${1^^}" "$2" "$1"
        printf '.SH DESCRIPTION\nText.\n%s\n.SH ENVIRONMENT\n' "${5:-}"
        for entry in $3; do
            printf '.TP\n.B %s\nA setting.\n' "$entry"
        done
        printf '.SH SEE ALSO\n.BR %s\n' "$4"
    } >"man/$1.$2"
}
page keeperd 8 "KEEPERD_ARGS KEEPERD_ONE NVRAM_TWO KEEPERD_OLD" "nvram (1)" ".XY unknown"
page nvram 8 "NVRAM_TWO" "keeperd (8)"
cat >README.md <<'MD'
# Fixture

[a document](docs/A.md#present), [gone](docs/GONE.md),
[no such heading](docs/A.md#absent), [a folder](docs).
Also `docs/MISSING.md`, `docs/PLATFORM.md`, keeperd(1) and nvram(8).
MD
cat >docs/A.md <<'MD'
# A

## Present

| Setting | Meaning |
|---|---|
| `KEEPERD_ONE` | one |

[back](../README.md), [here](#present), [there](PLATFORM.md) and
[away](https://example.org/x.md).
MD
printf '# Platform\n' >docs/PLATFORM.md
git add .

run_check() { # runs the check, output in $work/out; gives its exit status
    local status=0
    "$check" "$repo" >"$work/out" 2>&1 || status=$?
    return $status
}
at() { # FILE TEXT: FILE:LINE of TEXT's first line in FILE
    echo "$1:$(grep -nF -- "$2" "$1" | head -n 1 | cut -d: -f1)"
}

if run_check; then
    fault "the check passed on the fixture"
fi
# Each fault, and nothing else but the man page's lint.
expected=(
    "keeperd/main.cpp reads KEEPERD_NEW, which man/keeperd.8's ENVIRONMENT doesn't name"
    "man/keeperd.8's ENVIRONMENT names KEEPERD_OLD, which no code reads"
    "packaging/buildroot/S95keeperd hands keeperd KEEPERD_PIDFILE, which man/keeperd.8's ENVIRONMENT doesn't name"
    "$(at docs/A.md "| \`KEEPERD_ONE\`") has an entry of KEEPERD_ONE"
    "$(at man/nvram.8 '.B NVRAM_TWO') has an entry of NVRAM_TWO"
    "$(at README.md 'gone') links to docs/GONE.md, which is not there"
    "$(at README.md 'no such heading') links to docs/A.md#absent: docs/A.md has no heading #absent"
    "$(at README.md 'MISSING') names docs/MISSING.md, which is not there"
    "$(at README.md 'keeperd(1)') names keeperd(1), but there is no man/keeperd.1"
    "$(at man/keeperd.8 '.BR nvram (1)') names nvram(1), but there is no man/nvram.1"
    "$(at packaging/keeperd.default 'PLATFORM') names docs/PLATFORM.md, which is not installed with it"
    "keeperd's code points at keeperd(8), NO SUCH, which the page has no section of"
    "keeperd's code points at docs/A.md, \"Absent\", which is no heading there"
)
for text in "${expected[@]}"; do
    grep -qF "check-docs: $text" "$work/out" || fault "not reported: $text"
done
lint=$(at man/keeperd.8 '.XY')
grep -q "${lint}.*unknown macro" "$work/out" || fault "mandoc's lint of $lint is not reported"
others=$(grep '^check-docs: ' "$work/out" | grep -vc "${lint}\|faults: " || true)
[ "$others" -eq ${#expected[@]} ] || fault "$others faults reported besides the lint, not ${#expected[@]}"
for name in 'docs/A.md#present' 'links to ../README.md' 'links to #present' 'links to PLATFORM.md' \
    'https:' 'nvram(8)' 'links to docs,' 'KEEPERD_ARGS' 'names docs/PLATFORM.md, which is not there' \
    'keeperd(8), ENVIRONMENT' '"Present"'; do
    if grep '^check-docs: ' "$work/out" | grep -F -- "$name"; then
        fault "reported: $name"
    fi
done

# Mended, the fixture passes.
sed -i -e '/KEEPERD_NEW/d' -e 's/NO SUCH/SEE ALSO/; s/Absent/Present/' keeperd/main.cpp
printf 'const char *pid = getenv("KEEPERD_PIDFILE");\n' >>keeperd/main.cpp
page keeperd 8 "KEEPERD_ARGS KEEPERD_ONE NVRAM_TWO KEEPERD_PIDFILE" "nvram (8)"
page nvram 8 "" "keeperd (8)"
sed -i 's/; see docs\/PLATFORM.md//' packaging/keeperd.default
sed -i '/KEEPERD_ONE/d' docs/A.md
sed -i -e 's/, \[gone\](docs\/GONE.md)//; s/#absent/#a/; s/keeperd(1)/keeperd(8)/' \
    -e "s/\`docs\/MISSING.md\`, //" README.md
run_check || fault "the mended fixture fails: $(cat "$work/out")"

[ "$faults" -eq 0 ] || { cat "$work/out"; exit 1; }
echo "check-docs finds every fault of the fixture, and passes once they are mended"
