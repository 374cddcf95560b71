#!/usr/bin/env bash
# libkiv.so exports the two maps from security plug-in results to library error
# numbers under their own names, with C linkage, as functions.
set -euo pipefail
lib=$1
status=0
for name in secerror2dake secreason2dake; do
    if ! nm -D --defined-only "$lib" | awk -v n="$name" '$NF == n && $2 == "T" { found = 1 } END { exit !found }'; then
        echo "$name is not exported"
        status=1
    fi
done
[ $status -eq 0 ] && echo "logon maps exported"
exit $status
