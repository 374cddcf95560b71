#!/usr/bin/env bash
# libkiv.so exports exactly one gcalloc: the public client interface's, with C
# linkage. The daemon's own allocator stays inside the library.
set -euo pipefail
lib=$1
count=$(nm -D --defined-only "$lib" | awk '$NF == "gcalloc"' | wc -l)
if [ "$count" -ne 1 ]; then
    echo "$count exported definitions of gcalloc, not 1"
    exit 1
fi
echo "one gcalloc exported"
