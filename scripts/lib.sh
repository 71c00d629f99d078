# Shared by the scripts: package installation and the build environment.
# shellcheck shell=bash

ULVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Packages every build needs; scripts add their own.
ULVO_BUILD_PACKAGES=(cmake ninja-build g++ ccache libssl-dev libpoco-dev libsqlite3-dev zlib1g-dev
  libpugixml-dev libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev)
# The error-table generator runs at build time.
ULVO_BUILD_PACKAGES+=(python3)
# Outside tools the tests run against.
ULVO_TEST_PACKAGES=(unzip python3 gdb acl curl openssl nginx-light tinyproxy)
# systemd-analyze checks the unit (a container image may lack it).
ULVO_TEST_PACKAGES+=(systemd)
# A FUSE mount that another account lays at an account's lock place (bindfs, through fuse3's
# fusermount3); a machine that mounts none skips those rows.
ULVO_TEST_PACKAGES+=(fuse3 bindfs)
# The demo's servers and its keys and certificates (scripts/demo).
ULVO_DEMO_PACKAGES=(nginx-light openssl curl)
# libFuzzer campaigns (scripts/fuzz); CI compiles the targets with clang when it is installed.
ULVO_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# How long a package install waits for another apt-get or dpkg that holds the package manager's
# locks (a first run's installs can take many minutes), in seconds.
ULVO_APT_LOCK_WAIT=1800

# apt_get_update: apt-get update, waiting while another apt-get holds the package lists' lock
# (apt-get waits by itself only for dpkg's, DPkg::Lock::Timeout).
apt_get_update() {
  local errors holder deadline=$((SECONDS + ULVO_APT_LOCK_WAIT)) waited=false
  while :; do
    { errors=$(apt-get update -qq 2>&1 1>&3 3>&-); } 3>&1 && { [ -z "$errors" ] || echo "$errors" >&2; return 0; }
    if [[ "$errors" != *"Could not get lock"* ]] || ((SECONDS > deadline)); then
      echo "$errors" >&2
      return 1
    fi
    if ! $waited; then
      holder=$(sed -n 's/.*held by \(process [0-9]* ([^)]*)\).*/\1/p' <<<"$errors" | head -1)
      echo "Waiting for the package lists, which another apt-get holds (${holder:-its process unknown}; up to $((ULVO_APT_LOCK_WAIT / 60)) minutes)"
    fi
    waited=true
    sleep 5
  done
}

# ensure_packages [--no-install-recommends] PKG...: installs what is missing (as root), or prints
# the one line to run. Another apt-get or dpkg at work is waited for, saying so.
ensure_packages() {
  local -a options=()
  if [ "${1:-}" = --no-install-recommends ]; then
    options+=("$1")
    shift
  fi
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]} (the package lists first)"
    apt_get_update
    # What is fetched, in all and one line per package as its download starts (a first run's
    # downloads can take minutes), then that the packages are being set up. apt-get says once a
    # second that it waits for dpkg's lock: that is said once.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout="$ULVO_APT_LOCK_WAIT" \
      "${options[@]}" "${missing[@]}" |
      awk -v minutes=$((ULVO_APT_LOCK_WAIT / 60)) '
           /^Waiting for cache lock: / {
             if (!waiting) {
               holder = "its process unknown"
               if (match($0, /held by process [0-9]+ \([^)]*\)/)) holder = substr($0, RSTART + 8, RLENGTH - 8)
               print "Waiting for the package manager, which another install holds (" holder "; up to " minutes " minutes)"
               fflush()
             }
             waiting = 1
           }
           /^(Need to get|Get:[0-9]+) / { print; fflush() }
           /^Fetched / { print $0 "; unpacking and setting up the packages"; fflush() }'
  else
    echo "Missing packages. Run as root:"
    echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${options[*]}${options[*]:+ }${missing[*]}"
    return 1
  fi
}

# The file scripts/unit-guest writes into a work folder it makes (or takes over empty), and the
# names it and scripts/check-unit make there: a folder holding anything else is not the tool's.
UNIT_GUEST_MARKER=.ulvo-unit-guest
UNIT_GUEST_NAMES=(root ssh vm.img vm.port qemu.pid console.log tree.log)
# The guest tool's folder when ULVO_VM_WORK is not set: below directories only root may change.
UNIT_GUEST_DEFAULT_WORK=/var/lib/ulvo-systemd-vm

