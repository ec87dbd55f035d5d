#!/bin/sh
# Runs one test process in a fresh directory of its own below the test's working directory.
# ctest runs the cases of one test program as separate processes side by side, and the suite's
# logs write relative to the working directory: without this, processes would write into and
# read back each other's log files. The directory is removed when the test passes and kept for
# reading when it fails; screenshots (*.png) are kept in either case.
dir=$(mktemp -d "${PWD}/run.XXXXXX") || exit 1
cd "$dir" || exit 1
"$@"
rc=$?
cd .. || exit "$rc"
# Screenshots a test saved for a person to look at stay in the test's working directory.
for png in "$dir"/*.png; do
  [ -e "$png" ] && mv -f "$png" .
done
[ "$rc" -eq 0 ] && rm -rf "$dir"
exit "$rc"
