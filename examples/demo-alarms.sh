# demo-alarms.sh: the alarm road of the demo plant, sourced by run-demo.sh. The alarm logger
# stand-in (WARDEN, domain PLANT) raises HIGH LEVEL while the tank is above 75 %; Alerthub (domain
# SHARED) serves it to clients; Alertpane shows it on a view of five lines (tags ALLINE[0..4]); the
# client alarmwatch watches the present alarms, acknowledges a new one as OPERATOR after two
# seconds and prints the present-alarm report on the text printer "alarmtext" (the file
# alarm-report.txt of the Kvapp directory). Alerthub's registry and its COM directory (class
# entries and sockets) are the demo's own: $DEMO_DIR/registry and $DEMO_DIR/com.
#
# A fill and drain of the tank takes 84 samples; at the default period of 200 ms the alarm road
# needs about 20 s after the logger is up, so the run lasts 20 s unless DEMO_SECONDS says otherwise.

[ -n "${DEMO_SECONDS:-}" ] || seconds=20
own[WARDEN]=1      # of start/alarms.txt: stopped by this road
own[ALERTPANE]=1

al_env=()          # the environment of the COM programs: private registry, COM and service directories
al_wfd=""          # our end of the alarm logger's command pipe
al_watch=""        # process id of alarmwatch
al_started=0       # the start hook ran
al_acks=""         # the acknowledgements the logger recorded, read before it stops
al_printer=alarmtext

al_out() { printf '%s/%s.out' "$run" "$1"; }

# Lines the alarm logger stand-in answers to command $1 (up to its "END"), from its output file.
al_ask() {
  [ -n "$al_wfd" ] && alive WARDEN || return 1
  local f n end
  f=$(al_out warden)
  n=$(grep -c '^END$' "$f" 2>/dev/null)
  printf '%s\n' "$1" >&"$al_wfd" || return 1
  end=$(( $(now_ms) + 5000 ))
  while [ "$(grep -c '^END$' "$f" 2>/dev/null)" -le "${n:-0}" ]; do
    [ "$(now_ms)" -lt "$end" ] && alive WARDEN || return 1
    sleep 0.05
  done
  awk -v n="$n" '$0 == "END" { e++; next } e == n' "$f"
}

alarms_check() {
  local p
  for p in warden alerthub alertpane alarmwatch; do
    [ -x "$bin/$p" ] || die "$bin/$p is missing: build first (make build)"
  done
  command -v tee >/dev/null || die "tee is needed for the text printer"
}

alarms_prepare() {
  cp "$here/plant-demo/warden.cfg" "$kvapp/warden.cfg" || return 1
  mkdir -p "$kvapp/registry" "$kvapp/com" "$run/svc" || return 1
  chmod 700 "$kvapp/com"
  al_env=(KVREGISTRY="$kvapp/registry" KVCOMDIR="$kvapp/com" KVSVC_RUNDIR="$run/svc" KVEVENTLOG="$run/events.log")
  # The text printer: the job goes through tee into a file of the Kvapp directory; A4 across,
  # so that an alarm's line with its message fits the page's width.
  cat >"$kvapp/registry/HKEY_LOCAL_MACHINE.reg" <<EOF || return 1
REGEDIT4

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\$al_printer]
"Spooler"="tee $kvapp/alarm-report.txt"
"Format"="text"
"PageWidth"=dword:0000034a
"PageHeight"=dword:00000253
"Comment"="the demo's alarm report"
EOF
  env "${al_env[@]}" "$bin/alerthub" -RegServer >"$run/alerthub-reg.out" 2>&1 \
    || { printf 'demo: Alerthub could not be registered: %s\n' "$(cat "$run/alerthub-reg.out")" >&2; return 1; }
}

# The logger stand-in of the start list reads its commands from a pipe the script keeps open.
al_start_warden() {
  mkfifo "$run/warden.in" && exec {al_wfd}<>"$run/warden.in" || return 1
  start_task "$1" /bin/sh -c 'f=$1; shift; exec "$@" <"$f"' sh "$run/warden.in"
  watch+=("$1")
  wait_running "$1"
}

