#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-run-bits.sh [CHECKOUT]
#
# Checks that what is meant to be run runs from a fresh clone of CHECKOUT
# (default: this one), whose git index gives each file's mode:
#  - every command that README.md or a document in docs/ shows in a code
#    block (not one fenced as text), and that starts with a file of the
#    repository
#    (scripts/router.sh ...), names a tracked file with its run bit; one
#    under build/ is what a build makes, and is not checked;
#  - so does every piece of inline code in README.md that names a tracked
#    file starting with #! (`scripts/demo.sh`);
#  - every tracked file under scripts/, bench/, router/ and packaging/ that
#    starts with #! has its run bit, except the files listed in this script
#    whose packaging wants another mode.
# Needs only git. Prints each fault and fails when there is one.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -le 1 ] || usage_error
top=$(cd "${1:-$(dirname "$0")/..}" && git rev-parse --show-toplevel) ||
    fail "${1:-the project} is not a git checkout"
cd "$top"

# Files that start with #! but are committed without the run bit, each with
# the reason.
declare -A other_mode=(
    [packaging/buildroot/S95keeperd]="Buildroot's keeperd.mk installs it with mode 0755 itself, and
        utils/check-package warns about an executable file in a package's folder"
)

declare -A mode
while read -r m _ _ path; do
    mode[$path]=$m
done < <(git ls-files -s)


# The first word of each command in the code blocks of the documents given
# (after variable settings, and each part of a list or pipeline on its own),
# and with "inline", the first word of each piece of inline code elsewhere;
# each as FILE:LINE WORD, or FILE:LINE inline WORD.
commands() {
    awk -v inline="$1" '
        function words(text, where, kind,    n, parts, i, j, w, k) {
            gsub(/\$\(/, ";", text)
            n = split(text, parts, /&&|\|\||[;|()]/)
            for (i = 1; i <= n; i++) {
                k = split(parts[i], w, /[ \t]+/)
                for (j = 1; j <= k; j++) {
                    if (w[j] == "" || w[j] ~ /^[A-Za-z_][A-Za-z0-9_]*=/ || w[j] == "sudo" ||
                        w[j] == "exec" || w[j] == "time")
                        continue
                    print where, kind w[j]
                    break
                }
            }
        }
        FNR == 1 { block = 0; joined = "" }
        # A block fenced as text (a diagram, a sample of output) shows no
        # commands.
        /^[ \t]*```/ { text = !block && /```[ \t]*text[ \t]*$/; block = !block; next }
        block && text { next }
        block {
            line = $0
            sub(/(^|[ \t])#.*/, "", line)
            # A line that ends in a backslash goes on in the next one.
            if (joined == "")
                start = FNR
            joined = joined line
            if (sub(/\\$/, " ", joined))
                next
            words(joined, FILENAME ":" start, "")
            joined = ""
            next
        }
        inline {
            line = $0
            while (match(line, /`[^`]+`/)) {
                words(substr(line, RSTART + 1, RLENGTH - 2), FILENAME ":" FNR, "inline ")
                line = substr(line, RSTART + RLENGTH)
            }
        }' "${@:2}"
}

# A path of the repository, as a command names it: relative, with a slash.
repo_path() {
    case "$1" in
    /* | '~'* | '$'* | -* | *'*'* | *[![:print:]]* | */) return 1 ;;
    */*) return 0 ;;
    *) return 1 ;;
    esac
}

starts_with_hashbang() {
    [ "$(head -c 2 "$1" 2>/dev/null)" = '#!' ]
}

docs=(README.md)
for doc in docs/*.md; do
    [ -e "$doc" ] && docs+=("$doc")
done
checked=0
while read -r where word extra; do
    if [ "$word" = inline ]; then
        path=${extra#./}
        if ! repo_path "$path" || [ -z "${mode[$path]:-}" ] || ! starts_with_hashbang "$path"; then
            continue
        fi
    else
        path=${word#./}
        repo_path "$path" || continue
        case "$path" in build/*) continue ;; esac
    fi
    checked=$((checked + 1))
    if [ -z "${mode[$path]:-}" ]; then
        fault "$where runs $path, which git doesn't track"
    elif [ "${mode[$path]}" != 100755 ]; then
        fault "$where runs $path, which git holds with mode ${mode[$path]}, not 100755:" \
            "git update-index --chmod=+x $path"
    fi
done < <({
    commands inline README.md
    [ ${#docs[@]} -eq 1 ] || commands "" "${docs[@]:1}"
} | sort -u)

for path in "${!mode[@]}"; do
    case "$path" in
    scripts/* | bench/* | router/* | packaging/*) ;;
    *) continue ;;
    esac
    if [ "${mode[$path]}" != 100644 ] || ! starts_with_hashbang "$path" ||
        [ -n "${other_mode[$path]:-}" ]; then
        continue
    fi
    fault "$path starts with #! but git holds it with mode 100644:" \
        "git update-index --chmod=+x $path (or list it in scripts/check-run-bits.sh with the reason)"
done
for path in "${!other_mode[@]}"; do
    [ -n "${mode[$path]:-}" ] || fault "$path, listed with another mode, is no longer tracked"
done

[ "$faults" -eq 0 ] || fail "faults: $faults"
echo "check-run-bits: $checked commands of the documents and every script's run bit are right"
