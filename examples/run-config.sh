#!/usr/bin/env bash
# run-config.sh: the configuration road of the demo plant for a new user. It makes a new Kvapp,
# loads its configuration (examples/plant-demo/cnf/config.txt) with cnftool, gives Symbind a
# profile in a private registry (station type ORLIN/ Modbus, the symbol directory with
# examples/plant-demo/symbols/plc1.txt), runs Symbind in a private tmux session of 120x36 and
# drives it as a user would, printing each screen: the first load (type, table PLANT, port 1,
# station PLC1 and its symbols), all symbols selected, Add, Validate. Then it runs Tagupgrade on
# the Kvapp and prints the table's rows, the SHARED tags, the converted QSL rows and the report.
#
#   examples/run-config.sh [BUILD_DIR]
#
# Environment (optional): CONFIG_TMUX_SOCKET, the name of the private tmux server (default
# kvconfig<pid>). The Kvapp directory is a new /tmp/kvconfig-XXXXXX and stays after the run.
#
# Exit status: 0 done, 1 a failure (said why), 2 wrong usage. The tmux server is always killed.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-build}
sock=${CONFIG_TMUX_SOCKET:-kvconfig$$}

die() { printf 'config: %s\n' "$*" >&2; exit 1; }
[ $# -le 1 ] || { printf 'usage: %s [BUILD_DIR]\n' "$0" >&2; exit 2; }
[[ "$sock" =~ ^[A-Za-z0-9_]{1,32}$ ]] || die "CONFIG_TMUX_SOCKET must be 1 to 32 letters, digits or '_'"
bin=$(cd "$build/bin" 2>/dev/null && pwd) || die "no programs in $build/bin: build first (make build)"
for p in cnftool symbind tagupgrade; do
  [ -x "$bin/$p" ] || die "$bin/$p is missing: build first (make build)"
done
command -v tmux >/dev/null || die "tmux is missing (apt-get install tmux)"

kvapp=$(mktemp -d /tmp/kvconfig-XXXXXX) || die "cannot make a directory under /tmp"
export KVHOME=$repo/kvhome
export KVREGISTRY=$kvapp/registry
export XDG_RUNTIME_DIR=$kvapp/run
unset KVPATH KVAPP
mkdir -p "$KVREGISTRY" "$kvapp/symbols" && mkdir -m 700 "$XDG_RUNTIME_DIR" || die "cannot fill $kvapp"
cp "$here/plant-demo/symbols/plc1.txt" "$kvapp/symbols/" || die "cannot copy the symbols"

tmux_() { tmux -L "$sock" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null' EXIT

echo "Kvapp: $kvapp"
"$bin/cnftool" load "$kvapp" "$here/plant-demo/cnf/config.txt" || die "cnftool cannot load the configuration"

# Symbind's profile: the Modbus type and its symbol directory.
cat > "$KVREGISTRY/HKEY_CURRENT_USER.reg" <<EOF
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Halvorn Automation S.A.\\SYMBIND\\Current_Type]
"Type"=dword:00000002

[HKEY_CURRENT_USER\\Software\\Halvorn Automation S.A.\\SYMBIND\\Path]
"2"="$kvapp/symbols"
EOF

screen() { tmux_ capture-pane -p -t symbind 2>/dev/null; }
# Waits up to 20 s for a text on the screen (or, with -gone, for it to go).
wait_for() {
  local gone=0
  [ "$1" = -gone ] && { gone=1; shift; }
  for _ in $(seq 200); do
    if screen | grep -qF -- "$1"; then [ $gone = 0 ] && return 0; else [ $gone = 1 ] && return 0; fi
    sleep 0.1
  done
  screen
  die "Symbind's screen did not $([ $gone = 1 ] && echo lose || echo show) \"$1\""
}
step() {
  printf '\n== %s\n' "$1"
  screen
}

tmux_ new-session -d -s symbind -x 120 -y 36 -c "$kvapp" \
  "env TERM=tmux-256color LANG=C.UTF-8 '$bin/symbind' '-A$kvapp'" || die "cannot start tmux"
wait_for "000001                 Pump"
step "Symbind: type ORLIN/ Modbus, table PLANT, port 1, station PLC1 and its symbols"
# Tab to the symbol list, then Shift+End selects every symbol.
for _ in $(seq 13); do tmux_ send-keys -t symbind Tab; done
tmux_ send-keys -t symbind S-End
wait_for "5 / 5"
step "all symbols selected"
tmux_ send-keys -t symbind M-a
wait_for "5 new elements have been created."
step "Add"
tmux_ send-keys -t symbind Enter
wait_for -gone "new elements have been created"
tmux_ send-keys -t symbind M-v
wait_for "Do you want to validate the operations"
step "Validate"
tmux_ send-keys -t symbind Enter
wait_for -gone "Do you want to validate"
wait_for "1 / 5"
step "validated: the rows come from the configuration again"
tmux_ send-keys -t symbind F3
for _ in $(seq 200); do tmux_ has-session -t symbind 2>/dev/null || break; sleep 0.1; done
! tmux_ has-session -t symbind 2>/dev/null || die "Symbind did not close"

printf '\n== tagupgrade -A%s\n' "$kvapp"
"$bin/tagupgrade" "-A$kvapp"
echo "exit code $?"

dump=$("$bin/cnftool" dump "$kvapp") || die "cnftool cannot dump the Kvapp"
printf '\n== rows of the communication table PLANT\n'
grep '^    row MBUS_INFO ' <<<"$dump"
printf '\n== SHARED tags\n'
grep '^tag .*domain=SHARED' <<<"$dump"
printf '\n== QSL rows\n'
grep -E '^ +row QSL_' <<<"$dump"
printf '\n== %s/admin/qsl.dat\n' "$kvapp"
cat "$kvapp/admin/qsl.dat"
