#!/usr/bin/env bash
# The scripts' package install (lib.sh's ensure_packages) while another process holds the package
# lists' lock, then dpkg's: it says that it waits, waits for the holder to let go and only then
# goes on (to a package the empty sources do not know, so that nothing is installed). apt-get runs
# for real, over a package manager root of the test's own (APT_CONFIG); the machine's package
# database and lists are not touched. As root (exit 77 skips elsewhere).
#
#   package_locks_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: ensure_packages installs only as root"; exit 77; }
command -v apt-get >/dev/null || { echo "skipped: no apt-get here"; exit 77; }

scratch=$(mktemp -d)
holder=""
install=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  [ -z "$install" ] || pkill -KILL -P "$install" 2>/dev/null || true
  [ -z "$install" ] || kill -KILL "$install" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

apt_root="$scratch/apt"
mkdir -p "$apt_root"/etc/apt/{apt.conf.d,sources.list.d,preferences.d} "$apt_root"/var/lib/dpkg \
  "$apt_root"/var/lib/apt/lists/partial "$apt_root"/var/cache/apt/archives/partial
touch "$apt_root/var/lib/dpkg/status" "$apt_root/etc/apt/sources.list"
printf 'Dir "%s/";\nDir::State::status "%s/var/lib/dpkg/status";\n' "$apt_root" "$apt_root" >"$apt_root/apt.conf"
export APT_CONFIG="$apt_root/apt.conf"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# lock | the lock file another process holds | what the install must say while it waits
while IFS='|' read -r lock file says; do
  file="$apt_root/$file"
  touch "$file"
  rm -f "$scratch/held" "$scratch/output"
  # Held as apt-get holds it (an fcntl lock), until the test lets go: however slowly the install
  # gets to the lock, it finds it held.
  python3 -c '
import fcntl, signal, sys
f = open(sys.argv[1], "r+")
fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
signal.pause()' "$file" "$scratch/held" &
  holder=$!
  for ((i = 0; i < 3000; i++)); do
    [ -e "$scratch/held" ] && break
    sleep 0.1
  done
  [ -e "$scratch/held" ] || fail "$lock: the lock was never taken"
  bash -c 'set -euo pipefail; source "$1/scripts/lib.sh"; ensure_packages ulvo-no-such-package' _ "$source_dir" \
    >"$scratch/output" 2>&1 &
  install=$!
  # Once it says that it waits, and a moment after, it still runs: it waits for the holder.
  for ((i = 0; i < 3000; i++)); do
    grep -qF "$says (process " "$scratch/output" && break
    kill -0 "$install" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  kill -0 "$install" 2>/dev/null || fail "$lock: the install ended while the lock was held"
  kill "$holder" 2>/dev/null || true
  wait "$holder" || true
  holder=""
  released=$SECONDS
  status=0
  wait "$install" || status=$?
  install=""
  waited=$((SECONDS - released))
  output=$(cat "$scratch/output")
  [[ "$output" == *"$says (process "*" (python3); up to 30 minutes)"* ]] || fail "$lock: no word of the wait"
  ((waited < 120)) || fail "$lock: the install still waited $waited s after the lock was let go"
  # After the wait it goes on (under the scripts' shell options): the package is not found, and
  # no lock is named.
  [ "$status" != 0 ] && [[ "$output" == *"Unable to locate package ulvo-no-such-package"* ]] ||
    fail "$lock: the install did not go on after the wait (status $status)"
  [[ "$output" != *"E: Could not get lock"* ]] && [[ "$output" != *"Unable to acquire"* ]] &&
    [[ "$output" != *"Unable to lock"* ]] || fail "$lock: the install failed on the lock"
  if ((failures > 0)); then
    echo "--- output of ensure_packages ($lock held):"
    echo "$output"
    break
  fi
  echo "ok: $lock held until the install waited, which went on $waited s after it was let go"
done <<'EOF'
the package lists|var/lib/apt/lists/lock|Waiting for the package lists, which another apt-get holds
dpkg's|var/lib/dpkg/lock-frontend|Waiting for the package manager, which another install holds
EOF
((failures == 0))
