#!/usr/bin/env bash
# kvrun.bat: the installation's run script, as the auto-start service Bootkeeper starts it at boot
# (its name is the one Bootkeeper looks for in $KVBIN). It runs the Kvapp it is given as the run
# manager does: it creates the kernel application from the Kvapp's tables (ct/kernel.ct), holds
# the run manager's slot (kvkern pilot), starts the tasks of the Kvapp's start list (startlist.txt,
# format in kvhome/README.md) in their order with their arguments, each in the Kvapp directory
# with its output appended to run/<task>.out, and stays: a task that ends is shown stopped in its
# status and message tags (as the run manager shows it) and started again, each end and restart
# in this script's output, at a bounded rate (at once after a task that ran 10 s or more, else 1 s
# after its end and twice as long after each further such end, at most 30 s apart). It has no
# time limit of its own. SIGTERM (and SIGINT or SIGHUP) stops it, and so does its output closing
# (a reader that has gone): the tasks in the reverse order (kernel stop signal, then SIGTERM after
# 10 s, SIGKILL after 3 s more), the run manager's slot, then the application is deleted and
# checked gone.
#
#   kvrun.bat -a<Kvapp directory> -i<application name> [-w] [-s]
#
#   -a  the Kvapp to run (the service's setting "KvappDir")
#   -i  the name of its kernel application ($KVNAME of the service, else KVAPP1)
#   -w  a warm start (Bootkeeper's WarmStartFlag): the application starts the same either way,
#       since it is made anew from its tables
#   -s  started by the service, not from a console
#
# Environment: KVHOME, the installation (default: the directory above this script's); KVPROGDIR,
# the directory of the programs (kvkern and the programs the start list names without a path;
# default: this script's directory).
#
# Exit status: 0 stopped in order with nothing left; 1 a failure (said why; also a stop because
# the output closed); 2 wrong arguments.
set -u

# Our own lines go through out: a reader that has gone (`kvrun.bat ... | head`) must not kill the
# script where it stands, with the tasks left running. A write that fails stops the Kvapp in
# order, as a stop request does, and what follows goes nowhere.
lost=0
stopping=0
trap : PIPE
out() {
  [ "$lost" = 0 ] || return 0
  printf "$@" 2>/dev/null && return 0
  lost=1
  exec >/dev/null
  printf 'kvrun: the output is closed: the Kvapp is stopped\n' >&2 2>/dev/null
  [ "$stopping" != 0 ] || stopping=1
  return 0
}

here=$(cd "$(dirname "$0")" && pwd)
. "$here/kvrunlib.sh"

kvapp="" name="" warm=0 service=0
for arg in "$@"; do
  case "$arg" in
    -a?*) kvapp=${arg#-a} ;;
    -i?*) name=${arg#-i} ;;
    -w) warm=1 ;;
    -s) service=1 ;;
    *) printf 'kvrun: unknown argument %s\n' "$arg" >&2; exit 2 ;;
  esac
done
if [ -z "$kvapp" ] || [ -z "$name" ]; then
  printf 'usage: kvrun.bat -a<Kvapp directory> -i<instance name> [-w] [-s]\n' >&2
  exit 2
fi

out 'kvrun: %s\n' "$*"
out 'kvrun: Kvapp %s, application %s, %s start%s\n' "$kvapp" "$name" \
  "$([ "$warm" = 1 ] && echo warm || echo cold)" "$([ "$service" = 1 ] && echo ' by the service')"

die() { printf 'kvrun: %s\n' "$*" >&2; exit 1; }
stamp() { printf '%(%H:%M:%S)T' -1; }
say() { out 'kvrun: %s %s\n' "$(stamp)" "$*"; }

[[ "$name" =~ ^[A-Za-z0-9_]{1,16}$ ]] || die "the application name $name: 1 to 16 letters, digits or '_'"
dir=$(cd "$kvapp" 2>/dev/null && pwd) || die "no Kvapp directory $kvapp"
kvapp=$dir
[ -f "$kvapp/ct/kernel.ct" ] || die "$kvapp/ct/kernel.ct is missing: the Kvapp's tables are not compiled"
progdir=${KVPROGDIR:-$here}
kvkern=$(kvlist_program "$progdir" kvkern) || die "no program kvkern in $progdir (KVPROGDIR)"
export KVHOME=${KVHOME:-$(dirname "$here")}
unset KVPATH

