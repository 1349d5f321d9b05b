#!/bin/sh
# Behind the test monregd.make-run: `make run`, its build step (run-build) taken as done,
# starts the daemon of BUILD_DIR in the foreground at MONREGD_ADDRESS; it
# answers monreg there, and a SIGTERM to the make ends it and the make.
#   MakeRunTest.sh SOURCE_DIR BUILD_DIR MONREG
set -eu
source=$1 build=$2 monreg=$3
work=$(mktemp -d)
MONREGD_ADDRESS=unix:$work/monregd.sock
export MONREGD_ADDRESS
# The make and the daemon it starts in a process group of their own, ended
# together by its id; the settings of a make that runs this test stay out.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL setsid make -C "$source" -o run-build "BUILD=$build" run > "$work/log" 2>&1 &
group=$!
trap 'kill -KILL -$group 2>/dev/null || true; rm -rf "$work"' EXIT

fail() {
  cat "$work/log"
  echo "$1"
  exit 1
}

i=0
until "$monreg" list > /dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 100 ] || fail "monregd did not answer at $MONREGD_ADDRESS within 10 s"
  kill -0 $group 2> /dev/null || fail "make run ended before monregd answered"
  sleep 0.1
done
kill -TERM -$group
i=0
while kill -0 $group 2> /dev/null; do
  i=$((i + 1))
  [ $i -lt 100 ] || fail "make run did not end within 10 s of SIGTERM"
  sleep 0.1
done
echo "make run served at $MONREGD_ADDRESS and ended on SIGTERM"
