#!/usr/bin/env bash
# scripts/unit-guest without a guest, network or debootstrap (as root; exit 77 skips elsewhere).
#
#   unit_guest_test.sh SOURCE_DIR tree   the tree step over a stand-in tree, in a mount namespace
#                                        whose / is rshared as on a systemd host, ended by success,
#                                        failure, Ctrl-C, SIGKILL, and over an earlier version's
#                                        leftover binds: the namespace keeps every mount it had
#                                        below /proc, /sys and /dev, and nothing stays below the
#                                        tree; its inner step started in that shared namespace
#                                        refuses to run; its own step lines, and not the
#                                        installs' output, reach ULVO_VM_STEPS_FD
#   unit_guest_test.sh SOURCE_DIR stop   stop and ssh with a pid file that names another process
#                                        leave it running and remove the stale file; this
#                                        folder's QEMU (a stand-in) is ended, however the folder
#                                        is spelt, and a start beside it refuses
#   unit_guest_test.sh SOURCE_DIR folder a work folder that is / or a system directory, or holds
#                                        files the tool did not make, or that root cannot trust
#                                        (another account's folder, a link or another account's
#                                        file among its names, a directory above that another
#                                        account owns or may write), refused by every command
#                                        before anything is written, in a throw-away root of the
#                                        test's own; the default folder and one below a sticky
#                                        root's directory are made root's and writable by root
#                                        alone, whatever the umask
#
#   unit_guest_test.sh SOURCE_DIR interrupt
#                                        scripts/check-unit over stand-ins of QEMU, ssh and a
#                                        build, interrupted (as Ctrl-C does, the whole foreground
#                                        group) while its steps run in the guest, where ssh takes
#                                        the interrupt and carries on: the check ends with 130
#                                        and says so, its guest's QEMU and its ssh ended, long
#                                        before the steps would; the guest's disk was root's to
#                                        read alone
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

# wait_ended PID SECONDS: whether PID (a child) ended within SECONDS, by the clock.
wait_ended() {
  local deadline=$((SECONDS + $2))
  while :; do
    [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || echo gone)" = Z ] && return 0
    kill -0 "$1" 2>/dev/null || return 0
    ((SECONDS <= deadline)) || return 1
    sleep 0.1
  done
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
echo "chroot stand-in: runs $*"
case " $* " in
  *" apt-get "*)
    case "$STAND_IN_APT" in
      fail) echo "chroot stand-in: apt-get fails" >&2; exit 100 ;;
      hang) touch "$STAND_IN_MARK"; exec sleep 600 ;;
    esac
    ;;
esac
exit 0
EOF
  chmod 0755 "$scratch/bin/chroot"
  local before
  before=$(mounts_below_system)
  [ -n "$before" ] || { fail "no mounts below /proc, /sys and /dev to watch"; return; }

  local ending work root apt status expect i output mark outside step
  # ending | what the stand-in apt-get does | the tool's expected exit
  while IFS='|' read -r ending apt expect; do
    work="$scratch/$ending"
    root="$work/root"
    # Beside the work folder: the tool refuses a folder that holds files it did not make.
    output="$scratch/$ending.output"
    mark="$scratch/$ending.apt-get-runs"
    mkdir -p "$root"/{lib/systemd,etc,proc,sys,dev,boot}
    install -m 0755 /dev/null "$root/lib/systemd/systemd"
    if [ "$ending" = leftovers ]; then
      # What an earlier version's interrupted run left: the system's trees bound into the tree,
      # sharing their originals' propagation.
      for m in proc sys dev; do mount --rbind "/$m" "$root/$m"; done
    fi
    # inner: the step meant for the tool's own private namespace, started straight in this
    # namespace, whose mounts are shared: it must refuse before it mounts anything.
    outside=""
    [ "$ending" = inner ] && outside="mnt:[0]"
    # The step's own lines on descriptor 3, as scripts/check-unit shows them on its terminal.
    set -m
    PATH="$scratch/bin:$PATH" ULVO_VM_WORK="$work" STAND_IN_APT="$apt" STAND_IN_MARK="$mark" \
      ULVO_VM_TREE_OUTSIDE="$outside" ULVO_VM_STEPS_FD=3 bash "$unit_guest" tree >"$output" 2>&1 3>"$output.steps" &
    group=$!
    set +m
    if [ "$apt" = hang ]; then
      for ((i = 0; i < 600; i++)); do
        [ -e "$mark" ] && break
        sleep 0.1
      done
      [ -e "$mark" ] || fail "$ending: the tree step never reached apt-get"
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
    if [ "$ending" = inner ]; then
      grep -q "runs only in a private mount namespace" "$output" || fail "$ending: no word of the refusal"
    fi
    if [ "$ending" = success ]; then
      for step in "Installing the guest's kernel, sshd and networking in the tree" \
        "Making the guest kernel's initial ramdisk" "The guest's tree is ready in $root"; do
        grep -q "^$step" "$output.steps" || fail "$ending: the steps' descriptor lacks \"$step\""
        grep -q "^$step" "$output" || fail "$ending: the log lacks \"$step\""
      done
      ! grep -q "chroot stand-in" "$output.steps" || fail "$ending: the installs' output reached the steps' descriptor"
      grep -q "chroot stand-in: runs" "$output" || fail "$ending: the installs' output is not in the log"
    fi
    if ((failures > 0)); then
      echo "--- the tree step's output ($ending):"
      cat "$output"
      return
    fi
    echo "ok: $ending"
  done <<'EOF'
