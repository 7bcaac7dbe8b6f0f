#!/usr/bin/env bash
# run-boot.sh: the demo plant started the way a plant starts at boot. The demo Kvapp is made with
# its start list (run-demo.sh --prepare, the plant alone: logger, historian, plant), the auto-start
# service Bootkeeper is registered as a service in a private registry, with the setting KvappDir
# naming that Kvapp and ServiceAccount the user running this script; KVBIN names kvhome/bin, whose
# kvrun.bat is the installation's run script (it runs the Kvapp's start list until it is stopped),
# and KVPROGDIR the build's programs. Then `kvsvc start` starts the service, `kvsvc status` is shown
# while the plant runs for DEMO_SECONDS, and the service is stopped as the unit stops it at a
# shutdown of the system (`kvsvc stop`): Bootkeeper sends its run script SIGTERM, which stops the
# tasks in the reverse order and removes the application. The run script's output file is printed,
# the service unregistered, and the logged rows are printed. Ctrl-C stops the plant the same way,
# earlier.
#
#   examples/run-boot.sh [BUILD_DIR]
#
# Environment (all optional): DEMO_SECONDS (default 10), DEMO_PERIOD_MS (default 200), DEMO_ROWS
# (default 5), as for run-demo.sh. Everything lives in a new directory /tmp/kvboot-XXXXXX, which
# stays with the Kvapp, its database and the run script's output file; nothing else is left.
#
# Exit status: 0 done, 1 a failure (said why), 2 wrong usage, 130 stopped by Ctrl-C (or SIGTERM).
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
. "$here/plantrows.sh"
[ $# -le 1 ] || { printf 'usage: %s [BUILD_DIR]\n' "$0" >&2; exit 2; }
build=${1:-build}
seconds=${DEMO_SECONDS:-10}
period=${DEMO_PERIOD_MS:-200}
keep_rows=${DEMO_ROWS:-5}
svc="Korvane Autostart Service"
settings='SYSTEM\CurrentControlSet\Services\Korvane Autostart Service\Settings'

die() { printf 'boot: %s\n' "$*" >&2; exit 1; }

[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] && [ "$seconds" -le 3600 ] || die "DEMO_SECONDS must be 1 to 3600"
[[ "$period" =~ ^[0-9]+$ ]] && [ "$period" -ge 20 ] && [ "$period" -le 60000 ] || die "DEMO_PERIOD_MS must be 20 to 60000"
[ "$keep_rows" = all ] || [[ "$keep_rows" =~ ^[1-9][0-9]{0,5}$ ]] || die "DEMO_ROWS must be a count of rows or all"
build=$(cd "$build" 2>/dev/null && pwd) || die "no build directory $1: build first (make build)"
bin=$build/bin
for p in bootkeeper kvsvc kvkern demorows; do
  [ -x "$bin/$p" ] || die "$bin/$p is missing: build first (make build)"
done
# The paths go into registry texts as they are.
for p in "$repo" "$build"; do
  [[ "$p" =~ ^/[A-Za-z0-9/._-]+$ ]] || die "$p: the path must be of letters, digits and / . _ -"
done

# The service runs under the account of the user running the demo. Root is never a service's
# account: as root the service runs as nobody.
account=$(id -un)
if [ "$(id -u)" = 0 ]; then
  account=nobody
  id -u "$account" >/dev/null 2>&1 || die "running as root, the service needs the account nobody"
  # The service's account must reach the run script and the programs.
  for f in "$repo/kvhome/bin/kvrun.bat" "$repo/kvhome/bin/kvrunlib.sh" "$bin/kvkern" "$bin/plantsim"; do
    runuser -u "$account" -- test -r "$f" ||
      die "the account $account cannot read $f: put the source tree and the build where other users can read them"
  done
fi

boot=$(mktemp -d /tmp/kvboot-XXXXXX) || die "cannot make a directory under /tmp"
chmod 755 "$boot"
export KVREGISTRY=$boot/registry KVSVC_RUNDIR=$boot/svc KVEVENTLOG=$boot/events.log
kvapp=$boot/plant/kvapp
mkdir -m 755 "$KVREGISTRY" && mkdir -m 700 "$KVSVC_RUNDIR" && mkdir -m 700 "$boot/tmp" "$boot/com" "$boot/plant" &&
  : >"$KVEVENTLOG" || die "cannot fill $boot"
[ "$account" = "$(id -un)" ] || chown "$account" "$boot/tmp" "$boot/com" "$boot/plant" "$KVEVENTLOG" ||
  die "cannot give $boot to $account"
app=BOOT$$

# The service's environment and its account, written before the registration (which reads the
# account). Bootkeeper's own settings are written after it: the registration starts them afresh.
cat >"$KVREGISTRY/HKEY_LOCAL_MACHINE.reg" <<EOF || die "cannot write the registry"
REGEDIT4

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]
"KVHOME"="$repo/kvhome"
"KVBIN"="$repo/kvhome/bin"
"KVNAME"="$app"
"KVCOMDIR"="$boot/com"
"TMPDIR"="$boot/tmp"
"KVPROGDIR"="$bin"