list=$kvapp/startlist.txt
kvl_task=() kvl_user=() kvl_domain=() kvl_status=() kvl_msg=() kvl_prog=() kvl_args=() kvl_line=()
kvlist_read "$list" || die "the start list $list has errors: nothing is started"
[ "${#kvl_task[@]}" -gt 0 ] || die "the start list $list names no task"
declare -a prog=()
for i in "${!kvl_task[@]}"; do
  prog[$i]=$(kvlist_program "$progdir" "${kvl_prog[$i]}") ||
    die "$list:${kvl_line[$i]}: no program ${kvl_prog[$i]} to run (programs' directory $progdir)"
done
run=$kvapp/run
mkdir -p "$run" || die "cannot make $run"

kv() { "$kvkern" -t 3 "$@"; }
# The value of a tag of task i's instance, or nothing.
tag_of() { kv read "$name" "${kvl_user[$1]}" "$2" 2>/dev/null | sed -n 's/^[^=]* = //p'; }

declare -a tpid=()        # the process of each listed task while it runs
declare -a wpid=()        # the process that waits for it (ours, whose end tells how it ended)
declare -a started=()     # when it was started (ms)
declare -a delay=()       # its next restart's delay (ms)
declare -a due=()         # when it is to start again (ms), while it is down
declare -a restarts=()
pilot=""
slot=""
created=0

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Starts entry i: `kvkern task` defines its entry and runs the program in its place, in the Kvapp
# directory. The terminal's Ctrl-C and hang-up are ours: we stop the tasks in order. The task is
# not our own child but that of a subshell that waits for it: bash prints a line of its own
# ("line N: PID Killed ...") on its standard error for a child of the script killed by a signal,
# and the subshell's goes to the task's output file; its exit status is the task's.
start_entry() {
  local i=$1 log pidf p=""
  log=$run/$(printf '%s' "${kvl_task[$i]}" | tr 'A-Z' 'a-z').out
  pidf=$run/.$(printf '%s' "${kvl_task[$i]}" | tr 'A-Z' 'a-z').pid
  rm -f "$pidf"
  kvlist_task_argv "$i"
  (
    trap '' INT HUP
    # A SIGTERM for the whole process group is the task's to answer, not the subshell's: the
    # subshell ignores it, so that its one wait is never cut short and gives the task's own exit
    # status (a wait ended by a trapped signal may lose the status of a task that ends just then),
    # and the task gets it as the signal's default again.
    trap '' TERM
    cd "$kvapp" || exit 126
    (trap - TERM && exec "$kvkern" task "$name" "${kvl_argv[@]}" -- "${prog[$i]}" "${kvl_words[@]}") &
    p=$!
    printf '%s\n' "$p" >"$pidf"
    wait "$p"
  ) </dev/null >>"$log" 2>&1 &
  wpid[$i]=$!
  until [ -s "$pidf" ] && read -r p <"$pidf" && [ -n "$p" ]; do
    alive "${wpid[$i]}" || break
    sleep 0.01
  done
  rm -f "$pidf"
  tpid[$i]=${p:-${wpid[$i]}}
  kvr_clock
  started[$i]=$kvr_ms
}