success|ok|0
failure|fail|100
interrupt|hang|130
kill|hang|137
leftovers|ok|0
inner|ok|1
EOF
}

stop_cases() {
  local scratch=$1
  local work
  mkdir -p "$scratch/work" "$scratch/other" "$scratch/bin"
  work=$(realpath "$scratch/work")
  ln -s work "$scratch/link"
  # A whole stand-in tree, so that start gets as far as its look for a running guest, and the disk
  # a second start must not remove under a running QEMU.
  mkdir -p "$work/root/lib/systemd" "$work/root/boot"
  install -m 0755 /dev/null "$work/root/lib/systemd/systemd"
  touch "$work/root/boot/vmlinuz-6.1.0-99-amd64"
  echo ramdisk >"$work/root/boot/initrd.img-6.1.0-99-amd64"
  echo disk >"$work/vm.img"
  # A QEMU stand-in: a program named as QEMU whose command line names a disk as unit-guest's does.
  cp "$(readlink -f /usr/bin/python3)" "$scratch/bin/qemu-system-x86_64"
  local command process expect spelling spelt pid status output
  # command | the process the pid file names | what becomes of it | how ULVO_VM_WORK spells the
  # folder (own-qemu runs as a start with the plain spelling made it, own-qemu-slash as an earlier
  # version made it from a spelling with a trailing slash)
  while IFS='|' read -r command process expect spelling; do
    case "$spelling" in
      plain) spelt=$work ;;
      slash) spelt=$work/ ;;
      dots) spelt=$scratch/other/..//work ;;
      link) spelt=$scratch/link/ ;;
    esac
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
      own-qemu-slash)
        "$scratch/bin/qemu-system-x86_64" -c 'import time; time.sleep(600)' \
          -drive "file=$work//vm.img,if=virtio,format=raw" &
        ;;
    esac
    group=$!
    set +m
    pid=$group
    echo "$pid" >"$work/qemu.pid"
    status=0
    # shellcheck disable=SC2086 # the command's words
    output=$(ULVO_VM_WORK="$spelt" timeout 60 bash "$unit_guest" $command 2>&1) || status=$?
    case "$expect" in
      runs | refused)
        if ! kill -0 "$pid" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ]; then
          fail "$command ($spelling) with the pid file naming $process: the process was ended"
        fi
        ;;&
      runs)
        [[ "$output" == *"is stale"* ]] || fail "$command ($spelling) with the pid file naming $process: no word of a stale pid file"
        [ ! -e "$work/qemu.pid" ] || fail "$command ($spelling) with the pid file naming $process: the pid file stays"
        ;;
      refused)
        [ "$status" = 1 ] && [[ "$output" == *"a guest of $work runs (pid $pid)"* ]] ||
          fail "$command ($spelling) beside this folder's QEMU did not refuse (status $status)"
        [ "$(cat "$work/qemu.pid" 2>/dev/null)" = "$pid" ] || fail "$command ($spelling) beside this folder's QEMU: its pid file went"
        [ "$(cat "$work/vm.img" 2>/dev/null)" = disk ] || fail "$command ($spelling) beside this folder's QEMU: its disk was changed"
        ;;
      ended)
        [ "$status" = 0 ] || fail "$command ($spelling) of this folder's QEMU ended with $status"
        wait_ended "$pid" 5 || fail "$command ($spelling) left this folder's QEMU running"
        [[ "$output" == *"is stopped"* ]] || fail "$command ($spelling) of this folder's QEMU did not say it stopped"
        [ ! -e "$work/qemu.pid" ] || fail "$command ($spelling) of this folder's QEMU: the pid file stays"
        ;;
    esac
    end_group
    if ((failures > 0)); then
      echo "--- output of ULVO_VM_WORK=$spelt scripts/unit-guest $command:"
      echo "$output"
      return
    fi
    echo "ok: $command ($spelling), the pid file naming $process"
  done <<'EOF'
