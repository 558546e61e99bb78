#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-docs.sh [CHECKOUT]
#
# Checks the documents of CHECKOUT (default: this one) against the code and
# against each other:
#  - keeperd(8)'s ENVIRONMENT, the one table of settings, names every
#    KEEPERD_* and NVRAM_* setting that the code reads (getenv() and
#    setting() in keeperd/ and trust/, and what the start scripts read:
#    $NAME, and the case labels of the settings they pick out) and no
#    other; every setting that the packaging hands keeperd (the settings
#    file, the start script's own, the uci init script's) is in it; no
#    other document has a table row or an entry of one;
#  - every link between documents resolves: relative links of the
#    markdown documents, with their #anchors, the documents and man pages
#    named as paths (docs/NAME.md, NAME.md, man/NAME.N), and each program
#    of ours named as NAME(N), whose page must be man/NAME.N;
#  - what a device installs (the man pages, packaging/keeperd.default, the
#    start scripts, the OpenWrt package's files) names no document that is
#    not installed with it;
#  - each section that keeperd's code points its readers at
#    ("keeperd(8), SECTION", 'docs/NAME.md, "HEADING"', as keeperd --check
#    does) is there;
#  - the man pages lint clean: mandoc -T lint -W warning, and
#    groff -man -ww -z where groff is.
# The documents are README.md, docs/*.md, man/* and packaging/**. Needs git,
# awk and mandoc. Prints each fault and fails when there is one.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -le 1 ] || usage_error
top=$(cd "${1:-$(dirname "$0")/..}" && git rev-parse --show-toplevel) ||
    fail "${1:-the project} is not a git checkout"
cd "$top"
command -v mandoc >/dev/null || fail "mandoc is missing: scripts/setup.sh tests installs it"
temp_dir

# The files of the checkout as git sees them, committed or not.
git ls-files --cached --others --exclude-standard | while IFS= read -r f; do
    [ -e "$f" ] && printf '%s\n' "$f"
done | sort >"$work/files"
listed() { # PATTERN: the files whose path matches the extended regex
    grep -E "$1" "$work/files" || true
}
exists() { # PATH: a file or folder of the checkout
    [ -n "$1" ] && awk -v p="$1" '$0 == p || index($0, p "/") == 1 { found = 1; exit }
        END { exit !found }' "$work/files"
}
match_of() { # REGEX: "FILE NAME" for each "FILE:TEXT" line, NAME the match in TEXT
    awk -v re="$1" '{ i = index($0, ":"); rest = substr($0, i + 1)
        if (match(rest, re)) print substr($0, 1, i - 1), substr(rest, RSTART, RLENGTH) }'
}
mapfile -t markdown < <(listed '^(README\.md|docs/[^/]+\.md)$')
mapfile -t pages < <(listed '^man/[^/]+\.[1-8]$')
mapfile -t packaging < <(listed '^packaging/')
# What a device gets installed.
mapfile -t installed < <(listed '^(man/[^/]+\.[1-8]|packaging/keeperd\.default|packaging/buildroot/S95keeperd|packaging/systemd/keeperd\.service|packaging/openwrt/files/.*)$')

setting='(KEEPERD|NVRAM)_[A-Z0-9_]+'
table=man/keeperd.8

