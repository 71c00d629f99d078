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
# The demo's servers and its keys and certificates (scripts/demo).
ULVO_DEMO_PACKAGES=(nginx-light openssl curl)
# libFuzzer campaigns (scripts/fuzz); CI compiles the targets with clang when it is installed.
ULVO_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)

# ensure_packages PKG...: installs what is missing (as root), or prints the one line to run.
ensure_packages() {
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
    apt-get update -qq
    # What is fetched, in all and one line per package as its download starts (a first run's
    # downloads can take minutes), then that the packages are being set up.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" |
      awk '/^(Need to get|Get:[0-9]+) / { print; fflush() }
           /^Fetched / { print $0 "; unpacking and setting up the packages"; fflush() }'
  else
    echo "Missing packages. Run as root:"
    echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"
    return 1
  fi
}

# unit_guest_is_qemu WORK PID: whether PID is the QEMU that scripts/unit-guest started for the
# guest of WORK: a qemu-system program whose command line names WORK's disk as unit-guest's start
# does. A pid file alone proves nothing: after a reboot or a killed QEMU its number is anyone's.
unit_guest_is_qemu() {
  local exe argument
  local -a arguments
  [[ "$2" =~ ^[1-9][0-9]*$ ]] || return 1
  exe=$(readlink "/proc/$2/exe" 2>/dev/null) || return 1
  [[ "${exe##*/}" == qemu-system-* ]] || return 1
  mapfile -d '' -t arguments 2>/dev/null <"/proc/$2/cmdline" || return 1
  for argument in "${arguments[@]}"; do
    [ "$argument" = "file=$1/vm.img,if=virtio,format=raw" ] && return 0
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