stop|sleep|runs|plain
ssh true|sleep|runs|plain
stop|other-qemu|runs|plain
stop|own-qemu|ended|plain
stop --now|own-qemu|ended|plain
stop|own-qemu|ended|slash
stop|own-qemu|ended|link
stop|own-qemu-slash|ended|plain
start|own-qemu|refused|slash
start|own-qemu|refused|dots
EOF
}

# The work folder named by ULVO_VM_WORK, in a throw-away root (chroot) whose programs and libraries
# are the machine's, bound read-only: a folder that is / or a system directory, or that holds
# files the tool did not make, is refused by every command, and nothing in the root goes. The
# package tools stand in as installed and debootstrap as failing, so that a tree step that took
# such a folder would reach its removal of a part-made tree.
folder_cases() {
  local scratch=$1
  local r="$scratch/r" d
  # A file system of its own, so that its / is a mount as a machine's is (the tree step makes the
  # mounts of its namespace private from there).
  mkdir "$r"
  mount -t tmpfs -o mode=0755 ulvo-throw-away-root "$r"
  mkdir -p "$r"/{proc,dev,etc,root,srv/data,srv/empty,var/tmp,tmp,src/scripts,stand-in}
  for d in usr bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$d" ]; then
      cp -P "/$d" "$r/$d"
    elif [ -d "/$d" ]; then
      mkdir "$r/$d"
      mount --bind "/$d" "$r/$d"
      mount -o remount,bind,ro "$r/$d"
    fi
  done
  # Debian's awk and others are links through /etc/alternatives.
  if [ -d /etc/alternatives ]; then
    mkdir "$r/etc/alternatives"
    mount --bind /etc/alternatives "$r/etc/alternatives"
    mount -o remount,bind,ro "$r/etc/alternatives"
  fi
  mount --bind "$source_dir/scripts" "$r/src/scripts"
  mount -o remount,bind,ro "$r/src/scripts"
  mount -t proc proc "$r/proc"
  touch "$r/dev/null"
  mount --bind /dev/null "$r/dev/null"
  printf '#!/bin/sh\necho "install ok installed"\n' >"$r/stand-in/dpkg-query"
  printf '#!/bin/sh\necho "debootstrap stand-in: fails" >&2\nexit 1\n' >"$r/stand-in/debootstrap"
  chmod 0755 "$r/stand-in"/*
  for d in root etc srv/data var/tmp tmp; do echo "kept" >"$r/$d/keep"; done
  chmod 1777 "$r/tmp" "$r/var/tmp"

  # Folders a plain account (uid 4242, no name needed) prepared for root, as the guest tool's: a
  # link's target is a whole guest tree and a file of root's, where root's writes would show.
  local other=4242 f
  whole_tree() {
    mkdir -p "$1/lib/systemd" "$1/boot" "$1/root"
    install -m 0755 /dev/null "$1/lib/systemd/systemd"
    touch "$1/boot/vmlinuz-6.1.0-99-amd64"
    echo ramdisk >"$1/boot/initrd.img-6.1.0-99-amd64"
  }
  guest_folder() {
    mkdir -p "$1/ssh"
    echo "The work folder of scripts/unit-guest; it removes only what it made in here." >"$1/.ulvo-unit-guest"
    echo "her private key" >"$1/ssh/id"
    echo "ssh-ed25519 AAAAhers her@host" >"$1/ssh/id.pub"
  }
  whole_tree "$r/srv/target"
  echo "root's own" >"$r/etc/victim"
  # hers: the folder and all in it hers, `root` and `vm.port` links.
  guest_folder "$r/srv/hers"
  ln -s /srv/target "$r/srv/hers/root"
  ln -s /etc/victim "$r/srv/hers/vm.port"
  chown -R -h "$other:$other" "$r/srv/hers"
  # Root's folders, each with one name root cannot trust.
  for f in root-link port-link key-hers writable; do
    guest_folder "$r/srv/$f"
    [ "$f" = root-link ] || whole_tree "$r/srv/$f/root"
  done
  ln -s /srv/target "$r/srv/root-link/root"
  ln -s /etc/victim "$r/srv/port-link/vm.port"
  chown "$other" "$r/srv/key-hers/ssh/id"
  chmod 0777 "$r/srv/writable"
  # Directories above a folder: one every account may write, one of another account's (sticky
  # too), and one whose access list lets another account write.
  mkdir -m 0777 "$r/srv/open"
  mkdir -m 1777 "$r/srv/sticky-hers"
  chown "$other" "$r/srv/sticky-hers"
  mkdir -m 0755 "$r/srv/theirs" "$r/srv/listed"
  chown "$other" "$r/srv/theirs"
  local acl=true
  setfacl -m "u:$other:rwx" "$r/srv/listed" 2>/dev/null || acl=false

  # What is in the root (names, types, owners, modes, links, sizes and the contents of small
  # files), but for the folders the tool may take.
  snapshot() {
    local -a trees=(root etc srv var tmp stand-in \( -path srv/empty -o -path etc/alternatives -o -path tmp/guest
      -o -path var/lib \) -prune -o)
    (cd "$r" && find "${trees[@]}" -printf '%p %y %u %m %l\n' | sort && find "${trees[@]}" -type f -printf '%p %s\n' | sort &&
      find "${trees[@]}" -type f -size -1M -print0 | sort -z | xargs -0 md5sum)
  }
  local before
  before=$(snapshot)

  local spelt command expect status output taken
  # ULVO_VM_WORK (empty: not set) | command | what it must say (made: the folder is taken and the
  # marker written). Each runs with umask 0, so that what the tool makes is as it chose.
  while IFS='|' read -r spelt command expect; do
    if [[ "$spelt" == /srv/listed/* ]] && ! $acl; then
      echo "skipped: $command in $spelt (no access lists on tmpfs here)"
      continue
    fi
    status=0
    # shellcheck disable=SC2086 # the command's words
    output=$(umask 0 && timeout 60 chroot "$r" /usr/bin/env -i PATH=/stand-in:/usr/sbin:/usr/bin:/sbin:/bin \
      ULVO_VM_WORK="$spelt" ULVO_VM_MIRROR=http://stand-in.invalid/debian bash /src/scripts/unit-guest $command 2>&1) ||
      status=$?
    case "$expect" in
      made)
        # start goes on to look for a tree and finds none.
        taken=${spelt:-/var/lib/ulvo-systemd-vm}
        taken=${taken%/}
        [ "$status" = 1 ] && [[ "$output" == *"no whole tree in $taken/root"* ]] &&
          [ -f "$r$taken/.ulvo-unit-guest" ] || fail "$command in ${spelt:-the default folder} did not take the empty folder (status $status)"
        # Root's, and writable by root alone, up from the folder (the sticky /tmp above it aside).
        f=$taken
        while [ "$f" != / ] && [ "$f" != /tmp ] && [ "$f" != /srv ]; do
          [ "$(stat -c '%u %a' "$r$f")" = "0 755" ] || fail "$command made $f with owner and mode $(stat -c '%u %a' "$r$f")"
          f=${f%/*}
          f=${f:-/}
        done
        [ "$(stat -c '%u %a' "$r$taken/.ulvo-unit-guest")" = "0 644" ] || fail "$command made the marker in $taken with owner and mode $(stat -c '%u %a' "$r$taken/.ulvo-unit-guest")"
        ;;
      *)
        [ "$status" = 1 ] && [[ "$output" == *"$expect"* ]] || fail "$command in $spelt was not refused for '$expect' (status $status)"
        ;;
    esac
    [ "$(snapshot)" = "$before" ] ||
      fail "$command in $spelt changed the root: $(diff <(echo "$before") <(snapshot) | tr '\n' ' ')"
    if ((failures > 0)); then
      echo "--- output of ULVO_VM_WORK=$spelt scripts/unit-guest $command:"
      echo "$output"
      return
    fi
    echo "ok: $command in $spelt"
  done <<'EOF'
/|tree|is a system directory
/|start|is a system directory
/|stop|is a system directory
/|ssh true|is a system directory
//|tree|is a system directory
/srv/..|tree|is a system directory
/srv|tree|is a system directory
/var/tmp/|tree|is a system directory
/etc/ulvo-vm|tree|is a system directory
/usr/local/vm|start|is a system directory
/srv/data|tree|holds files the guest tool did not make (keep)
/srv/data/|stop|holds files the guest tool did not make (keep)
/root/../srv/data|start|holds files the guest tool did not make (keep)
/srv/empty/|start|made
|start|made
/tmp/guest|start|made
/srv/hers|start|/srv/hers belongs to UNKNOWN (uid 4242), not to root
/srv/hers|tree|/srv/hers belongs to UNKNOWN (uid 4242), not to root
/srv/hers|stop|/srv/hers belongs to UNKNOWN (uid 4242), not to root
/srv/root-link|start|holds root, which is a symbolic link (to /srv/target)
/srv/root-link|tree|holds root, which is a symbolic link (to /srv/target)
/srv/port-link|start|holds vm.port, which is a symbolic link (to /etc/victim)
/srv/port-link|ssh true|holds vm.port, which is a symbolic link (to /etc/victim)
/srv/key-hers|start|holds ssh/id, which belongs to UNKNOWN (uid 4242), not to root
/srv/writable|tree|/srv/writable may be written by its group UNKNOWN and every account (mode 0777)
/srv/open/work|tree|lies below /srv/open, which may be written by its group UNKNOWN and every account (mode 0777)
/srv/open/work|start|lies below /srv/open, which may be written by its group UNKNOWN and every account (mode 0777)
/srv/theirs/work|start|lies below /srv/theirs, which belongs to UNKNOWN (uid 4242), not to root
/srv/sticky-hers/work|tree|lies below /srv/sticky-hers, which belongs to UNKNOWN (uid 4242), not to root
/srv/listed/work|start|lies below /srv/listed, which may be written by user 4242 by its access list (mode 0775)
EOF
}

# The interrupt case's QEMU and ssh, which leave the check's process group: ended on every path
# (the QEMU stand-in known by its program, since its pid file may outlive it).
end_stand_ins() {
  local pid
  pid=$(cat "$1/work/qemu.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$1/qemu/qemu-system-x86_64" ]; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  pid=$(cat "$1/steps.pid" 2>/dev/null || true)
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
}

interrupt_cases() {
  local scratch=$1
  local work="$scratch/work" build="$scratch/build" bin="$scratch/bin" real_root
  real_root=$(cd "$source_dir" && pwd)
  mkdir -p "$work/root/lib/systemd" "$work/root/boot" "$bin" "$scratch/qemu"
  install -m 0755 /dev/null "$work/root/lib/systemd/systemd"
  touch "$work/root/boot/vmlinuz-6.1.0-99-amd64"
  echo ramdisk >"$work/root/boot/initrd.img-6.1.0-99-amd64"
  # A build tree of this checkout, as far as check-unit looks at one.
  mkdir -p "$build"
  echo "CMAKE_HOME_DIRECTORY:INTERNAL=$real_root" >"$build/CMakeCache.txt"
  local program
  for program in ulvo/ulvo fetchwright/fetchwright tools/ulvo-registry-set tools/ulvo-package-writer tools/ulvo-sign-program; do
    mkdir -p "$build/${program%/*}"
    install -m 0755 /dev/null "$build/$program"
  done
  # QEMU: a program named as QEMU whose command line names the disk, which leaves its session
  # and writes its pid file, as -daemonize does.
  cp "$(readlink -f /usr/bin/python3)" "$scratch/qemu/qemu-system-x86_64"
  cat >"$bin/qemu-system-x86_64" <<EOF
#!/usr/bin/env bash
pidfile=""
for ((i = 1; i <= \$#; i++)); do [ "\${!i}" = -pidfile ] && { j=\$((i + 1)); pidfile=\${!j}; }; done
setsid "$scratch/qemu/qemu-system-x86_64" -c 'import time; time.sleep(600)' "\$@" </dev/null >/dev/null 2>&1 &
echo \$! >"\$pidfile"
EOF
  # ssh: the guest answers at once; the steps run for 5 minutes, taking an interrupt and carrying
  # on as ssh does, or end when the guest's QEMU does.
  cat >"$bin/ssh" <<EOF
#!/usr/bin/env bash
command=\${!#}
case "\$command" in
  *check-unit-steps*)
    qemu=\$(cat "$work/qemu.pid")
    trap 'echo "ssh stand-in: interrupted, carrying on"' INT
    echo \$\$ >"$scratch/steps.pid"
    while ((SECONDS < 300)); do
      kill -0 "\$qemu" 2>/dev/null || exit 255
      sleep 0.1
    done
    echo "ssh stand-in: the steps ran to their end"
    ;;
  *tar*) cat >/dev/null ;;
  systemctl\ poweroff) exit 255 ;;
  systemctl*) echo running; echo "cpu pids" ;;
esac
exit 0
EOF
  printf '#!/bin/sh\necho "install ok installed"\n' >"$bin/dpkg-query"
  printf '#!/bin/sh\nexit 0\n' >"$bin/mkfs.ext4"
  chmod 0755 "$bin"/*

  local output="$scratch/check.output" status i qemu steps
  set -m
  PATH="$bin:$PATH" ULVO_VM_WORK="$work" bash "$source_dir/scripts/check-unit" --build-dir "$build" >"$output" 2>&1 &
  group=$!
  set +m
  for ((i = 0; i < 1800; i++)); do
    [ -e "$scratch/steps.pid" ] && break
    if ! kill -0 "$group" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$group/stat" 2>/dev/null)" = Z ]; then break; fi
    sleep 0.1
  done
  [ -e "$scratch/steps.pid" ] || { fail "check-unit never reached its steps"; cat "$output"; return; }
  qemu=$(cat "$work/qemu.pid")
  steps=$(cat "$scratch/steps.pid")
  [ "$(stat -c '%u %a' "$work/vm.img")" = "0 600" ] || fail "the guest's disk has owner and mode $(stat -c '%u %a' "$work/vm.img")"
  # The terminal's Ctrl-C: the whole foreground group.
  kill -INT -- "-$group"
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)) && kill -0 "$group" 2>/dev/null &&
    [ "$(awk '{print $3}' "/proc/$group/stat" 2>/dev/null)" != Z ]; do
    sleep 0.2
  done
  if ((SECONDS < deadline)); then
    status=0
    wait "$group" || status=$?
  else
    status="still running 60 s after the interrupt"
  fi
  [ "$status" = 130 ] || fail "the interrupted check ended with $status, not 130"
  grep -q "interrupted; ending the guest's QEMU at once" "$output" || fail "the interrupted check did not say so"
  ! grep -q "The steps took" "$output" || fail "the check ran on after the interrupt"
  wait_ended "$qemu" 30 || fail "the guest's QEMU (pid $qemu) runs on"
  wait_ended "$steps" 30 || fail "the ssh of the steps (pid $steps) runs on"
  end_group
  end_stand_ins "$scratch"
  if ((failures > 0)); then
    echo "--- the check's output:"
    cat "$output"
    return
  fi
  echo "ok: an interrupt during the steps ended the check, its ssh and its guest"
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
  interrupt)
    scratch=$(mktemp -d)
    trap 'end_group; end_stand_ins "$scratch"; rm -rf "$scratch"' EXIT
    interrupt_cases "$scratch"
    ;;
  folder)
    if [ -z "${UNIT_GUEST_TEST_SCRATCH:-}" ]; then
      unshare --mount --propagation private true 2>/dev/null || { echo "skipped: no mount namespaces here"; exit 77; }
      scratch=$(mktemp -d)
      trap 'rm -rf --one-file-system "$scratch"' EXIT
      # The root's binds and its /proc live in a mount namespace of the cases' own: they end with
      # it, and the machine's mounts never see them.
      UNIT_GUEST_TEST_SCRATCH="$scratch" unshare --mount --propagation private -- "$BASH" "$0" "$@"
      exit
    fi
    folder_cases "$UNIT_GUEST_TEST_SCRATCH"
    ;;
  *)
    echo "usage: unit_guest_test.sh SOURCE_DIR tree|stop|folder|interrupt" >&2
    exit 2
    ;;
esac
((failures == 0))