echo "== the environment table"
# FILE NAME lines: what the code reads, what the packaging hands keeperd.
{
    mapfile -t sources < <(listed '^(keeperd|trust)/.*\.(cpp|h)$')
    [ ${#sources[@]} -eq 0 ] ||
        grep -oHE "(getenv|setting)\(\"$setting\"" "${sources[@]}" || true
    for script in packaging/buildroot/S95keeperd packaging/systemd/keeperd.service; do
        [ -f "$script" ] || continue
        grep -oHE "\\$\\{?$setting|^[[:space:]]*$setting\)" "$script" || true
    done
} | match_of "$setting" | sort -u -k2,2 >"$work/read"
{
    if [ -f packaging/keeperd.default ]; then
        sed -nE "s/^#?($setting)=.*/packaging\/keeperd.default \1/p" packaging/keeperd.default
    fi
    if [ -f packaging/buildroot/S95keeperd ]; then
        grep -oE "[[:space:]]$setting=" packaging/buildroot/S95keeperd |
            sed -E 's/^[[:space:]]*/packaging\/buildroot\/S95keeperd /; s/=$//' || true
    fi
    if [ -f packaging/openwrt/files/keeperd.init ]; then
        sed -nE "s/^[[:space:]]*append_env [a-z_]+ ($setting)\$/packaging\/openwrt\/files\/keeperd.init \1/p" \
            packaging/openwrt/files/keeperd.init
    fi
} | sort -u >"$work/handed"
# The entries of ENVIRONMENT: .TP, then .B NAME.
entries() { # PAGE SECTION-REGEX: NAME a line, of the section's .TP entries
    awk -v section="$2" '
        /^\.SH / { on = ($0 ~ "^\\.SH \"?" section "\"?$"); next }
        on && /^\.TP/ { tp = 1; next }
        on && tp && /^\.B / { print $2 }
        { tp = 0 }' "$1"
}
if [ -f "$table" ]; then
    entries "$table" ENVIRONMENT | grep -E "^$setting\$" | sort -u >"$work/table" || true
else
    fault "$table is missing: it holds the environment table"
    : >"$work/table"
fi
while read -r file name; do
    grep -qxF "$name" "$work/table" ||
        fault "$file reads $name, which $table's ENVIRONMENT doesn't name"
done <"$work/read"
while read -r name; do
    grep -q " $name\$" "$work/read" ||
        fault "$table's ENVIRONMENT names $name, which no code reads"
done <"$work/table"
while read -r file name; do
    grep -qxF "$name" "$work/table" ||
        fault "$file hands keeperd $name, which $table's ENVIRONMENT doesn't name"
done <"$work/handed"
# The table is in one place: no other document has a row or an entry of it.
for doc in "${markdown[@]}"; do
    awk -v re="$setting" '/^\| *`/ && match($0, "^\\| *`" re "` *\\|") {
            row = substr($0, RSTART, RLENGTH); match(row, re)
            print FILENAME ":" FNR, substr(row, RSTART, RLENGTH)
        }' "$doc"
done >"$work/rows"
for page in "${pages[@]}"; do
    [ "$page" != "$table" ] || continue
    awk -v setting="^$setting\$" '/^\.TP/ { tp = 1; next }
        tp && /^\.B / && $2 ~ setting { print FILENAME ":" FNR " " $2 }
        { tp = 0 }' "$page"
done >>"$work/rows"
# Build options such as KEEPERD_INIT_SYSTEM have tables of their own.
while read -r where name; do
    if grep -qxF "$name" "$work/table" || grep -q " $name\$" "$work/read"; then
        fault "$where has an entry of $name: the settings are in $table's ENVIRONMENT alone"
    fi
done <"$work/rows"

echo "== links between documents"
# GitHub's anchors of a markdown file's headings, one a line.
anchors() {
    awk '/^```/ { block = !block; next }
        !block && /^#+ / {
            h = tolower($0); sub(/^#+ +/, "", h)
            gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h); print h
        }' "$1"
}
# FILE:LINE TARGET for each relative link of the markdown documents.
for doc in "${markdown[@]}"; do
    awk '/^```/ { block = !block; next }
        !block {
            line = $0
            while (match(line, /\]\([^)]+\)/)) {
                print FILENAME ":" FNR " " substr(line, RSTART + 2, RLENGTH - 3)
                line = substr(line, RSTART + RLENGTH)
            }
        }' "$doc"
