#!/bin/sh
# Writes an update package with nothing but printf and the openssl command, so that the package
# reader is checked against a writer that shares no code with it.
#
#   make_cli_package.sh OUT KEY1.pem KEY2.pem [NAME DATA_FILE]...
#
# Names are ASCII (written as UTF-16LE). The release date is 2021-07-04T10:00:00Z. Each signature
# is also left as OUT.sig/<entry>_<1|2>.der, the entries being 0, 1, ... and "final".
set -eu
out=$1 key1=$2 key2=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out.sig"

# le WIDTH VALUE: VALUE as WIDTH little-endian bytes
le() {
  n=$1 v=$2 i=0
  while [ "$i" -lt "$n" ]; do
    printf "\\$(printf %03o $((v % 256)))"
    v=$((v / 256)) i=$((i + 1))
  done
}
size() { wc -c < "$1" | tr -d ' '; }
utf16() {
  s=$1
  while [ -n "$s" ]; do
    rest=${s#?}
    printf '%s\000' "${s%"$rest"}"
    s=$rest
  done
}
# sign_section COVERED ENTRY: "SIGN", the block size and a block of both keys' signatures of
# SHA-256(SHA-256(COVERED))
sign_section() {
  openssl dgst -sha256 -binary "$1" > "$work/once"
  openssl dgst -sha256 -binary "$work/once" > "$work/digest"
  : > "$work/block"
  k=1
  for key in "$key1" "$key2"; do
    openssl pkeyutl -sign -inkey "$key" -in "$work/digest" -out "$out.sig/${2}_$k.der"
    { le 4 "$(size "$out.sig/${2}_$k.der")"; cat "$out.sig/${2}_$k.der"; } >> "$work/block"
    k=$((k + 1))
  done
  printf SIGN
  le 8 "$(size "$work/block")"
  cat "$work/block"
}

: > "$work/entries"
count=0
while [ $# -ge 2 ]; do
  utf16 "$1" > "$work/name"
  {
    le 4 "$(size "$work/name")"
    cat "$work/name"
    le 8 "$(size "$2")"
    cat "$2"
    sign_section "$2" "$count"
  } > "$work/entry"
  { printf FILE; le 8 "$(size "$work/entry")"; cat "$work/entry"; } >> "$work/entries"
  count=$((count + 1))
  shift 2
done

{
  printf AU01
  le 8 $((39 + $(size "$work/entries")))
  printf HEAD
  le 8 15
  le 4 0
  le 1 10; le 1 0; le 1 0; le 1 3; le 1 6; le 2 2021
  le 4 "$count"
  cat "$work/entries"
} > "$work/covered"
{ cat "$work/covered"; sign_section "$work/covered" final; } > "$out"
