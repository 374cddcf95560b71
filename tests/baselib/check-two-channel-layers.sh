#!/usr/bin/env bash
# The base library's channel layer and the controller's stand apart: baselib/ includes
# no channel/ header and calls no _chan* routine, channel/ calls no chan*_ routine of
# the base library, and libkiv.so defines chanInit_ and _chanInit_ once each.
# Usage: check-two-channel-layers.sh SOURCE_DIR LIBKIV
set -uo pipefail
src=$1
lib=$2
status=0
if grep -rnE --include='*.h' --include='*.cpp' '#[[:space:]]*include[[:space:]]*"channel/' \
        "$src/baselib"; then
    echo "baselib/ includes a channel/ header"; status=1
fi
if grep -rnE --include='*.h' --include='*.cpp' '(^|[^A-Za-z0-9_])_chan[A-Za-z0-9]*_?[[:space:]]*\(' \
        "$src/baselib"; then
    echo "baselib/ calls a _chan routine"; status=1
fi
if grep -rnE --include='*.h' --include='*.cpp' \
        '(^|[^A-Za-z0-9_])chan[A-Z][A-Za-z0-9]*_[[:space:]]*\(' "$src/channel"; then
    echo "channel/ calls a chan*_ routine of the base library"; status=1
fi
for n in chanInit_ _chanInit_; do
    count=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | grep -cx -- "$n")
    [ "$count" -eq 1 ] || { echo "$n defined $count times"; status=1; }
done
[ $status -eq 0 ] && echo "two channel layers hold"
exit $status
