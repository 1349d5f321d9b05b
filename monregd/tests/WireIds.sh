#!/bin/sh
# Behind monregd.wire-ids: the interface ids and method ordinals that the
# README's wire contract gives clients in other languages are those of the
# schemas, as the schema compiler reads them.
# usage: WireIds.sh README SCHEMA_ROOT SCHEMA...
set -eu
readme=$1 root=$2
shift 2
command -v capnp > /dev/null || { echo "skipped: no capnp"; exit 77; }

# "Interface @0xID" and "Interface.method @N", one per line, from the schemas...
for schema in "$@"; do
  capnp compile -ocapnp -I "$root" "$schema"
done | awk '
  /^interface / { name = $2; print name " " $3; next }
  /^}/ { name = "" }
  name != "" && $2 ~ /^@[0-9]+$/ { print name "." $1 " " $2 }
' | sort > schemas.txt

# ...and from the README table: | `pkg.Interface` ... | `0xID` | `method` | N | ...
awk -F'|' '
  /^\| `[A-Za-z.]+`.*\| `0x[0-9a-f]+` \|/ {
    split($2, words, "`"); n = split(words[2], parts, "."); name = parts[n]
    id = $3; gsub(/[ `]/, "", id); print name " @" id
  }
  /^\|/ && name != "" {
    method = $4; gsub(/[ `]/, "", method); at = $5; gsub(/ /, "", at)
    if (method ~ /^[a-z][A-Za-z]*$/ && at ~ /^[0-9]+$/) print name "." method " @" at
  }
  !/^\|/ { name = "" }
' "$readme" | sort > readme.txt

# Every row of the README is in the schemas, and every interface and method
# of the schemas is in the README.
if ! diff readme.txt schemas.txt; then
  echo "the README's ids (<) differ from the schemas' (>)"
  exit 1
fi
echo "ok: $(wc -l < readme.txt) ids and ordinals"
