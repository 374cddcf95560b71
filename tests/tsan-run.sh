#!/bin/sh
# tsan-run.sh REPORTS COMMAND...: runs one test case of a ThreadSanitizer build and
# fails it on a report of any process it ran, its children's included.
#
# The case and everything it starts (kivsc under dakkd-sim, kivsvc, probe copies of
# the test binary) inherit TSAN_OPTIONS, so every report lands in a file
# REPORTS/<case>/tsan.<pid> instead of a stream nobody may read (the stand-in sends
# its child's output to a file, a probe's goes to a pipe). halt_on_error ends a
# process at its first report with status 66; a case whose exit status says nothing
# of a child that ended that way still fails here, since the file is there. Each
# case has its own folder, so cases run in parallel do not see each other's files.
#
# The caller's TSAN_OPTIONS come first and may add settings; the three below come
# last, so that they win.
set -u

reports=$1
shift
mkdir -p "$reports"
dir=$(mktemp -d "$reports/case.XXXXXX") || exit 1
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1:exitcode=66:log_path=$dir/tsan"
export TSAN_OPTIONS

"$@"
rc=$?

found=no
for f in "$dir"/tsan.*; do
    [ -e "$f" ] || continue
    found=yes
    echo "tsan-run: ThreadSanitizer report of process ${f##*.} ($f):" >&2
    cat "$f" >&2
done
if [ "$found" = yes ]; then
    echo "tsan-run: FAILED: a process of this test reported to ThreadSanitizer; the reports stay in $dir" >&2
    [ "$rc" -ne 0 ] || rc=1
    exit "$rc"
fi
rm -rf "$dir"
exit "$rc"