[HKEY_LOCAL_MACHINE\\$settings]
"ServiceAccount"="$account"
EOF

# Adds a text value to Bootkeeper's settings, under the hive's lock as every writer of it.
set_setting() {
  flock "$KVREGISTRY/HKEY_LOCAL_MACHINE.reg.lock" \
    sh -c 'printf "\n[HKEY_LOCAL_MACHINE\\%s]\n\"%s\"=\"%s\"\n" "$1" "$2" "$3" >>"$4"' \
    _ "$settings" "$1" "$2" "$KVREGISTRY/HKEY_LOCAL_MACHINE.reg"
}

kvsvc() { "$bin/kvsvc" "$@"; }
now_ms() { printf '%s' $(( $(date +%s%N) / 1000000 )); }
logged() { grep -q ": INFORMATION 0: $1\$" "$KVEVENTLOG" 2>/dev/null; }
state() { kvsvc status "$svc" 2>/dev/null | sed -n 's/^[^:]*: \([A-Z_]*\) .*/\1/p'; }
service_pid() { kvsvc status "$svc" 2>/dev/null | sed -n 's/.* pid \([0-9]*\) .*/\1/p'; }

registered=0
started=0
interrupted=0
finished=0
script_pid=""
service=""               # the service's process while it ran

# The run script Bootkeeper started: its child, while it runs.
find_script() {
  local p
  p=$(service_pid)
  [ -n "$p" ] && [ "$p" != 0 ] || return 1
  script_pid=$(ps -o pid= --ppid "$p" 2>/dev/null | head -n 1 | tr -d ' ')
  [ -n "$script_pid" ]
}

# Stops the service as the unit stops it at a shutdown of the system: `kvsvc stop` alone. Bootkeeper
# sends its run script SIGTERM (the script stops its tasks in order and removes the application)
# and reports stopped once the script has ended; the wait is bounded (each task has 13 s to stop).
stop_service() {
  [ "$started" = 1 ] || return 0
  started=0
  printf '\n$ kvsvc stop "%s"\n' "$svc"
  kvsvc stop "$svc" 120000 2>&1 | sed 's/^/  /'
  printf '$ kvsvc status "%s"\n' "$svc"
  kvsvc status "$svc" 2>&1 | sed 's/^/  /'
  ! logged "Created KVRUN Process" || logged "KVRUN Process Terminated" ||
    { printf 'boot: the run script did not end\n' >&2; return 1; }
}

# Stops the service and removes it; safe to call again.
finish() {
  [ "$finished" = 0 ] || return 0
  finished=1
  trap '' INT TERM HUP
  stop_service
  if [ "$registered" = 1 ]; then
    "$bin/bootkeeper" -UnregServer >/dev/null 2>&1 || printf 'boot: bootkeeper -UnregServer failed\n' >&2
    registered=0
    printf '  the service is unregistered\n'
  fi
}

on_signal() {
  interrupted=1
  printf '\n\nboot: interrupted: stopping the plant and the service\n'
}
trap on_signal INT TERM HUP
trap finish EXIT

printf 'Korvane at boot: the demo plant started by the auto-start service\n'
printf '  private registry  %s\n' "$KVREGISTRY"
printf '  KVBIN             %s (kvrun.bat is the run script)\n' "$repo/kvhome/bin"
printf '  KVPROGDIR         %s (the programs)\n' "$bin"

# The demo Kvapp with the plant alone, and its start list, which kvrun.bat runs.
out=$(DEMO_ROADS=none DEMO_DIR=$kvapp DEMO_NAME=$app DEMO_PERIOD_MS=$period \
  bash "$here/run-demo.sh" --prepare "$build" 2>&1) || die "the Kvapp could not be made: $out"
