# Helpers of the tests that run a script as root on the machine's own paths, each run in a mount
# namespace of its own where the trees the script writes in are overlays whose changes land in the
# test's temporary directory and /run is an empty tmpfs: the machine's files are never changed.
#
#   source overlay_namespace.sh

# namespace_scratch TREE...: once mount namespaces and overlays are known to be there (else exit
# 77), makes the test's temporary directory in `scratch`, removed on exit, and checks that it lies
# below none of /TREE... and /run, which the runs cover (else exit 1).
namespace_scratch() {
  unshare --mount --propagation private true 2>/dev/null || { echo "skipped: no mount namespaces here"; exit 77; }
  grep -q overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
  grep -q overlay /proc/filesystems || { echo "skipped: no overlay file system here"; exit 77; }
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  local tree
  for tree in "$@" run; do
    case $(realpath "$scratch")/ in
      "/$tree"/*)
        echo "FAIL: the temporary directory $scratch lies below /$tree, which the runs cover"
        exit 1
        ;;
    esac
  done
}

# cover_trees OUTSIDE SCRATCH TREE...: in a run's namespace, which must not be OUTSIDE (the one it
# was started from, as readlink /proc/self/ns/mnt names it), mounts on each /TREE an overlay whose
# changes land in SCRATCH and on /run an empty tmpfs, then checks that they are in place: nothing
# of the run's goes on otherwise (exit 1).
cover_trees() {
  local outside=$1 scratch=$2 tree
  shift 2
  [ "$(readlink /proc/self/ns/mnt)" != "$outside" ] || { echo "FAIL: not in a namespace of its own"; exit 1; }
  for tree in "$@"; do
    mkdir -p "$scratch/$tree-upper" "$scratch/$tree-work"
    mount -t overlay overlay -o "lowerdir=/$tree,upperdir=$scratch/$tree-upper,workdir=$scratch/$tree-work" "/$tree"
    [ "$(findmnt -n -o FSTYPE --mountpoint "/$tree")" = overlay ] || { echo "FAIL: /$tree is no overlay"; exit 1; }
  done
  mount -t tmpfs -o mode=0755 ulvo-test-run /run
  [ "$(findmnt -n -o FSTYPE --mountpoint /run)" = tmpfs ] || { echo "FAIL: /run is no tmpfs"; exit 1; }
}
