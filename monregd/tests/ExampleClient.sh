#!/bin/sh
# Behind monregd.example-client: the worked example (monregd/examples/counter)
# built as README tells a user, against the packages monregd, libmonreg0 and
# libmonreg-dev (unpacked into a root of its own rather than installed), then
# run: the server registers its Counter, the caller gets it and calls it.
# usage: ExampleClient.sh DEBS_DIR EXAMPLE_DIR WORK CMAKE
set -eu
debs=$1 example=$2 work=$3 cmake=$4
rm -rf "$work"
mkdir -p "$work/root"
for package in monregd libmonreg0 libmonreg-dev; do
  dpkg-deb -x "$debs/${package}_"*.deb "$work/root"
done
usr=$work/root/usr

run() {
  if ! "$@" > "$work/step.log" 2>&1; then
    echo "failed: $*"
    cat "$work/step.log"
    exit 1
  fi
}
run "$cmake" -S "$example" -B "$work/build" -DCMAKE_PREFIX_PATH="$usr"
run "$cmake" --build "$work/build"

address=unix:$work/monregd.sock
daemon= server=
trap 'kill $server $daemon 2>/dev/null || true; wait' EXIT
env -i MONREGD_ADDRESS="$address" "$usr/bin/monregd" &
daemon=$!
MONREGD_ADDRESS=$address "$work/build/counter-server" > "$work/server.out" &
server=$!
# The installed monreg, with a clean environment, waits for the entry.
run env -i MONREGD_ADDRESS="$address" "$usr/bin/monreg" wait example.counter --timeout 20

expect() {
  got=$(MONREGD_ADDRESS=$address "$work/build/counter-call" "$@")
  [ "$got" = "$want" ] || { echo "counter-call $*: got '$got', want '$want'"; exit 1; }
}
want=1 expect
want=42 expect example.counter 41
# A BY that is not a number is refused before any call: the counter stays.
status=0
MONREGD_ADDRESS=$address "$work/build/counter-call" example.counter x > "$work/bad.out" 2> "$work/bad.err" || status=$?
[ "$status" = 2 ] && [ ! -s "$work/bad.out" ] || { echo "counter-call x: status $status"; cat "$work/bad.out" "$work/bad.err"; exit 1; }
want=43 expect
# A call that fails at the object (one that is no Counter) says why once,
# without the prefix of each hop.
MONREGD_ADDRESS=$address "$usr/bin/monreg" register plain 2> /dev/null &
plain=$!
run env -i MONREGD_ADDRESS="$address" "$usr/bin/monreg" wait plain --timeout 20
status=0
MONREGD_ADDRESS=$address "$work/build/counter-call" plain > /dev/null 2> "$work/plain.err" || status=$?
kill "$plain"
wait "$plain" || true
[ "$status" = 3 ] || { echo "counter-call plain: status $status"; exit 1; }
if grep -q "remote exception" "$work/plain.err"; then
  echo "counter-call plain said:"; cat "$work/plain.err"; exit 1
fi
kill -TERM "$server"
wait "$server" || { echo "counter-server did not end cleanly"; exit 1; }
server=
[ "$(cat "$work/server.out")" = registered ] || { echo "counter-server said:"; cat "$work/server.out"; exit 1; }
# Its entry went with it.
if MONREGD_ADDRESS=$address "$work/build/counter-call" 2> /dev/null; then
  echo "the counter is still registered"
  exit 1
fi
echo "ok"
