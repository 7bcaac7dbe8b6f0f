#!/usr/bin/env bash
# kvrun.bat: the installation's run script, as the auto-start service Bootkeeper starts it at boot
# (its name is the one Bootkeeper looks for in $KVBIN). It takes the arguments Bootkeeper builds:
#
#   kvrun.bat -a<Kvapp directory> -i<instance name> [-w] -s
#
#   -a  the Kvapp to run (the service's setting "KvappDir")
#   -i  the name of its kernel application ($KVNAME of the service, else KVAPP1)
#   -w  a warm start (Bootkeeper's WarmStartFlag); the demo plant starts the same either way
#   -s  started by the service, not from a console
#
# This installation runs the demo plant: examples/run-demo.sh compiles the Kvapp into the directory
# given (which must not exist yet), runs the plant's tasks for DEMO_SECONDS and stops them in order.
# DEMO_BUILD names the build directory (default build in the source tree). A SIGTERM stops the plant
# in order at once. Exit status: that of the run; 2 for wrong arguments.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$(dirname "$here")")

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

printf 'kvrun: %s\n' "$*"
printf 'kvrun: Kvapp %s, application %s, %s start%s\n' "$kvapp" "$name" \
  "$([ "$warm" = 1 ] && echo warm || echo cold)" "$([ "$service" = 1 ] && echo ', started by the service')"

exec env DEMO_ROADS=none DEMO_DIR="$kvapp" DEMO_NAME="$name" bash "$repo/examples/run-demo.sh" "${DEMO_BUILD:-$repo/build}"