[ "$account" = "$(id -un)" ] || chown -R "$account" "$boot/plant" || die "cannot give $kvapp to $account"
printf '  Kvapp             %s, its start list startlist.txt:\n' "$kvapp"
grep -v -e '^#' -e '^[[:space:]]*$' "$kvapp/startlist.txt" | sed 's/^/    /'

out=$("$bin/bootkeeper" -Service 2>&1) || die "bootkeeper -Service failed: $out"
registered=1
set_setting KvappDir "$kvapp" || die "the setting KvappDir could not be written"
printf '  service           "%s" under the account %s\n' "$svc" "$account"
printf '  KvappDir          %s\n' "$kvapp"

printf '\n$ kvsvc start "%s"\n' "$svc"
kvsvc start "$svc" 2>&1 | sed 's/^/  /'
[ "${PIPESTATUS[0]}" = 0 ] || die "the service did not start: $(cat "$KVEVENTLOG")"
started=1

# The run script's output file, and the Kvapp running in it (all its tasks started).
ok=1
end=$(( $(now_ms) + 60000 ))
file=""
while [ "$interrupted" = 0 ]; do
  [ -n "$file" ] || file=$(ls "$boot/tmp"/Bootkeeper?????? 2>/dev/null | head -n 1)
  [ -n "$file" ] && grep -q '^kvrun: [0-9:]* the Kvapp runs' "$file" 2>/dev/null && break
  if logged "KVRUN Process Terminated" || [ "$(now_ms)" -ge "$end" ] || [ "$(state)" != RUNNING ]; then
    printf 'boot: the plant did not come up\n' >&2
    ok=0
    break
  fi
  sleep 0.1
done
if [ "$ok" = 1 ] && [ "$interrupted" = 0 ]; then
  printf '\nThe plant runs for %s s (Ctrl-C stops it earlier):\n$ kvsvc status "%s"\n' "$seconds" "$svc"
  kvsvc status "$svc" | sed 's/^/  /'
  service=$(service_pid)
  find_script && printf '  run script        process %s, output into %s\n' "$script_pid" "$file"
  end=$(( $(now_ms) + seconds * 1000 ))
  while [ "$interrupted" = 0 ] && [ "$(now_ms)" -lt "$end" ]; do
    if logged "KVRUN Process Terminated"; then
      printf 'boot: the run script ended on its own\n' >&2
      ok=0
      break
    fi
    sleep 0.2
  done
fi
trap '' INT TERM HUP
stop_service || ok=0
if [ -n "$file" ]; then
  printf '\nThe run script'"'"'s output (%s):\n' "$file"
  sed 's/^/  | /' "$file"
  grep -q '^kvrun: left behind' "$file" && ok=0
  grep -q '^  left behind: no task process' "$file" || ok=0
else
  ok=0
fi
finish

# What is left: a service process, its supervisor's socket, a server socket or class entry. A
# service that reported itself stopped may still be ending, and its supervisor after it: wait
# (bounded) for both.
n=300
while [ "$n" -gt 0 ]; do
  busy=0
  [ -n "$service" ] && [ -e "/proc/$service" ] && busy=1
  for f in "$KVSVC_RUNDIR"/*.sock; do [ -e "$f" ] && busy=1; done
  [ "$busy" = 0 ] && break
  sleep 0.1
  n=$((n - 1))
done
left=""
for f in "$KVSVC_RUNDIR"/*.sock "$boot/com"/*; do [ -e "$f" ] && left="$left $f;"; done
[ -n "$service" ] && [ -e "/proc/$service" ] && left="$left process $service (bootkeeper);"
if [ -z "$left" ]; then
  printf '\n  left behind: no service process, no socket of the service or COM layers\n'
else
  printf 'boot: left behind:%s\n' "$left" >&2
  ok=0
fi

# The plant's last sample, as the plant task said when it stopped, and the rows it logged.
last=$(sed -n 's/^  PLANTSIM .*: Plant simulation stopped after sample \([0-9]*\)$/\1/p' "$file" 2>/dev/null | tail -n 1)
[ -n "$last" ] && printf '  the plant stopped after sample %s\n' "$last"
if [ -e "$kvapp/plant.db" ]; then
  demo_rows_table "$bin" "kv/@$kvapp/plant.db" "$keep_rows" || ok=0
fi
printf '\nEverything of this run: %s (the Kvapp and its database: %s)\n' "$boot" "${kvapp#$boot/}"

[ "$interrupted" = 1 ] && exit 130
[ "$ok" = 1 ] || exit 1
exit 0
