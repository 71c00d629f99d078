#!/usr/bin/env bash
# scripts/install as root on the machine's own paths, where systemd runs the service: an install
# whose accounts the service's start takes asks systemd to restart the service; a reinstall over a
# registry that keeps a WorkerAccount the start would refuse (a member of AdminGroup) says so,
# exits 1 and asks for no restart, which would leave the service down.
#
#   install_restart_test.sh SOURCE_DIR BINARY_DIR
#
# It runs in a mount namespace of its own in which /usr, /etc and /var are overlays whose changes
# land in the test's temporary directory and /run is a tmpfs holding /run/systemd/system: the
# install changes copies, never the machine's. systemctl and systemd-tmpfiles are stand-ins that
# note how they were called. The accounts are the machine's daemon and staff, which the install
# reuses. Root only (exit 77 skips elsewhere, and where mount namespaces or overlays are missing).
set -euo pipefail

source_dir=$1
binary_dir=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: the install runs as root only"; exit 77; }

source "$(dirname "$0")/overlay_namespace.sh"
if [ -z "${ULVO_RESTART_SCRATCH:-}" ]; then
  namespace_scratch usr etc var
  ULVO_RESTART_SCRATCH="$scratch" ULVO_RESTART_OUTSIDE="$(readlink /proc/self/ns/mnt)" \
    unshare --mount --propagation private -- "$BASH" "$0" "$source_dir" "$binary_dir"
  exit
fi

# In the namespace: nothing below runs unless every tree the install writes in is the test's own.
scratch=$ULVO_RESTART_SCRATCH
cover_trees "$ULVO_RESTART_OUTSIDE" "$scratch" usr etc var
mkdir -p /run/systemd/system "$scratch/bin"
for program in systemctl systemd-tmpfiles; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$program" "$scratch" >"$scratch/bin/$program"
  chmod 0755 "$scratch/bin/$program"
done
export PATH="$scratch/bin:$PATH"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# install: scripts/install of the built tree as an administrator runs it (no DESTDIR), its output
# in install.log, the calls of the stand-ins in calls; sets status.
install() {
  : >"$scratch/calls"
  status=0
  ULVO_WORKER_ACCOUNT=daemon ULVO_ADMIN_GROUP=staff \
    bash "$source_dir/scripts/install" --build-dir "$binary_dir" >"$scratch/install.log" 2>&1 || status=$?
}

install
if [ "$status" -ne 0 ] || ! grep -qx "systemctl try-restart ulvo.service" "$scratch/calls"; then
  fail "an install with accounts the service takes ended with $status and asked systemd: $(cat "$scratch/calls")"
  cat "$scratch/install.log"
fi

# daemon's own group: the worker would be one of the administrators.
/usr/sbin/ulvo-registry-set --force server AdminGroup=sz:daemon
install
grep -q "so it is not restarted" "$scratch/install.log" || fail "the refusal is not said"
[ "$status" -eq 1 ] || fail "the reinstall ended with $status"
grep -qx "systemctl daemon-reload" "$scratch/calls" || fail "the reinstall did not reach systemd: $(cat "$scratch/calls")"
if grep -q "restart" "$scratch/calls"; then
  fail "the reinstall asked for a restart of a service that would refuse its worker: $(grep restart "$scratch/calls")"
fi
if ((failures > 0)); then
  echo "--- the reinstall's output:"
  cat "$scratch/install.log"
  exit 1
fi
echo "ok"
