#!/usr/bin/env bash
# README's "To remove everything" block, run as README gives it, after nginx was set up as README
# makes it ("Your first update", step 4, and the HTTPS sample site's header lines, which README's
# "Publishing" repeats, its certificate and key made by them): Debian's nginx configuration then
# still passes `nginx -t`, and the reload the block asks for is reached.
#
#   readme_removal_test.sh SOURCE_DIR
#
# Each case runs in a mount namespace of its own in which /etc and /var are overlays whose changes
# land in the test's temporary directory and /run is an empty tmpfs: the block's `rm -rf /etc/ulvo`
# and the rest change a copy of the machine's /etc/nginx, never the machine's. ./scripts/uninstall,
# systemctl, userdel and groupdel are stand-ins that note how they were called; nginx is the
# machine's. Root only (exit 77 skips elsewhere, and where nginx or overlays are missing).
set -euo pipefail

source_dir=$1
case_name=${2:-}
[ "$(id -u)" -eq 0 ] || { echo "skipped: the removal runs as root only"; exit 77; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] && [ -f /etc/nginx/nginx.conf ] && [ -f /etc/nginx/sites-available/default ] ||
  { echo "skipped: Debian's nginx is not installed"; exit 77; }

# block HEADING FILE: the first ```sh block after the line that holds HEADING in FILE.
block() {
  awk -v heading="$1" 'index($0, heading) { found = 1 } found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit } inside { print }' "$2"
}

source "$(dirname "$0")/overlay_namespace.sh"
if [ -z "$case_name" ]; then
  namespace_scratch etc var
  status=0
  for case_name in first-update-and-https https-beside-the-default-site; do
    mkdir "$scratch/$case_name"
    ULVO_REMOVAL_SCRATCH="$scratch/$case_name" ULVO_REMOVAL_OUTSIDE="$(readlink /proc/self/ns/mnt)" \
      unshare --mount --propagation private -- "$BASH" "$0" "$source_dir" "$case_name" || status=1
  done
  exit "$status"
fi

# One case, in its own mount namespace: nothing below runs unless every tree the block removes from
# is the case's own.
scratch=$ULVO_REMOVAL_SCRATCH
cover_trees "$ULVO_REMOVAL_OUTSIDE" "$scratch" etc var

failures=0
fail() {
  echo "FAIL: $case_name: $*"
  failures=$((failures + 1))
}

# The stand-ins, and the directory the block runs in (it starts with ./scripts/uninstall).
mkdir -p "$scratch/bin" "$scratch/checkout/scripts"
for program in systemctl userdel groupdel; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$program" "$scratch" >"$scratch/bin/$program"
done
printf '#!/bin/sh\necho "uninstall" >>"%s/calls"\n' "$scratch" >"$scratch/checkout/scripts/uninstall"
chmod 0755 "$scratch/bin"/* "$scratch/checkout/scripts/uninstall"
export PATH="$scratch/bin:$PATH"

# What the install makes. The HTTPS site's certificate and key are made by its file's header lines.
mkdir -p /etc/ulvo /var/lib/ulvo/www/update /var/log/ulvo /run/ulvo
echo REGEDIT4 >/etc/ulvo/registry.reg

# nginx as README makes it, with the examples taken from the source tree (they are not installed
# here), then every site moved to a spare port: a test's nginx never claims the machine's ports.
examples="$source_dir/ulvo/install"
setup=$(grep '^#   ' "$examples/nginx-site-https.conf" | sed 's/^#   //')
[ "$setup" = "$(block "The sample's header holds" "$source_dir/README.md")" ] ||
  { fail "README's HTTPS set-up (\"Publishing\") is not the sample's header lines"; exit 1; }
[ "$case_name" = first-update-and-https ] && setup="$(block '**4. The web server.**' "$source_dir/README.md")"$'\n'"$setup"
setup=${setup//\/usr\/share\/doc\/ulvo\/examples\//$examples/}
(cd /etc/nginx/sites-available && bash -e -c "$setup") >"$scratch/setup.log" 2>&1 ||
  { fail "README's set-up failed: $(cat "$scratch/setup.log")"; exit 1; }
read -r http_port https_port < <(python3 -c '
import socket
s, t = socket.socket(), socket.socket()
s.bind(("127.0.0.1", 0)); t.bind(("127.0.0.1", 0))
print(s.getsockname()[1], t.getsockname()[1])')
sed -i -E -e "s/listen (\[::\]:)?80( |;)/listen \1$http_port\2/" -e "s/listen (\[::\]:)?443( |;)/listen \1$https_port\2/" \
  /etc/nginx/sites-available/*
[ -e /etc/nginx/sites-enabled/ulvo-https ] && "$nginx" -t -q ||
  { fail "the HTTPS site is not enabled, or nginx refuses the set-up"; exit 1; }
[ "$(stat -c '%U %a' /etc/ulvo/tls/server.key /etc/ulvo/tls/server.pem | tr '\n' ' ')" = "root 600 root 644 " ] ||
  { fail "the header's lines left the key and certificate as $(stat -c '%n %U %a' /etc/ulvo/tls/server.*)"; exit 1; }
: >"$scratch/calls"

removal=$(block 'To remove everything' "$source_dir/README.md")
[[ "$removal" == *"rm -rf /etc/ulvo"* ]] || { fail "README's removal block was not found"; exit 1; }
(cd "$scratch/checkout" && bash -c "$removal") >"$scratch/removal.log" 2>&1 || true

output=$("$nginx" -t -c /etc/nginx/nginx.conf 2>&1) || fail "nginx -t fails after the removal: $output"
grep -qx "systemctl reload nginx" "$scratch/calls" || fail "the block's nginx -t failed, so it reloaded nothing"
for gone in /etc/ulvo /var/lib/ulvo /var/log/ulvo /run/ulvo /etc/nginx/sites-enabled/ulvo /etc/nginx/sites-available/ulvo \
  /etc/nginx/sites-enabled/ulvo-https /etc/nginx/sites-available/ulvo-https; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone stays"
done
[ "$(readlink -f /etc/nginx/sites-enabled/default)" = /etc/nginx/sites-available/default ] || fail "the default site is not enabled"
for call in uninstall "userdel ulvo-fetch" "groupdel ulvo-admin"; do
  grep -qx "$call" "$scratch/calls" || fail "the block did not run: $call"
done
if ((failures > 0)); then
  echo "--- the removal's output:"
  cat "$scratch/removal.log"
  exit 1
fi
echo "ok: $case_name"
