#!/usr/bin/env bash
# scripts/unit-guest without a guest, network or debootstrap (as root; exit 77 skips elsewhere).
#
#   unit_guest_test.sh SOURCE_DIR tree   the tree step over a stand-in tree, in a mount namespace
#                                        whose / is rshared as on a systemd host, ended by success,
#                                        failure, Ctrl-C, SIGKILL, and over an earlier version's
#                                        leftover binds: the namespace keeps every mount it had
#                                        below /proc, /sys and /dev, and nothing stays below the tree
#   unit_guest_test.sh SOURCE_DIR stop   stop and ssh with a pid file that names another process
#                                        leave it running and remove the stale file; this
#                                        folder's QEMU (a stand-in) is ended
#
# A `chroot` first in PATH stands in for the installs in the tree: it checks that /proc, /sys and
# /dev are there, and fails or hangs at apt-get as the case asks.
set -euo pipefail

source_dir=$1
what=$2
unit_guest="$source_dir/scripts/unit-guest"
[ "$(id -u)" -eq 0 ] || { echo "skipped: the guest tool runs as root only"; exit 77; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# wait_ended PID SECONDS: whether PID (a child) ended within SECONDS.
wait_ended() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || echo gone)" = Z ] && return 0
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# The process group the running case started, ended on every path.
group=""
end_group() {
  if [ -n "$group" ]; then
    kill -KILL -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
    group=""
  fi
}

mounts_below_system() { awk '$5 ~ /^\/(proc|sys|dev)(\/|$)/ { print $1, $5 }' /proc/self/mountinfo; }
mounts_below() { findmnt -ln -o TARGET | awk -v prefix="$1/" 'index($0, prefix) == 1'; }

tree_cases() {
  local scratch=$1
  mount --make-rshared /
  mkdir -p "$scratch/bin"
  cat >"$scratch/bin/chroot" <<'EOF'
#!/usr/bin/env bash
root=$1
shift
for m in proc sys dev; do
  mountpoint -q "$root/$m" || { echo "chroot stand-in: $root/$m is not mounted" >&2; exit 1; }
done
[ -e "$root/dev/null" ] && [ -e "$root/proc/self/stat" ] || { echo "chroot stand-in: no /dev/null or /proc/self" >&2; exit 1; }
case " $* " in
  *" apt-get "*)
    case "$STAND_IN_APT" in
      fail) echo "chroot stand-in: apt-get fails" >&2; exit 100 ;;
      hang) touch "$root/../apt-get-runs"; exec sleep 600 ;;
    esac
    ;;
esac
exit 0
EOF
  chmod 0755 "$scratch/bin/chroot"
  local before
  before=$(mounts_below_system)
  [ -n "$before" ] || { fail "no mounts below /proc, /sys and /dev to watch"; return; }

  local ending work root apt status expect i
  # ending | what the stand-in apt-get does | the tool's expected exit
  while IFS='|' read -r ending apt expect; do
    work="$scratch/$ending"
    root="$work/root"
    mkdir -p "$root"/{lib/systemd,etc,proc,sys,dev,boot}
    install -m 0755 /dev/null "$root/lib/systemd/systemd"
    if [ "$ending" = leftovers ]; then
      # What an earlier version's interrupted run left: the system's trees bound into the tree,
      # sharing their originals' propagation.
      for m in proc sys dev; do mount --rbind "/$m" "$root/$m"; done
    fi
    set -m
    PATH="$scratch/bin:$PATH" ULVO_VM_WORK="$work" STAND_IN_APT="$apt" \
      bash "$unit_guest" tree >"$work/output" 2>&1 &
    group=$!
    set +m
    if [ "$apt" = hang ]; then
      for ((i = 0; i < 600; i++)); do
        [ -e "$work/apt-get-runs" ] && break
        sleep 0.1
      done
      [ -e "$work/apt-get-runs" ] || fail "$ending: the tree step never reached apt-get"
      if [ "$ending" = interrupt ]; then kill -INT -- "-$group"; else kill -KILL -- "-$group"; fi
    fi
    if wait_ended "$group" 60; then
      status=0
      wait "$group" || status=$?
    else
      status=timeout
    fi
    # Its mount namespace ends with the last process of the step.
    for ((i = 0; i < 100; i++)); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    end_group
    case "$expect" in
      0) [ "$status" = 0 ] || fail "$ending: the tree step ended with $status" ;;
      *) [ "$status" = "$expect" ] || fail "$ending: the tree step ended with $status, not $expect" ;;
    esac
    [ "$(mounts_below_system)" = "$before" ] ||
      fail "$ending: the mounts below /proc, /sys and /dev changed:
