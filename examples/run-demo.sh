#!/usr/bin/env bash
# run-demo.sh: the demo plant end to end. It compiles the Kvapp examples/plant-demo into a new
# directory with its start list (startlist.txt, from the lists in plant-demo/start), creates its
# kernel application, starts the run manager's stand-in (kvkern pilot) and the tasks of the start
# list in its order (the historian Rowvault, the logger Tablelog, the roads' tasks, the simulated
# plant), lets them run for a few seconds with a progress line, stops them in order (plant, logger,
# historian, the run manager last), removes the application and prints the rows that were logged
# and where the database is. Ctrl-C stops the same way, at once, also while a task is frozen: every
# console call has a time limit. A road that did not do its job (the logger committed no row, the
# SPC stored no sample, no alarm came while the level was above its limit) fails the run, naming
# the road, with the line of its task's daily log that says why.
#
#   examples/run-demo.sh [BUILD_DIR [sqlite|postgres]]
#   examples/run-demo.sh --prepare [BUILD_DIR]    only make the Kvapp (DEMO_DIR), for kvrun.bat
#
# Environment (all optional):
#   DEMO_SECONDS    how long the plant runs (default 10)
#   DEMO_SAMPLES    the run ends as soon as the plant has taken this many samples (DEMO_SECONDS
#                   still bounds it): a run as long as what it is to show, on any machine
#   DEMO_PERIOD_MS  sample period of the plant (default 200)
#   DEMO_NAME       kernel application name (default DEMO<pid>)
#   DEMO_DIR        the Kvapp directory to make (default a new /tmp/kvdemo-XXXXXX); it must not exist
#   DEMO_ROADS      the roads of the other subsystems that join the plant, of those present
#                   (default all: drivers alarms dataserver spc; "none" runs the plant alone)
#   DEMO_ROWS       logged rows printed at each end of the table (default 5; "all": every row)
#   DEMO_SOURCE     the Kvapp in text form to compile (default examples/plant-demo)
#
# Exit status: 0 done, 1 a failure (said why), 2 wrong usage, 130 stopped by Ctrl-C (or SIGTERM).
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
. "$repo/kvhome/bin/kvrunlib.sh"
. "$here/plantrows.sh"
prepare_only=0
if [ "${1:-}" = --prepare ]; then
  prepare_only=1
  shift
fi
build=${1:-build}
db=${2:-sqlite}
[ -n "$db" ] || db=sqlite
seconds=${DEMO_SECONDS:-10}
samples=${DEMO_SAMPLES:-}
period=${DEMO_PERIOD_MS:-200}
app=${DEMO_NAME:-DEMO$$}
user=OPERATOR
source=${DEMO_SOURCE:-$here/plant-demo}
keep_rows=${DEMO_ROWS:-5}

die() { printf 'demo: %s\n' "$*" >&2; exit 1; }
usage() { printf 'usage: %s [--prepare] [BUILD_DIR [sqlite|postgres]]\n' "$0" >&2; exit 2; }

case "$db" in sqlite|postgres) ;; *) usage ;; esac
[ "$prepare_only" = 0 ] || [ "$db" = sqlite ] || die "--prepare makes a Kvapp on SQLite only (the cluster is the run's own)"
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] && [ "$seconds" -le 3600 ] || die "DEMO_SECONDS must be 1 to 3600"
[ -z "$samples" ] || [[ "$samples" =~ ^[1-9][0-9]{0,5}$ ]] || die "DEMO_SAMPLES must be a count of samples"
[[ "$period" =~ ^[0-9]+$ ]] && [ "$period" -ge 20 ] && [ "$period" -le 60000 ] || die "DEMO_PERIOD_MS must be 20 to 60000"
[[ "$app" =~ ^[A-Za-z0-9_]{1,16}$ ]] || die "DEMO_NAME must be 1 to 16 letters, digits or '_'"
[ "$keep_rows" = all ] || [[ "$keep_rows" =~ ^[1-9][0-9]{0,5}$ ]] || die "DEMO_ROWS must be a count of rows or all"
[ -d "$source/ct" ] && [ -d "$source/start" ] || die "DEMO_SOURCE $source is no Kvapp in text form (ct/, start/)"

bin=$(cd "$build/bin" 2>/dev/null && pwd) || die "no programs in $build/bin: build first (make build)"
for p in kvkern ctgen rowvault tablelog plantsim demorows; do
  [ -x "$bin/$p" ] || die "$bin/$p is missing: build first (make build)"
