#!/usr/bin/env bash
# scripts/run_reaped over small commands in place of the suite: its status is the command's, a
# process the command leaves fails the run, named and ended, and SIGTERM sent to run_reaped alone
# reaches the command, after which what is left is named and ended as at a normal end.
#
#   run_reaped_test.sh SOURCE_DIR
set -uo pipefail

run_reaped=$1/scripts/run_reaped
scratch=$(mktemp -d)

# The processes that work in the directory $1 (a path that holds no pattern characters).
working_in() {
  find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$1" 2>/dev/null | cut -d/ -f3
}

# However the test ends, nothing a case started runs on.
end_cases() {
  local directory pid
  for directory in "$scratch"/*/; do
    for pid in $(working_in "${directory%/}"); do kill -KILL "$pid" 2>/dev/null; done
  done
  rm -rf "$scratch"
}
trap end_cases EXIT

# Whether the process $1 has ended (a zombie not yet reaped included).
has_ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

failures=0
fail() {
  echo "FAIL: $case_name: $*"
  failures=$((failures + 1))
}

# Whether `test` holds within $1 seconds, looked at every tenth of a second. The clock bounds the
# wait, not a count of sleeps, which a loaded host stretches many times over.
holds_within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS <= deadline)) || return 1
    sleep 0.1
  done
}

# name | the command's shell text | SIGTERM to run_reaped once the command wrote "ready" | status
# | whether what it started (the pids it wrote to "started") is left and named. What is left is
# started with `setsid` where it must outlive a signal to the command's group.
cases=(
  "passes|true|no|0|no"
  "fails cleanly|exit 3|no|3|no"
  "leaves a child in a session of its own|setsid sleep 600 & echo \$! > started; sleep 0.2; exit 0|no|1|yes"
  "is sent SIGTERM alone|sleep 600 & echo \$! > started; setsid sleep 600 & echo \$! >> started; echo > ready; wait|yes|143|yes"
  "ends cleanly on SIGTERM, leaving a child|trap 'exit 0' TERM; setsid sleep 600 & echo \$! > started; echo > ready; wait|yes|1|yes"
)

number=0
for row in "${cases[@]}"; do
  IFS='|' read -r case_name command terminated expected left <<<"$row"
  number=$((number + 1))
  directory="$scratch/$number"
  mkdir "$directory"
  (cd "$directory" && exec "$run_reaped" sh -c "$command") 2>"$directory/errors" &
  reaper=$!
  if [ "$terminated" = yes ]; then
    if ! holds_within 60 test -e "$directory/ready"; then
      fail "the command did not start"
      kill -KILL "$reaper"
      wait "$reaper"
      continue
    fi
    kill -TERM "$reaper"
  fi
  if ! holds_within 120 has_ended "$reaper"; then
    fail "run_reaped did not end"
    kill -KILL "$reaper"
  fi
  wait "$reaper"
  status=$?
  [ "$status" -eq "$expected" ] || fail "status $status, not $expected; it said: $(cat "$directory/errors")"
  named=$(grep -c '^  pid ' "$directory/errors")
  if [ "$left" = yes ]; then
    for pid in $(cat "$directory/started"); do
      grep -q "^  pid $pid: " "$directory/errors" || fail "$pid was not named; it said: $(cat "$directory/errors")"
    done
    [ "$named" -eq "$(wc -l <"$directory/started")" ] || fail "$named named; it said: $(cat "$directory/errors")"
  else
    [ "$named" -eq 0 ] || fail "named what was not left: $(cat "$directory/errors")"
  fi
  # A killed process ends once the kernel has let it go: a bound on liveness only.
  holds_within 60 test -z "$(working_in "$directory")" || fail "left running: $(working_in "$directory")"
done

[ "$failures" -eq 0 ] || exit 1
echo "run_reaped: ${#cases[@]} cases passed"