alarms_start() {
  al_started=1
  printf '  %-17s registered in %s/registry\n' ALERTHUB "$kvapp"
  starter[WARDEN]=al_start_warden
  start_list alarms || return 1
  watch+=(ALERTPANE)

  # Alerthub's entry is defined as an operator would (the run manager never starts it), in SHARED.
  kv define "$app" "$user" ALERTHUB -d SHARED -s 'STATUS[9]' -m 'TEXT[9]' >"$run/alerthub-define.out" 2>&1 \
    || { printf 'demo: ALERTHUB could not be defined: %s\n' "$(cat "$run/alerthub-define.out")" >&2; return 1; }
  spawn "$(al_out alerthub)" env "${al_env[@]}" KVAPP="$kvapp" KVNAME="$app" KVDOMAIN=SHARED KVUSER="$user" "$bin/alerthub"
  pid[ALERTHUB]=$!
  watch+=(ALERTHUB)
  wait_running ALERTHUB 'STATUS[9]' 'TEXT[9]' || return 1

  spawn "$(al_out alarmwatch)" env "${al_env[@]}" "$bin/alarmwatch" -p "$al_printer"
  al_watch=$!
  local end=$(( $(now_ms) + 30000 ))
  until grep -q 'watching the present alarms' "$(al_out alarmwatch)" 2>/dev/null; do
    if ! kill -0 "$al_watch" 2>/dev/null || [ "$(now_ms)" -ge "$end" ] || [ "$interrupted" = 1 ]; then
      [ "$interrupted" = 1 ] || printf 'demo: alarmwatch did not come up: %s\n' "$(tail -n 5 "$(al_out alarmwatch)")" >&2
      return 1
    fi
    sleep 0.1
  done
  printf '  %-17s watching (process %s)\n' ALARMWATCH "$al_watch"
  stop_late_names+=(ALARMWATCH ALERTPANE ALERTHUB WARDEN)
}

# The alarm count as the client's window has it; the first text of Alertpane's first line.
alarms_progress() {
  local n
  n=$(sed -n 's/.* window total=\([0-9]*\) .*/\1/p' "$(al_out alarmwatch)" 2>/dev/null | tail -n 1)
  # (a command substitution runs this: what it keeps goes into a file)
  if [ ! -s "$run/alertpane-line.txt" ]; then
    local l
    l=$(tag 'ALLINE[0]')
    [ -z "$l" ] || printf '%s %s\n' "$(date +%H:%M:%S.%3N)" "$l" >"$run/alertpane-line.txt"
  fi
  printf ' | alarms %s' "${n:-0}"
}

# Stops alarmwatch (not a kernel task: by its process id).
al_stop_watch() {
  [ -n "$al_watch" ] || return 0
  kill -TERM "$al_watch" 2>/dev/null
  local n=100
  while kill -0 "$al_watch" 2>/dev/null && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
  kill -0 "$al_watch" 2>/dev/null && { kill -KILL "$al_watch" 2>/dev/null; printf 'demo: alarmwatch did not stop: killed\n' >&2; }
  wait "$al_watch" 2>/dev/null
  al_watch=""
}

# The clients first, then the server, the viewer, and the logger they all talk to.
alarms_stop_late() {
  al_stop_watch
  al_acks=$(al_ask 'srv acks' | grep '^ACK ')
  stop_task ALERTPANE
  stop_task ALERTHUB
  if alive WARDEN; then printf 'quit\n' >&"$al_wfd" 2>/dev/null; fi
  stop_task WARDEN
  if [ -n "$al_wfd" ]; then exec {al_wfd}>&-; al_wfd=""; fi
  return 0
}

# The road of the first alarm through the client's window: each state with the time it was
# seen, the client's acknowledgement and its report, in the order of alarmwatch's output.
al_road() {
  awk '
    function event(what, text) { printf "  %s  %-15s %s\n", t, what, text }
    function endwin() {
      if (!inwin) return
      inwin = 0
      if (seq == "" && first != "") { seq = first; found = 1; cst = fst; cop = fop; cmsg = fmsg }
      if (seq == "" || gone) return
      if (found && cst != st) {
        what = st == "" ? "raised" : cst ~ /^Acknowledged/ ? "acknowledged" : cst ~ /^Normal/ ? "back to normal" : "changed"
        event(what, "client window: " cst " | operator " cop)
        if (msg == "") msg = cmsg
        st = cst
      } else if (!found) {
        event("cleared", "gone from the present alarms")
        gone = 1
      }
    }
    / window total=/ { endwin(); inwin = 1; t = $1; found = 0; first = ""; next }
    /^ +alarm / && inwin {
      n = split($0, f, " [|] ")
      split(f[1], a, " ")
      op = f[3]; sub(/^operator /, "", op)
      if (first == "") { first = a[4]; fst = f[2]; fop = op; fmsg = f[4] }
      if (a[4] == seq) { found = 1; cst = f[2]; cop = op; cmsg = f[4] }
      next
    }
    { endwin(); t = $1 }
    / acknowledged alarm / && seq != "" && $6 == seq { event("ack sent", substr($0, index($0, "acknowledged"))) }
    / printed the present alarms / { event("report", substr($0, index($0, "printed"))) }
    END { endwin(); if (msg != "") print "#message " msg }
  ' "$(al_out alarmwatch)"
}

