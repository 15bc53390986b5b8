#!/usr/bin/env bash
# The documentation check of `make lint`:
#   - every relative link in the project's Markdown files (README.md, docs/,
#     tests/README.md and any other tracked *.md) names a file that exists,
#     and a #fragment names a heading of that page;
#   - every function docs/architecture.md names (a name followed by "()") is
#     defined in the tree: a line that starts at the left margin, holds
#     "name(" and does not end in ';'.
# Prints one line per broken link or missing function; exits 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0

# The anchors GitHub gives a page's headings: lower case, punctuation but '-'
# and '_' dropped, blanks made '-'. Headings inside code fences do not count.
anchors() {
    awk '/^```/ { fence = !fence; next } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
        tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

# Links outside code fences and inline code: the target of every "](...)".
links() {
    awk '/^```/ { fence = !fence; next } !fence { gsub(/`[^`]*`/, ""); print }' "$1" |
        grep -oE '\]\([^) ]+\)' | sed -e 's/^](//' -e 's/)$//' || true
}

mapfile -t pages < <(git ls-files --cached --others --exclude-standard '*.md' | grep -v '^build')
for page in "${pages[@]}"; do
    dir=$(dirname "$page")
    while IFS= read -r link; do
        [ -n "$link" ] || continue
        case "$link" in
        http://* | https://* | mailto:*) continue ;;
        esac
        file=${link%%#*}
        fragment=
        [ "$file" != "$link" ] && fragment=${link#*#}
        if [ -z "$file" ]; then
            target=$page
        else
            target=$dir/$file
        fi
        if [ ! -e "$target" ]; then
            echo "$page: broken link ($link): no $target"
            status=1
            continue
        fi
        if [ -n "$fragment" ]; then
            case "$target" in
            *.md)
                if ! anchors "$target" | grep -qxF -- "$fragment"; then
                    echo "$page: broken link ($link): no heading #$fragment in $target"
                    status=1
                fi
                ;;
            esac
        fi
    done < <(links "$page")
done

# Functions of the call map.
mapfile -t functions < <(grep -oE '[A-Za-z_][A-Za-z0-9_]*\(\)' docs/architecture.md | tr -d '()' | sort -u)
mapfile -t sources < <(git ls-files 'src/*' 'include/*' 'tools/*' 'sim/*' 'tests/*' 'bench/*' 'compat/*' |
    grep -E '\.(c|cpp|h)$')
for name in "${functions[@]}"; do
    if ! grep -hE "(^|[^A-Za-z0-9_])${name}\(" "${sources[@]}" | grep -vE ';[[:space:]]*$' |
        grep -qE '^[A-Za-z_]'; then
        echo "docs/architecture.md: function ${name}() is defined nowhere in the tree"
        status=1
    fi
done

[ $status -eq 0 ] && echo "docs: ${#pages[@]} pages, every link resolves; ${#functions[@]} functions of the call map exist"
exit $status
