#!/usr/bin/env bash
# Fails when a source or header of a subsystem folder includes a header of a folder
# above it in the layer order, or of a folder outside the product (stand-ins,
# plug-ins, tools, tests). Usage: check-layers.sh SOURCE_DIR LAYER... (bottom first)
set -uo pipefail
src=$1; shift
dirs=()
for l in "$@"; do [ -d "$src/$l" ] && dirs+=("$src/$l"); done
[ ${#dirs[@]} -gt 0 ] || { echo "no subsystem folder under $src"; exit 1; }
grep -rnE --include='*.h' --include='*.cpp' \
        '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "${dirs[@]}" |
    awk -v src="$src/" -v order="$*" '
        BEGIN {
            n = split(order, names, " ")
            for (i = 1; i <= n; i++) rank[names[i]] = i
            split("sim plugins tools tests examples bench", out, " ")
            for (i in out) outside[out[i]] = 1
            bad = 0
        }
        {
            file = $0; sub(/:.*/, "", file)
            rest = substr($0, length(file) + 2)
            line = rest; sub(/:.*/, "", line)
            text = substr(rest, length(line) + 2)
            rel = substr(file, length(src) + 1)
            own = rel; sub(/\/.*/, "", own)
            target = text; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
            if ((target in rank) && rank[target] > rank[own]) {
                printf "%s:%s: %s includes %s, which is above it: %s\n", rel, line, own, target, text
                bad = 1
            } else if (target in outside) {
                printf "%s:%s: %s includes %s, which is outside the product: %s\n", rel, line, own, target, text
                bad = 1
            }
        }
        END {
            if (!bad) print "layers hold: " order
            exit bad
        }'
