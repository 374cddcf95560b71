#!/usr/bin/env bash
# libkiv.so carries the 27 ICU wrappers under their version-55 names, defines nothing
# under the installed ICU's own versioned names (which would interpose on the ICU that
# libxml2 loads) and does not link ICU.
set -euo pipefail
lib=$1 major=$2
names=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//')
status=0
count=$(echo "$names" | grep -c '_55$' || true)
if [ "$count" -ne 27 ]; then echo "$count wrappers named _55, not 27"; status=1; fi
versioned=$(nm --defined-only "$lib" | awk '{print $NF}' | grep "_${major}\$" || true)
if [ -n "$versioned" ]; then echo "names ending _${major}:"; echo "$versioned"; status=1; fi
needed=$(readelf -d "$lib" | grep NEEDED || true)
if echo "$needed" | grep libicu; then echo "links ICU"; status=1; fi
[ $status -eq 0 ] && echo "ICU binding names hold"
exit $status