done
[ "$db" != postgres ] || [ -x "$bin/demopg" ] || die "$bin/demopg is missing: build first (make build)"

# ---- the roads of the other subsystems ----------------------------------------------------------
# Each road is a file examples/demo-<road>.sh sourced here, with its start list start/<road>.txt
# below the Kvapp's text form. A road may define any of these functions, called for each road in
# the order of DEMO_ROADS; a hook that fails (non-zero) fails the demo:
#   <road>_check        the programs it needs are built
#   <road>_prepare      files of the Kvapp, before the application is created
#   <road>_start        its peers and its listed tasks (start_list <road> starts those), after the
#                       logger runs and before the plant starts; without it start_list <road> runs
#   <road>_progress     prints its part of the progress line (no newline); a note too long for
#                       it (why something fails) goes to file descriptor 3, and is printed on a
#                       line of its own when it is new
#   <road>_stop_early   after the plant has stopped and the logger caught up, before the logger
#   <road>_stop_late    after the logger, before the historian
#   <road>_report       after the logged rows are printed, while the database is still there
#   <road>_verdict      after the report: fails, saying why, when the road did not do its job
#   <road>_leftovers    prints what it left behind (" what;" each), nothing when nothing is left
#   <road>_cleanup      on exit whatever happened; must be safe to call more than once
# A road marks the listed tasks it stops itself in `own` (own[TASK]=1); a task of a list that no
# road marks (one a user added) is stopped right after the plant, in the reverse order of the
# starts. A road adds the kernel tasks it starts to `watch` (checked while the plant runs) and the
# names of its stop to `stop_early_names` and `stop_late_names` (shown in the stop line). The
# plant's arguments beyond its list's are `plant_args`; a road adds to them in its prepare hook.
known_roads=(drivers alarms dataserver spc)
roads=()
case "${DEMO_ROADS:-all}" in
  all) for r in "${known_roads[@]}"; do [ -f "$here/demo-$r.sh" ] && roads+=("$r"); done ;;
  none) ;;
  *) for r in ${DEMO_ROADS}; do
       [ -f "$here/demo-$r.sh" ] || die "DEMO_ROADS: no road $r (known: ${known_roads[*]})"
       roads+=("$r")
     done ;;
esac
declare -A own=([ROWVAULT]=1 [TABLELOG]=1 [PLANTSIM]=1)
watch=(PILOT ROWVAULT TABLELOG PLANTSIM)
stop_early_names=()
stop_late_names=()
extras=()                # listed tasks no road stops itself, in the order they started
plant_args=(-p "$period")
for r in "${roads[@]}"; do . "$here/demo-$r.sh" || die "the road $r could not be read"; done
hook() {
  local h=$1 r
  shift
  for r in "${roads[@]}"; do
    if declare -F "${r}_$h" >/dev/null; then "${r}_$h" "$@" || return 1; fi
  done
  return 0
}
hook check || exit 1

# The Kvapp directory; the kernel keeps at most 63 characters of it.
if [ -n "${DEMO_DIR:-}" ]; then
  kvapp=$DEMO_DIR
  [[ "$kvapp" =~ ^/[A-Za-z0-9/._-]+$ ]] || die "DEMO_DIR must be an absolute path of letters, digits and / . _ -"
  [ ! -e "$kvapp" ] || die "DEMO_DIR $kvapp exists already"
  mkdir -p "$kvapp" || die "cannot make $kvapp"
else
  kvapp=$(mktemp -d /tmp/kvdemo-XXXXXX) || die "cannot make a directory under /tmp"