done >"$work/links"
while read -r where target; do
    case "$target" in
    http:* | https:* | mailto:*) continue ;;
    esac
    doc=${where%%:*}
    path=${target%%#*}
    anchor=
    [ "$path" = "$target" ] || anchor=${target#*#}
    if [ -z "$path" ]; then
        resolved=$doc
    else
        resolved=$(realpath -m --relative-to=. "$(dirname "$doc")/$path")
    fi
    if ! exists "$resolved"; then
        fault "$where links to $target, which is not there"
    elif [ -n "$anchor" ] && [[ $resolved == *.md ]] && ! anchors "$resolved" | grep -qxF -- "$anchor"; then
        fault "$where links to $target: $resolved has no heading #$anchor"
    fi
done <"$work/links"

# Documents and pages named as paths, in every document and packaging file.
documents=("${markdown[@]}" "${pages[@]}" "${packaging[@]}")
# A link's target is the link check's.
for doc in "${documents[@]}"; do
    { sed -E 's/\]\([^)]*\)/]/g' "$doc" |
        grep -noE '(docs/)?[A-Z][A-Z_]*\.md|man/[a-z0-9-]+\.[1-8]' || true; } | while IFS=: read -r line name; do
        echo "$doc:$line $name"
    done
done >"$work/named"
while read -r where name; do
    doc=${where%%:*}
    case "$name" in
    docs/* | man/*) exists "$name" || fault "$where names $name, which is not there" ;;
    *)
        exists "$(dirname "$doc")/$name" || exists "$name" || exists "docs/$name" ||
            fault "$where names $name, which is not there"
        ;;
    esac
done <"$work/named"

# Our programs, as the build makes them, named as NAME(N).
mapfile -t programs < <({
    mapfile -t cmake_files < <(listed '^(keeperd|fwstamp|trust)/(.*/)?CMakeLists\.txt$')
    [ ${#cmake_files[@]} -eq 0 ] || cat "${cmake_files[@]}"
} | sed -nE 's/^[[:space:]]*add_executable\(([a-z][a-z0-9-]*)[[:space:]].*/\1/p' | sort -u)
for doc in "${documents[@]}"; do
    { sed 's/\\-/-/g' "$doc" | grep -noE '(^\.BR? +)?[a-z][a-z0-9-]* ?\([1-8]\)' || true; } |
        while IFS=: read -r line ref; do
            ref=${ref#.BR }
            ref=${ref#.B }
            echo "$doc:$line ${ref// /}"
        done
done >"$work/refs"
while read -r where ref; do
    name=${ref%(*}
    section=${ref#*(}
    section=${section%)}
    for program in "${programs[@]}"; do
        [ "$program" = "$name" ] || continue
        exists "man/$name.$section" || fault "$where names $ref, but there is no man/$name.$section"
    done
done <"$work/refs"

echo "== the sections that keeperd --check points at"
# Its lines name "keeperd(8), SECTION" and 'docs/NAME.md, "HEADING"': each
# must be a section of the page or a heading of the document.
mapfile -t code < <(listed '^keeperd/.*\.cpp$')
while read -r section; do
    grep -qE "^\.S[HS] \"?$section\"?\$" man/keeperd.8 ||
        fault "keeperd's code points at keeperd(8), $section, which the page has no section of"
done < <({ [ ${#code[@]} -eq 0 ] || grep -ohE 'keeperd\(8\), [A-Z][A-Z ]*[A-Z]' "${code[@]}"; } |
    sed 's/^keeperd(8), //' | sort -u)
while IFS='|' read -r doc heading; do
    if [ ! -f "$doc" ] || ! awk -v h="$heading" '/^```/ { block = !block; next }
        !block && /^#+ / { sub(/^#+ +/, ""); if ($0 == h) found = 1 }
        END { exit !found }' "$doc"; then
        fault "keeperd's code points at $doc, \"$heading\", which is no heading there"
    fi
done < <({ [ ${#code[@]} -eq 0 ] || grep -ohE 'docs/[A-Z]+\.md, \\"[^"\\]+\\"' "${code[@]}"; } |
    sed -E 's/^(docs\/[A-Z]+\.md), \\"(.*)\\"$/\1|\2/' | sort -u)

echo "== what a device installs"
for file in "${installed[@]}"; do
    { grep -noE '(docs/[A-Za-z0-9_-]+\.md|[A-Z][A-Z_]*\.md|README)' "$file" || true; } | while IFS=: read -r line name; do
        echo "$file:$line $name"
    done
done >"$work/uninstalled"
while read -r where name; do
    fault "$where names $name, which is not installed with it"
done <"$work/uninstalled"

echo "== man pages"
for page in "${pages[@]}"; do
    copy=$work/pages/$page
    mkdir -p "$(dirname "$copy")"
    # The configured values that the build puts in.
    sed 's/@[A-Z_]*@/0/g' "$page" >"$copy"
    while IFS= read -r message; do
        fault "${message//"$copy"/$page}"
    done < <(
        mandoc -T lint -W warning "$copy" 2>&1 || true
        if command -v groff >/dev/null; then
            groff -t -man -ww -z "$copy" 2>&1 || true
        fi
    )
done

[ "$faults" -eq 0 ] || fail "faults: $faults"
echo "check-docs: $(wc -l <"$work/table") settings in the one table, $(wc -l <"$work/links") links," \
    "${#pages[@]} man pages: all well"