# Waits (at most 15 s) until entry i shows status 1 when it has a status tag, or, without one,
# until its process has lived for half a second; says how it went.
wait_up() {
  local i=$1 t=${kvl_task[$1]} end st
  kvr_clock
  end=$((kvr_ms + 15000))
  while [ "$stopping" = 0 ] && alive "${tpid[$i]}"; do
    if [ "${kvl_status[$i]}" = - ]; then
      kvr_clock
      [ "$kvr_ms" -ge $((started[$i] + 500)) ] && break
    else
      st=$(tag_of "$i" "${kvl_status[$i]}")
      [ "$st" = 1 ] && break
    fi
    kvr_clock
    if [ "$kvr_ms" -ge "$end" ]; then
      out '  %-17s started (process %s) but shows status %s after 15 s: %s\n' "$t" "${tpid[$i]}" "${st:-?}" \
        "$(tag_of "$i" "${kvl_msg[$i]}")"
      return 0
    fi
    sleep 0.1
  done
  if alive "${tpid[$i]}"; then
    out '  %-17s running (process %s)\n' "$t" "${tpid[$i]}"
  elif [ "$stopping" = 0 ]; then
    out '  %-17s did not come up: %s\n' "$t" "$(tail -n 1 "$run/$(printf '%s' "$t" | tr 'A-Z' 'a-z').out" 2>/dev/null)"
  fi
}

# How a process ended, from its wait status.
how() {
  if [ "$1" -gt 128 ]; then printf 'killed by signal %s' $(($1 - 128)); else printf 'exit code %s' "$1"; fi
}

# Entry i's task has ended by a signal ($2 1) or on its own: its status tag shows it stopped
# and its message tag how ($3), as the run manager shows a task that has gone, until it runs
# again. A task that ended on its own and wrote its stopped state keeps its own text (its reason).
show_stopped() {
  local i=$1 signalled=$2 text=$3 st
  [ "${kvl_status[$i]}" != - ] || return 0
  if [ "$signalled" = 0 ]; then
    st=$(tag_of "$i" "${kvl_status[$i]}")
    [ "$st" = 1 ] || [ "$st" = 3 ] || return 0
  fi
  kv write "$name" "${kvl_user[$i]}" "${kvl_status[$i]}" 0 >/dev/null 2>&1
  [ "${kvl_msg[$i]}" = - ] || kv write "$name" "${kvl_user[$i]}" "${kvl_msg[$i]}" "$text" >/dev/null 2>&1
  return 0
}

# Entry i's task has ended: reaped, shown stopped, and its next start is due after its delay.
ended() {
  local i=$1 rc ran when
  wait "${wpid[$i]}" 2>/dev/null
  rc=$?
  tpid[$i]="" wpid[$i]=""
  kvr_clock
  ran=$((kvr_ms - started[$i]))
  show_stopped "$i" "$([ "$rc" -gt 128 ] && echo 1 || echo 0)" "stopped: $(how "$rc")"
  # What a task logs or serves is lost while it is down: one that ran a while is not one that
  # dies as it starts, and comes back at once.
  if [ "$ran" -ge 10000 ]; then
    delay[$i]=0
  elif [ "${delay[$i]:-0}" = 0 ]; then
    delay[$i]=1000
  else
    delay[$i]=$((delay[$i] * 2 > 30000 ? 30000 : delay[$i] * 2))
  fi
  kvr_clock
  due[$i]=$((kvr_ms + delay[$i]))
  when="in $((delay[$i] / 1000)) s"
  [ "${delay[$i]}" != 0 ] || when="at once"
  say "${kvl_task[$i]} ended ($(how "$rc")) after $((ran / 1000)).$((ran % 1000 / 100)) s: started again $when"
}

# Stops process $2 of task $1 of user $3: the kernel's stop signal, then SIGTERM and SIGKILL when
# it does not end in time (only that process, by its id). How it ended goes into stop_rc, from
# the process that waits for it ($4) when there is one.
stop_one() {
  local t=$1 p=$2 user=$3 w=${4:-$2} n
  kv signal "$name" "$user" "$t" 1 >/dev/null 2>&1
  n=100
  while alive "$p" && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
  if alive "$p"; then
    say "$t did not stop within 10 s: terminating process $p"
    kill -TERM "$p" 2>/dev/null
    n=30
    while alive "$p" && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
    alive "$p" && kill -KILL "$p" 2>/dev/null
  fi
  wait "$w" 2>/dev/null
  stop_rc=$?
}