fi
[ ${#kvapp} -le 63 ] || die "the Kvapp directory $kvapp is longer than 63 characters"
run=$kvapp/run
mkdir -p "$run"

export KVHOME=$repo/kvhome
unset KVPATH

# ---- what we started, and the orderly stop -------------------------------------------------------

declare -A pid=()        # task name -> process id of the task we started
declare -A entry=()      # task name -> its index in the start list
pgpid=""                 # the private PostgreSQL cluster, when we started one
slot=""                  # the kernel slot of our application
created=0
stopped=0
interrupted=0
connect=""               # the database's connect text, and the logon on it
logon=""
verdict=""               # why a road did not do its job

# Every console call gives up after 3 s, so that a frozen task cannot hold the script.
kv() { "$bin/kvkern" -t 3 "$@"; }

now_ms() { kvr_clock; printf '%s' "$kvr_ms"; }

# "1 sample", "2 samples": a count with its noun.
counted() { if [ "$1" = 1 ]; then printf '1 %s' "$2"; else printf '%s %ss' "$1" "$2"; fi; }

# Starts a program in the background with its output into a file. It does not take the
# terminal's Ctrl-C or hang-up itself: those are ours, and we stop it in order.
spawn() {
  local log=$1
  shift
  (trap '' INT HUP; exec "$@") >"$log" 2>&1 &
}

# The value of one tag, or nothing.
tag() { kv read "$app" "$user" "$1" 2>/dev/null | sed -n 's/^[^=]* = //p'; }

alive() { [ -n "${pid[$1]:-}" ] && kill -0 "${pid[$1]}" 2>/dev/null; }

# Waits up to $2 tenths of a second for task $1's process to end; reaps it.
wait_gone() {
  local t=$1 n=$2
  while alive "$t" && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
  if alive "$t"; then return 1; fi
  wait "${pid[$t]}" 2>/dev/null
  unset "pid[$t]"
  return 0
}

# Asks task $1 to stop (kernel signal 1) and waits for it; a task that does not end in time is
# terminated: only the process we started, by its id.
stop_task() {
  local t=$1
  [ -n "${pid[$t]:-}" ] || return 0
  if alive "$t"; then
    kv signal "$app" "$user" "$t" 1 >/dev/null 2>&1
    if ! wait_gone "$t" 100; then
      printf 'demo: %s did not stop within 10 s: terminating process %s\n' "$t" "${pid[$t]}" >&2
      kill -TERM "${pid[$t]}" 2>/dev/null
      wait_gone "$t" 30 || { kill -KILL "${pid[$t]}" 2>/dev/null; wait_gone "$t" 30; }
    fi
  else
    wait_gone "$t" 0
  fi
}

# Waits (at most 30 s: a loaded machine is slow, an idle one is done at once) until the
# historian's request mailbox is empty (what the logger sent has been served).
drain_requests() {
  local end=$(( $(now_ms) + 30000 )) left
  while [ "$(now_ms)" -lt "$end" ] && alive ROWVAULT; do
    left=$(kv mbx "$app" "$user" HISTMBX 2>/dev/null | sed -n 's/^\([0-9]*\) message.*/\1/p')
    [ "${left:-0}" = 0 ] && return 0
    sleep 0.1
  done
}

# After the plant has stopped: its last sample number, and a bounded wait until the logger has
# logged and committed every sample (a plant engineer lets the logger catch up before stopping it):
# for as long as it commits rows (at most 60 s), and 5 s without a new row.
last_sample=""
catch_up() {
  [ "$created" = 1 ] || return 0
  last_sample=$(tag SAMPLE)
  [ -n "$last_sample" ] || return 0
  printf '  the plant stopped after sample %s\n' "$last_sample"
  alive TABLELOG || return 0
  local now end stall rows seen=""
  now=$(now_ms)
  end=$((now + 60000)) stall=$((now + 5000))
  while [ "$now" -lt "$end" ] && [ "$now" -lt "$stall" ] && alive TABLELOG; do
    rows=$(rows_now)
    [ "$rows" = "$last_sample" ] && { printf '  the logger has committed all %s rows\n' "$rows"; return 0; }
    now=$(now_ms)
    [ "$rows" = "$seen" ] || { seen=$rows; stall=$((now + 5000)); }
    sleep 0.1
  done
  printf 'demo: the logger had committed %s of %s when it was stopped\n' "$(counted "${rows:--}" row)" \
    "$(counted "$last_sample" sample)" >&2
}

rows_now() { "$bin/demorows" -q "$logon" "SELECT COUNT(*) FROM PLANTLOG" 2>/dev/null || printf -- '-'; }

# Stops everything in order and removes the application; safe to call more than once.
stop_all() {
  [ "$stopped" = 0 ] || return 0
  stopped=1
  trap '' INT TERM HUP
  stop_task PLANTSIM      # no new samples
  catch_up
  local i
  for ((i = ${#extras[@]} - 1; i >= 0; i--)); do stop_task "${extras[$i]}"; done
  hook stop_early || printf 'demo: a road did not stop cleanly\n' >&2
  stop_task TABLELOG      # its last rows sent and committed
  hook stop_late || printf 'demo: a road did not stop cleanly\n' >&2
  drain_requests
  stop_task ROWVAULT      # every request served, every session closed
  stop_task PILOT         # the run manager last: the instance is never without one while tasks run
  if [ "$created" = 1 ]; then
    kv delete "$app" >/dev/null 2>&1 || printf 'demo: the application %s could not be deleted\n' "$app" >&2
    created=0
  fi
}

stop_cluster() {
  if [ -n "$pgpid" ]; then
    kill -TERM "$pgpid" 2>/dev/null
    local n=100
    while kill -0 "$pgpid" 2>/dev/null && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
    kill -0 "$pgpid" 2>/dev/null && kill -KILL "$pgpid" 2>/dev/null
    wait "$pgpid" 2>/dev/null
    pgpid=""
  fi
}

# What is left of the application: processes we started, shared-memory objects of its name.
leftovers() {
  local left="" t
  for t in "${!pid[@]}"; do alive "$t" && left="$left process ${pid[$t]} ($t);"; done
  left="$left$(kvr_shm_left "$app" "$slot")$(hook leftovers)"
  printf '%s' "$left"
}

on_signal() {
  interrupted=1
  printf '\n\ndemo: interrupted: stopping the tasks in order\n'
}
trap on_signal INT TERM HUP
trap 'stop_all; hook cleanup; stop_cluster' EXIT

# A text printed with the lines after the first indented by two more than the first, each at
# most 100 columns.
wrapped() {
  local lead=${1%%[! ]*}
  printf '%s\n' "${1#"$lead"}" | fold -s -w $((98 - ${#lead})) | sed "s/ *\$//; s/^/$lead/; 1!s/^/  /"
}

# ---- the Kvapp, the database, the application ----------------------------------------------------

if [ "$prepare_only" = 1 ]; then
  printf 'Korvane demo: the plant Kvapp made for kvrun.bat\n'
else
  printf 'Korvane demo: the plant Kvapp on %s\n' "$db"
fi
printf '  Kvapp directory   %s\n' "$kvapp"

if [ "$db" = postgres ]; then
  spawn "$run/demopg.err" "$bin/demopg" --out "$run/demopg.out"
  pgpid=$!
  n=600
  while [ ! -s "$run/demopg.out" ] && kill -0 "$pgpid" 2>/dev/null && [ "$n" -gt 0 ] && [ "$interrupted" = 0 ]; do
    sleep 0.1
    n=$((n - 1))
  done
  [ "$interrupted" = 0 ] || exit 130
  connect=$(head -n 1 "$run/demopg.out" 2>/dev/null)
  [ -n "$connect" ] || die "the PostgreSQL cluster did not start: $(cat "$run/demopg.err" 2>/dev/null)"
  printf '  database          PostgreSQL (private cluster, %s)\n' "$connect"
else
  connect=$kvapp/plant.db
  printf '  database          SQLite file %s\n' "$connect"
fi
logon="kv/@$connect"

# The CT files: every text of a ct directory below the Kvapp's text form gives the file of the
# same name and place (cnf/ and symbols/ hold the configuration road's inputs, not CT files). Tags
# are named by their data types in ct/kernel.txt (-k, also for the copy of ro7hist.txt).
(cd "$source" && find . -path '*/ct/*.txt') | while read -r rel; do
  out=$kvapp/${rel%.txt}.ct
  src=$source/$rel
  if [ "$(basename "$rel")" = ro7hist.txt ]; then
    sed "s|@CONNECT@|$connect|" "$src" >"$run/ro7hist.txt"
    src=$run/ro7hist.txt
  fi
  "$bin/ctgen" -k "$source/ct/kernel.txt" -o "$out" "$src" >/dev/null || exit 1
done || die "the CT files could not be written"
# The historian's option file.
cp "$source/kvhst.ini" "$kvapp/kvhst.ini" || die "kvhst.ini could not be copied"
hook prepare || exit 1

# The start list: the logger's, the roads' in their order, the plant's with the arguments the run
# adds to it. Each entry remembers the road it came from.
list=$kvapp/startlist.txt
declare -a entry_road=()
kvl_task=() kvl_user=() kvl_domain=() kvl_status=() kvl_msg=() kvl_prog=() kvl_args=() kvl_line=()
{
  printf '# The start list of the demo Kvapp, written by run-demo.sh from the lists in\n# %s/start:\n' "$source"
  printf '# the tasks in the order they start (they stop in the reverse order). Format: kvhome/README.md.\n'
} >"$list"
for part in logger "${roads[@]}" plant; do
  from=$source/start/$part.txt
  [ -f "$from" ] || continue
  printf '# %s\n' "start/$part.txt" >>"$list"
  n=${#kvl_task[@]}
  kvlist_read "$from" || die "the start list $from has errors"
  for ((i = n; i < ${#kvl_task[@]}; i++)); do
    entry_road[$i]=$part
    [ -z "${entry[${kvl_task[$i]}]:-}" ] || die "$from:${kvl_line[$i]}: the task ${kvl_task[$i]} is in another list too"
    entry[${kvl_task[$i]}]=$i
    [ "$part" = plant ] && [ "${kvl_task[$i]}" = PLANTSIM ] && kvl_args[$i]="${kvl_args[$i]} ${plant_args[*]}"
    kvlist_program "$bin" "${kvl_prog[$i]}" >/dev/null ||
      die "$from:${kvl_line[$i]}: no program ${kvl_prog[$i]} in $bin"
    printf '%-9s %-9s %-6s %-10s %-9s %s\n' "${kvl_task[$i]}" "${kvl_user[$i]}" "${kvl_domain[$i]}" \
      "${kvl_status[$i]}" "${kvl_msg[$i]}" "${kvl_prog[$i]}${kvl_args[$i]:+ ${kvl_args[$i]# }}" >>"$list"
  done
done
printf '  start list        %s (%s tasks)\n' "$list" "${#kvl_task[@]}"
if [ "$prepare_only" = 1 ]; then
  trap - EXIT
  hook cleanup
  exit 0
fi

# Applications of earlier demo runs whose processes are all gone hold a kernel slot each.
for stale in $(kv list 2>/dev/null | sed -n 's/.*(kvkern reclaim \(DEMO[0-9]*\))$/\1/p'); do
  kv reclaim "$stale" >/dev/null 2>&1
done

kvr_create "$bin/kvkern" "$app" "$kvapp" "$KVHOME" interrupted || die "the application $app could not be created"
slot=$kvr_slot
created=1
printf '  application       %s (kernel slot %s)\n' "$app" "$slot"

# Starts task $1 of the start list: kvkern defines its entry and runs it in the Kvapp directory.
# Words given after the name go before the program (a wrapper that runs it).
start_task() {
  local t=$1 i=${entry[$1]}
  shift
  local log=$run/$(printf '%s' "$t" | tr 'A-Z' 'a-z').out
  kvlist_task_argv "$i"
  (cd "$kvapp" && trap '' INT HUP && exec "$bin/kvkern" task "$app" "${kvl_argv[@]}" -- "$@" \
    "$(kvlist_program "$bin" "${kvl_prog[$i]}")" "${kvl_words[@]}") >"$log" 2>&1 &
  pid[$t]=$!
}

# Waits (at most 60 s: two loaded CPUs have needed more than 15) until task $1 shows status 1 in
# its status tag (that of its start list entry, or $2 with the message tag $3; without one: until
# it has lived for half a second); fails with its message and output otherwise.
wait_running() {
  local t=$1 i=${entry[$1]:-} end=$(( $(now_ms) + 60000 )) s=""
  local st=${2:-${kvl_status[$i]}} msg=${3:-${kvl_msg[$i]}}
  while [ "$(now_ms)" -lt "$end" ] && [ "$interrupted" = 0 ]; do
    if [ "$st" = - ]; then
      [ "$(now_ms)" -ge $((end - 59500)) ] && alive "$t" && s=1
    else
      s=$(tag "$st")
    fi
    [ "$s" = 1 ] && { printf '  %-17s running (process %s)\n' "$t" "${pid[$t]}"; return 0; }
    alive "$t" || break
    sleep 0.1
  done
  [ "$interrupted" = 0 ] || return 1
  local log=$run/$(printf '%s' "$t" | tr 'A-Z' 'a-z').out
  printf 'demo: %s did not come up: %s\n' "$t" "$([ "$msg" = - ] || tag "$msg")" >&2
  [ -s "$log" ] && sed 's/^/    /' "$log" | tail -n 20 >&2
  return 1
}

# Starts the tasks of the start list that came from list $1, in their order; a road's start hook
# may give a task's start to a function of its own (`starter[TASK]=function`, called with the
# task's name). A task that no road stops itself is an extra: watched, and stopped after the plant.
declare -A starter=()
start_list() {
  local part=$1 i t
  for i in "${!kvl_task[@]}"; do
    [ "${entry_road[$i]}" = "$part" ] || continue
    [ "$interrupted" = 0 ] || return 1
    t=${kvl_task[$i]}
    if [ -n "${starter[$t]:-}" ]; then
      "${starter[$t]}" "$t" || return 1
    else
      start_task "$t"
      wait_running "$t" || return 1
    fi
    if [ -z "${own[$t]:-}" ]; then
      extras+=("$t")
      watch+=("$t")
    fi
  done
}

# The run manager's stand-in holds slot 0 (PILOT) of the instance before any task starts: Statefix
# takes an instance whose run manager is not running for abandoned, and its repair ends it.
ok=1
spawn "$run/pilot.out" "$bin/kvkern" pilot "$app" "$user"
pid[PILOT]=$!
end=$(( $(now_ms) + 30000 ))
until grep -q '^pilot: holding' "$run/pilot.out" 2>/dev/null; do
  if ! alive PILOT || [ "$(now_ms)" -ge "$end" ] || [ "$interrupted" = 1 ]; then
    [ "$interrupted" = 1 ] || printf 'demo: the run manager stand-in did not come up: %s\n' "$(cat "$run/pilot.out" 2>/dev/null)" >&2
    ok=0
    break
  fi
  sleep 0.05
done
[ "$ok" = 1 ] && printf '  %-17s running (process %s)\n' PILOT "${pid[PILOT]}"
[ "$ok" = 1 ] && { start_list logger || ok=0; }
# The roads' peers and tasks come after the logger and before the plant.
for r in "${roads[@]}"; do
  [ "$ok" = 1 ] && [ "$interrupted" = 0 ] || break
  if declare -F "${r}_start" >/dev/null; then "${r}_start" || ok=0; else start_list "$r" || ok=0; fi
done
# The plant waits for the logger's done tag after each sample (at most 5 s: the logger's first
# row, with its connection to the historian, takes about two).
if [ "$ok" = 1 ] && [ "$interrupted" = 0 ]; then
  start_list plant || ok=0
fi

# ---- the run ----------------------------------------------------------------------------------------

if [ "$ok" = 1 ] && [ "$interrupted" = 0 ]; then
  if [ -n "$samples" ]; then
    printf '\nRunning for %s (at most %s s; Ctrl-C stops it earlier); "rows" counts the rows committed:\n' \
      "$(counted "$samples" sample)" "$seconds"
  else
    printf '\nRunning for %s s (Ctrl-C stops it earlier); "rows" counts the rows committed:\n' "$seconds"
  fi
  tty=0
  [ -t 1 ] && tty=1
  start=$(now_ms)
  last=-1
  last_note=""
  while [ "$interrupted" = 0 ]; do
    tenths=$(( ($(now_ms) - start) / 100 ))
    [ "$tenths" -ge $((seconds * 10)) ] && break
    if [ -n "$samples" ]; then
      s_no=$(tag SAMPLE)
      [[ "${s_no:-}" =~ ^[0-9]+$ ]] && [ "$s_no" -ge "$samples" ] && break
    fi
    for t in "${watch[@]}"; do
      if [ -n "${pid[$t]:-}" ] && ! alive "$t"; then
        printf '\ndemo: %s ended on its own\n' "$t" >&2
        ok=0
      fi
    done
    [ "$ok" = 1 ] || break
    # A line every half second on a terminal (rewritten in place), every two seconds otherwise;
    # at most 100 columns either way.
    step=$((tty == 1 ? 5 : 20))
    if [ $((tenths / step)) != "$last" ]; then
      last=$((tenths / step))
      rows=$(rows_now)
      vals=$(kv read "$app" "$user" SAMPLE LEVEL TEMP PUMP 2>/dev/null | sed -n 's/^[^=]* = //p' | tr '\n' ' ')
      read -r s_no s_level s_temp s_pump <<<"$vals"
      [ "${s_pump:-0}" = 1 ] && pump=on || pump=off
      line=$(printf '  %d.%d s | sample %s | rows %s | %.2f %% %.2f C pump %s' \
        $((tenths / 10)) $((tenths % 10)) "${s_no:-?}" "$rows" "${s_level:-0}" "${s_temp:-0}" "$pump")
      line="$line$(hook progress 3>"$run/progress.note")"
      line=${line:0:100}
      note=$(cut -c 1-98 "$run/progress.note")
      if [ -n "$note" ] && [ "$note" != "$last_note" ]; then
        [ "$tty" = 1 ] && printf '\r\033[K'
        printf '%s\n' "$note" | sed 's/^/  /'
      fi
      last_note=$note
      if [ "$tty" = 1 ]; then printf '\r%s\033[K' "$line"; else printf '%s\n' "$line"; fi
    fi
    sleep 0.1
  done
  [ "$tty" = 1 ] && printf '\n'
fi

# ---- the orderly stop and what is left ----------------------------------------------------------

rev=()
for ((i = ${#extras[@]} - 1; i >= 0; i--)); do rev+=("${extras[$i]}"); done
order=$(printf '%s, ' PLANTSIM "${rev[@]}" "${stop_early_names[@]}" TABLELOG "${stop_late_names[@]}" ROWVAULT PILOT)
printf '\n'
wrapped "Stopping: ${order}then the application $app"
stop_all
left=$(leftovers)
if [ -z "$left" ]; then
  printf '  left behind: no task process, no shared memory of %s\n' "$app"
else
  printf 'demo: left behind:%s\n' "$left" >&2
  ok=0
fi

# The logged rows as a table: every row, or the first and the last DEMO_ROWS with the count.
count=$(rows_now)
demo_rows_table "$bin" "$logon" "$keep_rows" || ok=0

hook report || ok=0

# The plant's own road: the logger committed rows.
verdict_of_logger() {
  [ "$interrupted" = 0 ] && [ -n "$last_sample" ] && [ "${last_sample:-0}" -gt 0 ] || return 0
  [[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -gt 0 ] && return 0
  fail_road logger "TABLELOG committed no row of the plant's $(counted "$last_sample" sample)" tg TABLELOG
}

# fail_road ROAD WHAT CODE TASK: the road did not do its job: says so with the line of the task's
# daily log (its name begins with CODE; "-": the task keeps none) that says why, or the last lines
# of its output when its log says nothing.
fail_road() {
  local road=$1 what=$2 code=$3 t=$4 log why
  log=""
  [ "$code" = - ] || log=$(ls -t "$kvapp/$app"/*/*/log/"$code"*.log 2>/dev/null | head -n 1)
  why=""
  if [ -n "$log" ]; then
    why=$(grep -E 'ORA-[0-9]' "$log" | head -n 1)
    [ -n "$why" ] || why=$(grep -E -i 'failed|error|cannot|refused|not ' "$log" | head -n 1)
  fi
  printf '\ndemo: the %s road did not do its job: %s\n' "$road" "$what" >&2
  if [ -n "$why" ]; then
    printf '  %s daily log %s says:\n' "$t" "$log" >&2
    printf '%s\n' "$why" | fold -s -w 96 | sed 's/ *$//; s/^/    /' >&2
  else
    log=$run/$(printf '%s' "$t" | tr 'A-Z' 'a-z').out
    printf '  %s wrote nothing of it in a daily log; the end of %s:\n' "$t" "$log" >&2
    tail -n 3 "$log" 2>/dev/null | cut -c 1-96 | sed 's/^/    /' >&2
  fi
  verdict="$verdict $road"
  return 0
}
verdict_of_logger
hook verdict || ok=0
[ -z "$verdict" ] || ok=0

stop_cluster
printf '\n'
if [ "$db" = postgres ]; then
  printf 'Database: the private PostgreSQL cluster is gone with the demo (its rows are shown above).\n'
elif [ -e "$connect" ]; then
  printf 'Database file: %s\n' "$connect"
  wrapped "  (look at it again with: sqlite3 $connect \"SELECT * FROM PLANTLOG\")"
else
  printf 'Database file: none was written (%s)\n' "$connect"
fi
wrapped "Task outputs and daily logs: $kvapp/run and $kvapp/$app"

[ "$interrupted" = 1 ] && exit 130
[ -z "$verdict" ] || printf 'demo: failed: the road%s did not do its job (see above)\n' "$verdict" >&2
[ "$ok" = 1 ] || exit 1
exit 0
