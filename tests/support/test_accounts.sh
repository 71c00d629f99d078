#!/bin/sh
# Makes (setup) or removes (cleanup) the throw-away account that tests switching users run as:
# a system user NAME with its own group and the extra group NAME-x, no home and no login. Cleanup
# also removes the accounts NAME-pN that a test makes for rows of its own and left behind, and
# the lock place each account's services made in /tmp.
# Does nothing unless run as root; those tests skip themselves then.
set -eu
action="$1"
name="$2"
[ "$(id -u)" -eq 0 ] || exit 0
case "$action" in
  setup)
    getent group "$name-x" >/dev/null || groupadd --system "$name-x"
    getent passwd "$name" >/dev/null ||
      useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin --groups "$name-x" "$name"
    ;;
  cleanup)
    # A lock place would outlive its account, and be taken for that of a later account given its uid;
    # a mount a killed test left at one goes first.
    for row in $(getent passwd | cut -d: -f1 | grep -E "^$name-p[0-9]+\$" || true); do
      umount -l "/tmp/ulvo-locks-$(id -u "$row")" 2>/dev/null || true
      rm -rf "/tmp/ulvo-locks-$(id -u "$row")"
      userdel "$row" || true
      if getent group "$row" >/dev/null; then groupdel "$row" || true; fi
    done
    if getent passwd "$name" >/dev/null; then
      rm -rf "/tmp/ulvo-locks-$(id -u "$name")"
      userdel "$name"
    fi
    if getent group "$name" >/dev/null; then groupdel "$name"; fi
    if getent group "$name-x" >/dev/null; then groupdel "$name-x"; fi
    ;;
  *)
    echo "usage: $0 setup|cleanup NAME" >&2
    exit 2
    ;;
esac