# unit_guest_distrust KIND PATH: why root cannot trust PATH as the guest tool's, or nothing (and a
# failure). KIND above: a directory above the work folder, which must be root's and writable by
# no other account, unless it is root's and sticky (as /tmp is: no other account may rename or
# remove what root made in it); folder: the work folder itself; entry: a name the tool uses in
# it, which must be no link and root's, and writable by no other account. With an access list the
# mode's group bits are its mask, which bounds every entry but the owner's and others': so the
# mode tells whether another account may write, and the list's entries that hold w say which.
unit_guest_distrust() {
  local kind=$1 path=$2 info uid mode owner group type acl tag name perms words
  local -a writers=()
  info=$(stat -c '%u %a %U %G %F' -- "$path") || { echo "cannot be examined"; return 0; }
  read -r uid mode owner group type <<<"$info"
  mode=$((8#$mode))
  if [ "$type" = "symbolic link" ]; then
    echo "is a symbolic link (to $(readlink -- "$path"))"
    return 0
  fi
  if [ "$uid" != 0 ]; then
    echo "belongs to $owner (uid $uid), not to root"
    return 0
  fi
  if [ "$kind" != entry ] && [ "$type" != directory ]; then
    echo "is no directory"
    return 0
  fi
  [ "$kind" = above ] && ((mode & 8#1000)) && return 1
  if ((mode & 8#020)); then
    acl=""
    command -v getfacl >/dev/null && acl=$(getfacl -c -p -E -- "$path" 2>/dev/null || true)
    if grep -qE '^(user|group):[^:]+:|^mask::' <<<"$acl"; then
      while IFS=: read -r tag name perms; do
        [[ "$perms" == *w* ]] || continue
        case "$tag:$name" in
          group:) writers+=("its group $group") ;;
          user:?* | group:?*) writers+=("$tag $name by its access list") ;;
        esac
      done <<<"$acl"
    elif [ -n "$acl" ]; then
      writers+=("its group $group")
    else
      writers+=("its group $group or the entries of an access list")
    fi
  fi
  ((mode & 8#002)) && writers+=("every account")
  if ((${#writers[@]} > 0)); then
    words=${writers[-1]}
    if ((${#writers[@]} > 1)); then
      words=$(printf '%s, ' "${writers[@]:0:${#writers[@]}-1}")
      words="${words%, } and ${writers[-1]}"
    fi
    printf 'may be written by %s (mode %04o)\n' "$words" $((mode & 8#7777))
    return 0
  fi
  return 1
}

# unit_guest_work FOLDER [make]: FOLDER resolved (links, "..", repeated and trailing slashes), once
# it is known for the guest tool's own work folder; with make, a missing folder is made. Refused,
# saying why, before anything is written: / and the system's directories, something that is no
# directory, a folder that holds files the tool did not make (one without the marker: an earlier
# version's folder is taken over when it holds only the tool's names), and what root could not
# trust: a folder, or a directory above it, that another account owns or may change, and a name
# the tool uses in it that is a link or another account's. Root writes through these paths, so
# a folder another account may change would let that account aim root's writes (the guest's ssh
# key, its disk, a chroot) anywhere.
unit_guest_work() {
  local given=$1 folder entry name path why component made=""
  local -a foreign=() components
  folder=$(realpath -m -- "$given")
  if [[ "$folder" =~ ^/[^/]*$ ]] || [[ "$folder" =~ ^/(bin|boot|dev|etc|lib|lib32|lib64|libx32|proc|sbin|sys|usr)/ ]] ||
    [[ "$folder" =~ ^/(home|var)/[^/]+$ ]]; then
    echo "The guest's work folder $given ($folder) is a system directory; name a folder of its own (ULVO_VM_WORK)" >&2
    return 1
  fi
  # The directories above, from / down, each judged before anything is made in it; a missing one
  # is made (with make) root's and writable by root alone. One another account made first, between
  # the look and mkdir, is judged as found.
  IFS=/ read -r -a components <<<"${folder#/}"
  path=""
  for component in "" "${components[@]:0:${#components[@]}-1}"; do
    path="${path%/}/$component"
    if [ ! -e "$path" ] && [ ! -L "$path" ]; then
      [ "${2:-}" = make ] || { echo "$folder"; return 0; }
      mkdir -m 0755 -- "$path" 2>/dev/null && made="$made $path"
    fi
    if why=$(unit_guest_distrust above "$path"); then
      echo "The guest's work folder $folder lies below $path, which $why: another account could change what root writes there. Name a folder below directories only root may change (ULVO_VM_WORK; by default $UNIT_GUEST_DEFAULT_WORK); $(if [ -n "$made" ]; then echo "it made only$made, empty"; else echo "nothing was written"; fi)" >&2
      return 1
    fi
  done
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    [ "${2:-}" = make ] || { echo "$folder"; return 0; }
    mkdir -m 0755 -- "$folder" 2>/dev/null && made="$made $folder"
  fi
  [ -d "$folder" ] || [ -L "$folder" ] || { echo "The guest's work folder $given ($folder) is no directory" >&2; return 1; }
  if why=$(unit_guest_distrust folder "$folder"); then
    echo "The guest's work folder $folder $why: the tool works only in a folder root owns and no other account may change. Remove it, or name another folder (ULVO_VM_WORK; by default $UNIT_GUEST_DEFAULT_WORK); $(if [ -n "$made" ]; then echo "it made only$made, empty"; else echo "nothing was written"; fi)" >&2
    return 1
  fi
  for name in "$UNIT_GUEST_MARKER" "${UNIT_GUEST_NAMES[@]}" ssh/id ssh/id.pub; do
    [ -e "$folder/$name" ] || [ -L "$folder/$name" ] || continue
    if why=$(unit_guest_distrust entry "$folder/$name"); then
      echo "The guest's work folder $folder holds $name, which $why: root would write through it. The tool uses only what root made there; remove $folder/$name, or name another folder (ULVO_VM_WORK); nothing was written" >&2
      return 1
    fi
  done
  if [ ! -f "$folder/$UNIT_GUEST_MARKER" ] || [ -L "$folder/$UNIT_GUEST_MARKER" ]; then
    for entry in "$folder"/* "$folder"/.[!.]* "$folder"/..?*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      name=${entry##*/}
      [[ " ${UNIT_GUEST_NAMES[*]} " == *" $name "* ]] || foreign+=("$name")
    done
    if ((${#foreign[@]} > 0)); then
      echo "The guest's work folder $folder holds files the guest tool did not make (${foreign[*]:0:5}); name a folder of its own (ULVO_VM_WORK)" >&2
      return 1
    fi
  fi
  if [ "${2:-}" = make ] && [ ! -f "$folder/$UNIT_GUEST_MARKER" ]; then
    echo "The work folder of scripts/unit-guest; it removes only what it made in here." >"$folder/$UNIT_GUEST_MARKER"
  fi
  echo "$folder"
}

# unit_guest_is_qemu WORK PID: whether PID is the QEMU that scripts/unit-guest started for the
# guest of WORK: a qemu-system program whose command line names a disk vm.img, as unit-guest's
# start does, in WORK (the same directory however either is spelt). A pid file alone proves
# nothing: after a reboot or a killed QEMU its number is anyone's.
unit_guest_is_qemu() {
  local exe argument disk work_id
  local -a arguments
  [[ "$2" =~ ^[1-9][0-9]*$ ]] || return 1
  exe=$(readlink "/proc/$2/exe" 2>/dev/null) || return 1
  [[ "${exe##*/}" == qemu-system-* ]] || return 1
  work_id=$(stat -L -c %d:%i -- "$1" 2>/dev/null) || return 1
  mapfile -d '' -t arguments 2>/dev/null <"/proc/$2/cmdline" || return 1
  for argument in "${arguments[@]}"; do
    [[ "$argument" == file=/*/vm.img,if=virtio,format=raw ]] || continue
    disk=${argument#file=}
    disk=${disk%/vm.img,if=virtio,format=raw}
    [ "$(stat -L -c %d:%i -- "${disk:-/}" 2>/dev/null)" = "$work_id" ] && return 0
  done
  return 1
}

# unit_guest_kernel ROOT: the newest kernel in the guest's tree ROOT, if any.
unit_guest_kernel() {
  local kernels
  kernels=$(find "$1/boot" -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | sort -V)
  [ -n "$kernels" ] && echo "${kernels##*$'\n'}"
}

# unit_guest_tree_ready ROOT: whether the guest's tree ROOT is whole: systemd, and the newest
# kernel's initial ramdisk, which scripts/unit-guest tree makes last (an interrupted run may
# leave a part-made one under another name).
unit_guest_tree_ready() {
  local kernel
  [ -x "$1/lib/systemd/systemd" ] && kernel=$(unit_guest_kernel "$1") &&
    [ -s "$1/boot/initrd.img-${kernel##*/vmlinuz-}" ]
}

# ccache shares objects between this tree and CI's clone in another folder.
export CCACHE_BASEDIR=/
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# Parallel build and test jobs: ULVO_JOBS when set, else one per processor. A wrong value stops
# the script before anything is built.
if [ -n "${ULVO_JOBS:-}" ] && [[ ! "$ULVO_JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "ULVO_JOBS must be a number of jobs from 1 up, not '$ULVO_JOBS'" >&2
  exit 2
fi
ulvo_jobs() { echo "${ULVO_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# configure_and_build BUILD_DIR [cmake args...]
configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$ULVO_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(ulvo_jobs)"
}