alarms_report() {
  [ "$al_started" = 1 ] || return 0
  local road line seq msg
  road=$(al_road)
  msg=$(printf '%s\n' "$road" | sed -n 's/^#message //p')
  road=$(printf '%s\n' "$road" | grep -v '^#message ')
  printf '\nThe alarm road (%s, as the client alarmwatch saw it):\n' "${msg:-HIGH LEVEL}"
  # The first text of Alertpane's first line, read from its tag while the plant ran (its blanks
  # squeezed), on a line of its own below its step.
  if [ -s "$run/alertpane-line.txt" ]; then
    IFS= read -r line <"$run/alertpane-line.txt"
    road=$(printf '%s\n  %s  %-15s Alertpane line ALLINE[0]:\t"%s"' "$road" "${line%% *}" "shown" \
      "$(printf '%s' "${line#* }" | tr -s ' ')" | sort -s -k1,1 | sed 's/\t/\n    /')
  else
    # The line is read from its tag once a second while the plant runs: an alarm that came and
    # went between two looks (a loaded machine) was not seen there, and the road says so.
    road=$(printf '%s\n' "$road" | awk '
      function sec(t, a) { split(t, a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
      { line[NR] = $0 }
      $2 == "raised" && !r { r = NR }
      $1 ~ /^[0-9][0-9]:/ { last = $1 }
      END {
        for (i = 1; i <= NR; i++) {
          print line[i]
          if (i == r) {
            split(line[r], f, " ")
            n = sec(last) - sec(f[1]); if (n < 0) n += 86400
            printf "  %-12s  %-15s Alertpane line ALLINE[0]: not seen within %.1f s of the raise\n", "", "shown", n
          }
        }
      }')
  fi
  if [ -z "$road" ]; then
    printf '  no alarm was raised: the tank stayed at or below 75 %% (a longer DEMO_SECONDS shows one)\n'
  else
    printf '%s\n' "$road" | sed '/^$/d' | cut -c 1-100
  fi
  seq=$(printf '%s\n' "$road" | sed -n 's/.* raised .*//; s/.*acknowledged alarm [0-9]* seq \([0-9]*\) .*/\1/p' | head -n 1)
  if [ -n "$seq" ]; then
    printf '%s\n' "$al_acks" | grep " seq=$seq " | sed 's/^/  the logger recorded: /'
  fi
  printf '\nThe present-alarm report (printer %s, %s/alarm-report.txt):\n' "$al_printer" "$kvapp"
  if [ -s "$kvapp/alarm-report.txt" ]; then
    # The report's lines are the values alarmwatch asks for, each followed by three blanks: shown
    # here in columns under their headings, the message (the last) on a line of its own below.
    sed 's/\f/\n/g' "$kvapp/alarm-report.txt" | awk -v heads='AID|SEQ|raised|state|priority|group|tag|level' '
      NR == 1 { title = $0; next }
      /^ *$/ { next }
      {
        sub(/   $/, "")
        n = split($0, f, /   /)
        r++; cols[r] = n
        for (i = 1; i <= n; i++) { cell[r, i] = f[i]; if (i < n && length(f[i]) > w[i]) w[i] = length(f[i]) }
      }
      END {
        printf "  %s\n\n", title
        k = split(heads, h, "|")
        for (i = 1; i <= k; i++) if (length(h[i]) > w[i]) w[i] = length(h[i])
        line = " "
        for (i = 1; i <= k; i++) line = line sprintf(" %-*s", i < k ? w[i] + 1 : 0, h[i])
        print line "  (message below)"
        for (j = 1; j <= r; j++) {
          line = " "
          for (i = 1; i < cols[j] && i <= k; i++) line = line sprintf(" %-*s", i < k ? w[i] + 1 : 0, cell[j, i])
          print line
          if (cols[j] > k) printf "    message: %s\n", cell[j, cols[j]]
        }
      }'
  else
    printf '  none was printed (no alarm came during the run)\n'
  fi
  return 0
}

# The road did its job when an alarm came while the level was above the alarm's limit (the
# logged rows show whether it was, in a run long enough for it).
alarms_verdict() {
  [ "$al_started" = 1 ] && [ "$interrupted" = 0 ] || return 0
  local limit above
  limit=$(sed -n 's/^alarm .*tag=LEVEL .*above=\([0-9][0-9.]*\).*/\1/p' "$kvapp/warden.cfg" | head -n 1)
  [ -n "$limit" ] || return 0
  above=$("$bin/demorows" -q "$logon" "SELECT COUNT(*) FROM PLANTLOG WHERE TANKLEVEL > $limit" 2>/dev/null)
  [[ "$above" =~ ^[1-9][0-9]*$ ]] || return 0
  al_road | grep -q '  raised ' && return 0
  fail_road alarms "no alarm was raised, though the level was above $limit % in $above logged rows" - WARDEN
}

alarms_leftovers() {
  [ -n "$al_watch" ] && kill -0 "$al_watch" 2>/dev/null && printf ' process %s (ALARMWATCH);' "$al_watch"
  local e
  for e in "$kvapp"/com/*; do [ -e "$e" ] && printf ' %s;' "$e"; done
  return 0
}

alarms_cleanup() {
  [ -n "$al_watch" ] && al_stop_watch
  if [ -n "$al_wfd" ]; then exec {al_wfd}>&-; al_wfd=""; fi
  return 0
}
