#!/usr/bin/env bash
# Compares the dynamic symbols libkiv.so defines with the exported-name list.
set -euo pipefail
lib=$1 list=$2
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
want=$(sort -u "$list")
status=0
extra=$(comm -23 <(echo "$have") <(echo "$want"))
missing=$(comm -13 <(echo "$have") <(echo "$want"))
if [ -n "$extra" ]; then echo "exported but not listed:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "listed but not exported:"; echo "$missing"; status=1; fi
if echo "$have" | grep -q '^_Z'; then echo "mangled names exported"; status=1; fi
[ $status -eq 0 ] && echo "$(echo "$want" | wc -l) names exported"
exit $status
