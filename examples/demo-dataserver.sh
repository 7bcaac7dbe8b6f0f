# demo-dataserver.sh: the data server's road of the demo, sourced by run-demo.sh. After the plant's
# run the logged rows are read back through Datagate, as a display program reads them: datagate is
# registered in the demo's private registry, a private unixODBC configuration names the data source
# PLANTDB (the demo's SQLite file, or the private PostgreSQL cluster through its ODBC driver), and
# dgclient asks for the machine name, the catalogs, the tables of PLANTDB and the logged rows; the
# road shows each answer in words, the logger's table beside the count of the others (the SPC's),
# and the rows' count next to the historian's own with the first and the last row (all of them are
# in run/dgclient.out). Datagate ends by itself 5 s after its last client: the road waits for that
# (bounded), unregisters it and checks that nothing of it is left.

dg_reg=""          # the demo's private registry directory
dg_com=""          # the COM directory of Datagate's sockets and class entries (ours alone)
dg_odbc=""         # the private odbcinst.ini and odbc.ini
dg_pid=""          # the datagate process that the client's activation started
dg_registered=0
dg_sql="SELECT SAMPLENO, LOGTIME, TANKLEVEL, TEMPERATURE, PUMP FROM PLANTLOG ORDER BY SAMPLENO"

# The driver library of unixODBC for our database, in the places Debian puts them.
dg_driver_lib() {
  local name=libsqlite3odbc.so d
  [ "$db" = postgres ] && name=psqlodbcw.so
  for d in /usr/lib/*-linux-gnu/odbc /usr/lib/odbc /usr/lib64/odbc; do
    [ -e "$d/$name" ] && { printf '%s' "$d/$name"; return 0; }
  done
  return 1
}

# A process that has ended (also one that nobody has reaped yet) is gone.
dg_alive() {
  local st
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
  st=$(sed 's/^.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)
  [ -n "$st" ] && [ "$st" != Z ]
}

# The programs and the place, with the environment only the road's own commands get.
dg_run() {
  KVREGISTRY=$dg_reg KVCOMDIR=$dg_com ODBCSYSINI=$dg_odbc ODBCINI=$dg_odbc/odbc.ini "$@"
}

dataserver_check() {
  local p
  for p in datagate dgclient; do
    [ -x "$bin/$p" ] || die "$bin/$p is missing: build first (make build)"
  done
  dg_driver_lib >/dev/null || die "the ODBC driver for $db is not installed (Debian libsqliteodbc, odbc-postgresql: make deps)"
}

# The private places and the ODBC configuration; Datagate registered. The data source follows the
# database: its connect text is known once the run script has it.
dataserver_prepare() {
  dg_reg=$kvapp/registry
  dg_odbc=$kvapp/odbc
  dg_com=$run/com
  mkdir -p "$dg_reg" "$dg_odbc" || return 1
  mkdir -m 700 "$dg_com" || return 1
  local lib
  lib=$(dg_driver_lib) || return 1
  if [ "$db" = postgres ]; then
    local host=${connect#pg:host=}
    host=${host%% *}
    printf '[PostgreSQL Unicode]\nDescription=PostgreSQL ODBC driver (Unicode version)\nDriver=%s\n' "$lib" \
      >"$dg_odbc/odbcinst.ini"
    printf '[PLANTDB]\nDescription=The demo plant'"'"'s log\nDriver=PostgreSQL Unicode\nServername=%s\nPort=5432\nDatabase=plant\nUsername=kv\n' \
      "$host" >"$dg_odbc/odbc.ini"
  else
    printf '[SQLite3]\nDescription=SQLite3 ODBC driver\nDriver=%s\n' "$lib" >"$dg_odbc/odbcinst.ini"
    printf '[PLANTDB]\nDescription=The demo plant'"'"'s log\nDriver=SQLite3\nDatabase=%s\nTimeout=5000\n' \
      "$connect" >"$dg_odbc/odbc.ini"
  fi
  local out
  out=$(dg_run "$bin/datagate" -RegServer 2>&1) || { printf 'demo: datagate -RegServer failed: %s\n' "$out" >&2; return 1; }
  dg_registered=1
}

# The pid that Datagate's class entries name (it writes them while it serves).
dg_entry_pid() {
  local e p
  for e in "$dg_com"/*.entry; do
    [ -e "$e" ] || continue
    read -r p _ <"$e" 2>/dev/null
    [[ "$p" =~ ^[0-9]+$ ]] && { printf '%s' "$p"; return 0; }
  done
  return 1
}

# Waits up to $1 tenths of a second for datagate to end by itself.
dg_wait_gone() {
  local n=$1
  while dg_alive "$dg_pid" && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
  ! dg_alive "$dg_pid"
}

# Ends datagate at once (only the process the activation started, by its id).
dg_terminate() {
  dg_alive "$dg_pid" || return 0
  kill -TERM "$dg_pid" 2>/dev/null
  local n=30
  while dg_alive "$dg_pid" && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
  dg_alive "$dg_pid" && kill -KILL "$dg_pid" 2>/dev/null
}

dg_unregister() {
  [ "$dg_registered" = 1 ] || return 0
  dg_registered=0
  dg_run "$bin/datagate" -UnregServer >/dev/null 2>&1
}

dataserver_report() {
  if [ "$interrupted" = 1 ]; then
    printf '\n(The rows are not read back through Datagate: the demo was interrupted.)\n'
    dg_unregister
    return 0
  fi
  local where="the SQLite file"
  [ "$db" = postgres ] && where="PostgreSQL"
  printf '\nRead back through Datagate as a display program reads them (PLANTDB is %s):\n' "$where"
  printf '  dgclient machine catalogs sources PLANTDB query PLANTDB PLANTLOG "SELECT ... PLANTLOG"\n'
  local out=$run/dgclient.out rc
  # A Ctrl-C from the terminal is the run script's: neither the client nor the server it activates
  # takes it (the server would leave its sockets behind).
  (trap '' INT HUP; dg_run exec "$bin/dgclient" machine catalogs sources PLANTDB query PLANTDB PLANTLOG "$dg_sql") \
    >"$out" 2>&1
  rc=$?
  local done_at
  done_at=$(now_ms)
  dg_pid=$(dg_entry_pid)
  if [ "$rc" != 0 ]; then
    sed 's/^/    /' "$out" | cut -c 1-100
    printf 'demo: dgclient failed (exit %s)\n' "$rc" >&2
    dg_terminate
    dg_unregister
    return 1
  fi
  local tables others
  printf '    %-18s %s: %s\n' machine "$(dg_word machine)" "$(dg_section machine | sed -n 2p)"
  printf '    %-18s %s: %s\n' catalogs "$(dg_word catalogs)" \
    "$(dg_section catalogs | sed -n '3,$p' | sed 's/ | \(.*\)/ (driver \1)/' | paste -s -d, - | sed 's/,/, /g')"
  tables=$(dg_section sources | sed -n '3,$p')
  others=$(printf '%s\n' "$tables" | grep -c -v -i -x -e PLANTLOG -e '')
  printf '    %-18s %s: %s%s\n' "tables of PLANTDB" "$(dg_word sources)" "$(printf '%s\n' "$tables" | grep -i -x PLANTLOG)" \
    "$([ "$others" = 0 ] || printf ' (and the %s %s tables)' "$(case " ${roads[*]} " in *" spc "*) echo "SPC's" ;; *) echo other ;; esac)" "$others")"
  # The rows of the query: the lines after its result and its field names.
  local rows through ours ok=0
  rows=$(dg_section query | sed -n '3,$p' | grep '|')
  through=$(printf '%s' "$rows" | grep -c '|')
  ours=$(rows_now)
  printf '    %-18s %s: rows through Datagate %s, rows the historian counts %s\n' query "$(dg_word query)" "$through" "$ours"
  if [ "$through" -gt 0 ]; then
    printf '    %-18s %s\n' "the first row" "$(printf '%s\n' "$rows" | head -n 1)"
    printf '    %-18s %s\n' "the last row" "$(printf '%s\n' "$rows" | tail -n 1)"
  fi
  [ "$through" = "$ours" ] && ok=1
  [ "$ok" = 1 ] || printf 'demo: Datagate gave %s rows, the historian counts %s\n' "$through" "$ours" >&2
  # Datagate ends 5 s after its last object went; on a loaded machine give it more.
  if [ -n "$dg_pid" ] && ! dg_wait_gone 300; then
    printf 'demo: datagate (process %s) did not end within 30 s of its client: terminating it\n' "$dg_pid" >&2
    dg_terminate
    ok=0
  elif [ -n "$dg_pid" ]; then
    local ms=$(( $(now_ms) - done_at ))
    printf '  datagate (process %s) ended by itself %d.%d s after the client\n' "$dg_pid" $((ms / 1000)) $((ms % 1000 / 100))
  fi
  dg_unregister
  local left
  left=$(dataserver_leftovers)
  grep -qi datagate "$dg_reg/HKEY_CLASSES_ROOT.reg" 2>/dev/null && left="$left keys of datagate in $dg_reg;"
  if [ -z "$left" ]; then
    printf '  datagate unregistered; left behind: no datagate process, socket or class entry\n'
  else
    printf 'demo: left behind:%s\n' "$left" >&2
    ok=0
  fi
  [ "$ok" = 1 ]
}

# The lines dgclient printed for its command $1: its result code first, then what it answered.
dg_section() {
  awk -v c="$1" '/^[a-z]+ 0x[0-9A-Fa-f]+$/ { on = ($1 == c); if (on) print $2; next } on { print }' "$run/dgclient.out"
}

# The result of dgclient's command $1 in words.
dg_word() {
  local hr
  hr=$(dg_section "$1" | head -n 1)
  case "$hr" in 0x00000000) printf done ;; "") printf 'no answer' ;; *) printf 'failed (%s)' "$hr" ;; esac
}

dataserver_leftovers() {
  dg_alive "$dg_pid" && printf ' process %s (datagate);' "$dg_pid"
  local e
  for e in "$dg_com"/*; do [ -e "$e" ] && printf ' %s;' "$e"; done
  return 0
}

dataserver_cleanup() {
  dg_terminate
  dg_unregister
  # Our own COM directory: whatever a terminated server left in it goes with it.
  [ -n "$dg_com" ] && [ -d "$dg_com" ] && rm -rf -- "$dg_com"
  return 0
}
