# Sourced by the other scripts: a long step writes all it prints (apt's,
# configure's, the compiler's) into a log file of its own, and a person sees
# one line per step; and a script that takes no arguments prints its usage or
# refuses an argument before it does anything.
#
#   . "$root/scripts/steps.sh"
#   no_arguments NAME "$0" "$@"
#   step LOG LABEL COMMAND...
#
# no_arguments, given --help (or -h), prints the comment at the top of the
# script (its usage) and ends it with status 0; given any other argument, it
# says so and ends it with status 2, whatever else is given. Without
# arguments it returns.
#
# runs COMMAND with no input and its standard output and error in LOG (made
# anew). The lines COMMAND prints that start with "LABEL: " are its own
# announcements and are shown too. On a terminal the step's line is redrawn
# as it goes, with the last percentage the command printed (cmake's) or else
# the number of lines it wrote, and ends as "LABEL: done in N s". Elsewhere
# (CI) each announcement is printed once, as a line. A step that fails says
# so with the log's path and its last 60 lines, and returns COMMAND's status.

# Reads the command's output: every line to the log, announcements to the
# person, and on a terminal a redrawn line of progress.
step_filter() {
  local log=$1 label=$2 tty=$3
  local line shown="$label" percent="" lines=0 drawn=0 now
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >&3
    lines=$((lines + 1))
    case "$line" in
      "$label: "*)
        shown=$line
        percent=""
        [ "$tty" = 1 ] || printf '%s\n' "$line" >&2 ;;
      "["*"%]"*)
        percent=${line%%%]*}
        percent=${percent##*[ []}% ;;
    esac
    if [ "$tty" = 1 ]; then
      now=${EPOCHREALTIME%.*}
      if [ "$now" != "$drawn" ]; then
        drawn=$now
        printf '\r\033[K%s (%s)' "$shown" "${percent:-$lines lines}" >&2
      fi
    fi
  done 3>> "$log"
}

step() {
  local log=$1 label=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  printf '%s: %s\n' "$(date -u '+%F %T UTC')" "$*" > "$log"
  local tty=0 started status=0
  [ -t 2 ] && tty=1
  started=${EPOCHREALTIME%.*}
  [ "$tty" = 1 ] || printf '%s (output in %s)\n' "$label" "$log" >&2
  set +e
  "$@" < /dev/null 2>&1 | step_filter "$log" "$label" "$tty"
  status=${PIPESTATUS[0]}
  set -e
  [ "$tty" = 1 ] && printf '\r\033[K' >&2
  if [ "$status" -ne 0 ]; then
    printf '%s: failed with status %s; all it printed is in %s, which ends with:\n' "$label" "$status" "$log" >&2
    tail -n 60 "$log" | sed 's/^/    /' >&2
    return "$status"
  fi
  if [ "$tty" = 1 ]; then
    printf '%s: done in %s s\n' "$label" "$(( ${EPOCHREALTIME%.*} - started ))" >&2
  fi
  return 0
}

# The comment at the top of the script file given (after its "#!" line).
script_usage() {
  awk 'NR == 1 && /^#!/ { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$1"
}

no_arguments() {
  local name=$1 script=$2 arg
  shift 2
  for arg in "$@"; do
    case "$arg" in
      -h|--help) ;;
      *) echo "$name: unknown argument: $arg (it takes none; --help shows what it does)" >&2; exit 2 ;;
    esac
  done
  if [ "$#" -gt 0 ]; then
    script_usage "$script"
    exit 0
  fi
}

# Run rather than sourced, this file only says what it is for.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  no_arguments steps "$0" "$@"
  script_usage "$0"
fi
