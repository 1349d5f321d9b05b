#!/bin/sh
# The service unit's exposure as systemd rates it must stay at most 2.0
# (0 is fully locked down, 10 fully exposed). Skipped (77) where there is no
# systemd-analyze that can rate a unit offline.
# usage: UnitExposure.sh SERVICE_TEMPLATE SOCKET_UNIT WORK_DIR
set -eu
template=$1 socket=$2 work=$3
limit=2.0

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: no systemd-analyze"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
sed 's|@MONREGD_BINDIR@|/usr/bin|' "$template" > "$work/monregd.service"
cp "$socket" "$work/monregd.socket"
if ! out=$(cd "$work" && systemd-analyze security --offline=yes ./monregd.service 2>&1); then
  case $out in
    *offline*|*"Unknown command"*|*"unrecognized option"*)
      echo "skipped: this systemd-analyze cannot rate a unit offline"
      exit 77 ;;
  esac
fi
level=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for monregd\.service: \([0-9.]*\).*/\1/p')
if [ -z "$level" ]; then
  printf 'no exposure level in:\n%s\n' "$out"
  exit 1
fi
echo "exposure $level (at most $limit)"
if ! awk -v level="$level" -v limit="$limit" 'BEGIN { exit !(level <= limit) }'; then
  printf '%s\n' "$out" | grep '✗'
  exit 1
fi