# The orderly stop: the tasks in the reverse order of the list, the run manager's slot, the
# application; safe to call more than once.
stop_all() {
  [ "$stopping" != 2 ] || return 0
  stopping=2
  trap '' INT TERM HUP
  local i text
  for ((i = ${#kvl_task[@]} - 1; i >= 0; i--)); do
    [ -n "${tpid[$i]:-}" ] || continue
    stop_one "${kvl_task[$i]}" "${tpid[$i]}" "${kvl_user[$i]}" "${wpid[$i]}"
    tpid[$i]="" wpid[$i]=""
    text=""
    [ "${kvl_msg[$i]}" = - ] || text=$(tag_of "$i" "${kvl_msg[$i]}")
    out '  %-17s stopped (%s)%s\n' "${kvl_task[$i]}" "$(how "$stop_rc")" "${text:+: $text}"
  done
  if [ -n "$pilot" ]; then
    stop_one PILOT "$pilot" "${kvl_user[0]}"
    pilot=""
    out '  %-17s stopped\n' PILOT
  fi
  if [ "$created" = 1 ]; then
    if kv delete "$name" >/dev/null 2>&1; then
      out '  the application %s is deleted\n' "$name"
    else
      printf 'kvrun: the application %s could not be deleted\n' "$name" >&2
    fi
    created=0
  fi
}

on_signal() { [ "$stopping" != 0 ] || stopping=1; }
trap on_signal INT TERM HUP
trap stop_all EXIT

# Applications of this name whose processes are all gone (a run that was killed) hold a slot.
kv reclaim "$name" >/dev/null 2>&1
kvr_create "$kvkern" "$name" "$kvapp" "$KVHOME" stopping || die "the application $name could not be created"
slot=$kvr_slot
created=1
out '  %-17s %s (kernel slot %s)\n' application "$name" "$slot"

# The run manager's slot 0 of every instance is held before any task starts: Statefix takes an
# instance whose run manager is not running for abandoned.
(trap '' INT HUP && exec "$kvkern" pilot "$name") </dev/null >"$run/pilot.out" 2>&1 &
pilot=$!
kvr_clock
end=$((kvr_ms + 5000))
until grep -q '^pilot: holding' "$run/pilot.out" 2>/dev/null; do
  kvr_clock
  if ! alive "$pilot" || [ "$kvr_ms" -ge "$end" ] || [ "$stopping" != 0 ]; then
    [ "$stopping" != 0 ] || die "the run manager's slot could not be held: $(cat "$run/pilot.out" 2>/dev/null)"
    break
  fi
  sleep 0.05
done
[ "$stopping" != 0 ] || out '  %-17s running (process %s)\n' PILOT "$pilot"

for i in "${!kvl_task[@]}"; do
  [ "$stopping" = 0 ] || break
  restarts[$i]=0
  start_entry "$i"
  wait_up "$i"
done
[ "$stopping" = 0 ] && say "the Kvapp runs: ${#kvl_task[@]} tasks of startlist.txt; SIGTERM stops it"

# Until the stop: a task that has ended is started again when its delay has passed.
while [ "$stopping" = 0 ]; do
  for i in "${!kvl_task[@]}"; do
    [ "$stopping" = 0 ] || break
    if [ -n "${tpid[$i]:-}" ]; then
      alive "${tpid[$i]}" || ended "$i"
    elif [ -n "${due[$i]:-}" ]; then
      kvr_clock
      if [ "$kvr_ms" -ge "${due[$i]}" ]; then
        due[$i]=""
        restarts[$i]=$((restarts[$i] + 1))
        start_entry "$i"
        say "${kvl_task[$i]} started again (process ${tpid[$i]}, restart ${restarts[$i]})"
      fi
    fi
  done
  sleep 0.2
done

say "stopping: the tasks in the reverse order, then the application $name"
stop_all
left=$(kvr_shm_left "$name" "$slot")
if [ -z "$left" ]; then
  out '  left behind: no task process, no shared memory of %s\n' "$name"
  [ "$lost" = 0 ] || exit 1
  exit 0
fi
printf 'kvrun: left behind:%s\n' "$left" >&2
exit 1