$(diff <(echo "$before") <(mounts_below_system) || true)"
    [ -z "$(mounts_below "$work")" ] || fail "$ending: mounts stay below the tree: $(mounts_below "$work" | tr '\n' ' ')"
    if ((failures > 0)); then
      echo "--- the tree step's output ($ending):"
      cat "$work/output"
      return
    fi
    echo "ok: $ending"
  done <<'EOF'
success|ok|0
failure|fail|100
interrupt|hang|130
kill|hang|137
leftovers|ok|0
EOF
}

stop_cases() {
  local scratch=$1
  local work="$scratch/work"
  mkdir -p "$work" "$scratch/other" "$scratch/bin"
  # A QEMU stand-in: a program named as QEMU whose command line names a disk as unit-guest's does.
  cp "$(readlink -f /usr/bin/python3)" "$scratch/bin/qemu-system-x86_64"
  local command process expect pid status output
  # command | the process the pid file names | whether it must still run afterwards
  while IFS='|' read -r command process expect; do
    set -m
    case "$process" in
      sleep) sleep 600 & ;;
      other-qemu)
        "$scratch/bin/qemu-system-x86_64" -c 'import time; time.sleep(600)' \
          -drive "file=$scratch/other/vm.img,if=virtio,format=raw" &
        ;;
      own-qemu)
        "$scratch/bin/qemu-system-x86_64" -c 'import time; time.sleep(600)' \
          -drive "file=$work/vm.img,if=virtio,format=raw" &
        ;;
    esac
    group=$!
    set +m
    pid=$group
    echo "$pid" >"$work/qemu.pid"
    status=0
    # shellcheck disable=SC2086 # the command's words
    output=$(ULVO_VM_WORK="$work" timeout 60 bash "$unit_guest" $command 2>&1) || status=$?
    if [ "$expect" = runs ]; then
      if ! kill -0 "$pid" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ]; then
        fail "$command with the pid file naming $process: the process was ended"
      fi
      [[ "$output" == *"is stale"* ]] || fail "$command with the pid file naming $process: no word of a stale pid file"
    else
      [ "$status" = 0 ] || fail "$command of this folder's QEMU ended with $status"
      wait_ended "$pid" 5 || fail "$command left this folder's QEMU running"
      [[ "$output" == *"is stopped"* ]] || fail "$command of this folder's QEMU did not say it stopped"
    fi
    [ ! -e "$work/qemu.pid" ] || fail "$command with the pid file naming $process: the pid file stays"
    end_group
    if ((failures > 0)); then
      echo "--- output of scripts/unit-guest $command:"
      echo "$output"
      return
    fi
    echo "ok: $command, the pid file naming $process"
  done <<'EOF'
stop|sleep|runs
ssh true|sleep|runs
stop|other-qemu|runs
stop|own-qemu|ended
stop --now|own-qemu|ended
EOF
}

case "$what" in
  tree)
    if [ -z "${UNIT_GUEST_TEST_SCRATCH:-}" ]; then
      unshare --mount --propagation private true 2>/dev/null || { echo "skipped: no mount namespaces here"; exit 77; }
      scratch=$(mktemp -d)
      trap 'rm -rf --one-file-system "$scratch"' EXIT
      # The cases in a mount namespace of their own, made shared inside: nothing they do reaches
      # this host's mounts, whatever the tool does.
      UNIT_GUEST_TEST_SCRATCH="$scratch" unshare --mount --propagation private -- "$BASH" "$0" "$@"
      exit
    fi
    trap end_group EXIT
    tree_cases "$UNIT_GUEST_TEST_SCRATCH"
    ;;
  stop)
    scratch=$(mktemp -d)
    trap 'end_group; rm -rf "$scratch"' EXIT
    stop_cases "$scratch"
    ;;
  *)
    echo "usage: unit_guest_test.sh SOURCE_DIR tree|stop" >&2
    exit 2
    ;;
esac
((failures == 0))
