#!/usr/bin/env bash
# libkiv.so exports the base library's signal, catalogue and loader routines under
# their own names, and none under a name that would replace libc's routine for the
# whole program.
set -euo pipefail
names=$(nm -D --defined-only "$1" | awk '{print $NF}' | sed 's/@.*//')
status=0
for n in base_signal base_sigblock base_sigsetmask base_sigmask Signal_ sig_encode \
         _i18n_msg_get soOpen_; do
    grep -qx -- "$n" <<<"$names" || { echo "not exported: $n"; status=1; }
done
for n in signal sigblock sigsetmask sigmask strlen; do
    if grep -qx -- "$n" <<<"$names"; then echo "exported: $n"; status=1; fi
done
[ $status -eq 0 ] && echo "base-library names hold"
exit $status
