#!/bin/sh
# Behind monregd.rust-example: the Rust client (monregd/examples/rust),
# built with Debian's cargo and crates only, offline, then run against this
# build's daemon and the worked example's counter server: it lists, gets and
# increments the counter, registers a Counter of its own (which monreg call
# then calls), keeps it through the daemon's heartbeat, and loses it when it
# exits or is killed.
# usage: RustExample.sh EXAMPLE_DIR WORK MONREGD MONREG COUNTER_SERVER COUNTER_SCHEMA SCHEMA_ROOT
# Exit status 77 (skipped) without cargo, rustc or the crates.
set -eu
example=$1 work=$2 monregd=$3 monreg=$4 counter_server=$5 counter_schema=$6 schema_root=$7

# Debian's toolchain, even where another one comes first on PATH.
cargo=/usr/bin/cargo rustc=/usr/bin/rustc
for need in "$cargo" "$rustc" /usr/share/cargo/registry/capnp-rpc-0.14.*; do
  [ -e "$need" ] || { echo "skipped: no $need (scripts/install-deps installs it)"; exit 77; }
done

rm -rf "$work"
mkdir -p "$work"
# Built from a copy, so that cargo's lock file and output stay out of the sources.
cp -r "$example" "$work/crate"
run() {
  if ! "$@" > "$work/step.log" 2>&1; then
    echo "failed: $*"
    cat "$work/step.log"
    exit 1
  fi
}
(cd "$work/crate" && run env CARGO_HOME="$work/cargo-home" CARGO_TARGET_DIR="$work/target" RUSTC="$rustc" \
  "$cargo" build --offline --quiet)
client=$work/target/debug/monreg-rust-example

address=unix:$work/monregd.sock
export MONREGD_ADDRESS=$address
daemon= counter= rust= killed=
trap 'kill $rust $killed $counter $daemon 2>/dev/null || true; wait' EXIT
"$monregd" &
daemon=$!
"$counter_server" > "$work/counter.out" &
counter=$!
run "$monreg" wait example.counter --timeout 20

# Waits at most 20 s for FILE to have the line LINE.
await_line() {
  i=0
  until grep -qx "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 200 ] || { echo "no line '$2' in $1:"; cat "$1"; exit 1; }
    sleep 0.1
  done
}
# Waits at most 5 s until `monreg get ID` exits with STATUS.
await_get() {
  i=0
  while :; do
    status=0
    "$monreg" get "$1" > /dev/null 2>&1 || status=$?
    [ $status -eq "$2" ] && return
    i=$((i + 1))
    [ $i -le 50 ] || { echo "monreg get $1: status $status, want $2"; exit 1; }
    sleep 0.1
  done
}

"$client" rust.example > "$work/rust.out" 2> "$work/rust.err" &
rust=$!
await_line "$work/rust.out" registered
want="listed example.counter
counter 5
registered"
[ "$(cat "$work/rust.out")" = "$want" ] || { echo "the Rust client said:"; cat "$work/rust.out" "$work/rust.err"; exit 1; }

# Its own object, called from C++ through the daemon.
got=$("$monreg" call rust.example Counter.increment '(by = 2)' --schema "$counter_schema" --import "$schema_root")
[ "$got" = "(value = 2)" ] || { echo "monreg call on the Rust object: got '$got'"; exit 1; }

# Past the heartbeat's 9 s the entry is still there: the client answered its pings.
sleep 10
await_get rust.example 0
"$monreg" status | grep -qx "removalsHeartbeat	0" || { echo "an owner was found silent:"; "$monreg" status; exit 1; }

# Its entry goes when it exits, and when it is killed.
kill -TERM "$rust"
wait "$rust" || { echo "the Rust client did not end cleanly:"; cat "$work/rust.err"; exit 1; }
rust=
await_get rust.example 1
"$client" rust.killed > "$work/killed.out" 2>&1 &
killed=$!
await_line "$work/killed.out" registered
await_get rust.killed 0
kill -KILL "$killed"
wait "$killed" || true
killed=
await_get rust.killed 1

# No counter: status 1.
status=0
"$client" rust.other no.such.counter > /dev/null 2> "$work/absent.err" || status=$?
[ $status -eq 1 ] || { echo "without a counter: status $status"; cat "$work/absent.err"; exit 1; }
echo "ok"
