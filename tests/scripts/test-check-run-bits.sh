#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/scripts/test-check-run-bits.sh
#
# scripts/check-run-bits.sh on a fixture checkout: it names each command of
# the documents and each script whose run bit git lacks, lets a file that
# is listed with another mode be, and passes once the bits are set.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-run-bits.sh
temp_dir

repo=$work/repo
mkdir -p "$repo"/{scripts,bench,router,packaging/buildroot,docs,tests}
cd "$repo"
git init -q
script() { # PATH: a shell script
    printf '#!/bin/sh\necho %s\n' "$1" >"$1"
}
script scripts/main.sh
script scripts/inline.sh
script scripts/continued.sh
script bench/run.sh
script router/boot.sh
script packaging/buildroot/S95keeperd
script tests/helper.sh
printf '#!/usr/bin/env python3\nprint()\n' >router/timeline.py
printf 'not a script\n' >packaging/settings
printf '# Sourced\n' >scripts/lib.sh
cat >README.md <<'MD'
# Fixture

```sh
scripts/main.sh      # the main job
DESTDIR=/tmp/x cmake --install build && bench/run.sh
build/default/tool --help
```

Also `scripts/inline.sh`, `scripts/lib.sh` and `docs/GUIDE.md`.
MD
cat >docs/GUIDE.md <<'MD'
```
cd somewhere; scripts/continued.sh \
    --option
scripts/missing.sh
```

```text
scripts/diagram.sh ── a drawing, not a command
```
MD
git add .
git update-index --chmod=+x bench/run.sh

run_check() { # runs the check, output in $work/out; gives its exit status
    local status=0
    "$check" "$repo" >"$work/out" 2>&1 || status=$?
    return $status
}

if run_check; then
    fault "the check passed on the fixture"
fi
# Each fault, and nothing else.
expected=(
    "README.md:4 runs scripts/main.sh, which git holds with mode 100644"
    "README.md:9 runs scripts/inline.sh, which git holds with mode 100644"
    "docs/GUIDE.md:2 runs scripts/continued.sh, which git holds with mode 100644"
    "docs/GUIDE.md:4 runs scripts/missing.sh, which git doesn't track"
    "router/boot.sh starts with #! but git holds it with mode 100644"
    "router/timeline.py starts with #! but git holds it with mode 100644"
    "scripts/inline.sh starts with #! but git holds it with mode 100644"
    "scripts/main.sh starts with #! but git holds it with mode 100644"
    "scripts/continued.sh starts with #! but git holds it with mode 100644"
)
for fault in "${expected[@]}"; do
    grep -qF "check-run-bits: $fault" "$work/out" || fault "not reported: $fault"
done
reported=$(grep -c '^check-run-bits: .* \(runs\|starts with\) ' "$work/out" || true)
[ "$reported" -eq ${#expected[@]} ] || fault "$reported faults reported, not ${#expected[@]}"
for name in S95keeperd bench/run.sh tests/helper.sh packaging/settings scripts/lib.sh build/default \
    scripts/diagram.sh; do
    if grep -F "$name" "$work/out"; then
        fault "reported: $name"
    fi
done

# With the bits set, only the missing script is left; without it, all is well.
git update-index --chmod=+x scripts/main.sh scripts/inline.sh scripts/continued.sh \
    router/boot.sh router/timeline.py
if run_check || [ "$(grep -c ' runs \| starts with ' "$work/out")" -ne 1 ]; then
    fault "with the bits set: $(cat "$work/out")"
fi
sed -i '/missing/d' docs/GUIDE.md
run_check || fault "the fixed fixture fails: $(cat "$work/out")"

# A listed file whose mode is no longer tracked is noticed.
git rm -q --cached packaging/buildroot/S95keeperd
if run_check || ! grep -q 'S95keeperd, listed with another mode, is no longer tracked' "$work/out"; then
    fault "an untracked listed file: $(cat "$work/out")"
fi

[ "$faults" -eq 0 ] || { cat "$work/out"; exit 1; }
echo "check-run-bits finds every fault of the fixture, and passes once they are mended"
