# kvrunlib.sh: what the run script kvrun.bat and the demo's run script share, sourced by both: the
# start list of a Kvapp (startlist.txt in the Kvapp directory), the creation of the kernel
# application and what an application leaves behind. The start list's format is in
# kvhome/README.md: one task a line, in the order they start,
#
#   TASK  USER  DOMAIN  STATUS  MESSAGE  PROGRAM  [ARGUMENT...]
#
# with "-" for a domain (the user's first), a status or a message tag that is not given. Words
# are separated by blanks and taken as they are: nothing of a line is ever run through a shell.

# kvlist_read FILE: the entries of FILE into the arrays kvl_task, kvl_user, kvl_domain, kvl_status,
# kvl_msg, kvl_prog, kvl_args (the arguments of an entry as one text, blank-separated: an argument
# holds no blank) and kvl_line (its line number), appended to what the arrays hold. 0 when every
# line is good; 1 otherwise, with one "FILE:LINE: why" on standard error for each bad line and none
# of the file's entries taken.
kvlist_read() {
  local file=$1 n=0 bad=0 line why i
  local -a w
  local -a t=() u=() d=() s=() m=() p=() a=() l=()
  [ -r "$file" ] || { printf '%s: the start list cannot be read\n' "$file" >&2; return 1; }
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    read -r -a w <<<"$line"
    [ "${#w[@]}" = 0 ] && continue
    case "${w[0]}" in '#'*) continue ;; esac
    why=""
    if [ "${#w[@]}" -lt 6 ]; then
      why="six words at least: TASK USER DOMAIN STATUS MESSAGE PROGRAM [ARGUMENT...]"
    elif ! [[ "${w[0]}" =~ ^[A-Za-z0-9_]{1,16}$ ]]; then
      why="task name ${w[0]}: 1 to 16 letters, digits or '_'"
    elif ! [[ "${w[1]}" =~ ^[A-Za-z0-9_]{1,16}$ ]]; then
      why="user ${w[1]}: 1 to 16 letters, digits or '_'"
    elif [ "${w[2]}" != - ] && ! [[ "${w[2]}" =~ ^[A-Za-z0-9_]{1,16}$ ]]; then
      why="domain ${w[2]}: '-' or 1 to 16 letters, digits or '_'"
    elif ! kvlist_tag_word "${w[3]}"; then
      why="status tag ${w[3]}: '-', NAME, NAME[ELEMENT] or TYPE:ELEMENT"
    elif ! kvlist_tag_word "${w[4]}"; then
      why="message tag ${w[4]}: '-', NAME, NAME[ELEMENT] or TYPE:ELEMENT"
    elif ! [[ "${w[5]}" =~ ^(/[A-Za-z0-9/._+-]+|[A-Za-z0-9_][A-Za-z0-9._+-]*)$ ]]; then
      why="program ${w[5]}: a name of the programs' directory or an absolute path"
    else
      for i in "${!t[@]}"; do
        if [ "${t[$i]}" = "${w[0]}" ] && [ "${u[$i]}" = "${w[1]}" ] && [ "${d[$i]}" = "${w[2]}" ]; then
          why="task ${w[0]} of ${w[1]} is listed already (line ${l[$i]})"
        fi
      done
    fi
    if [ -n "$why" ]; then
      printf '%s:%s: %s\n' "$file" "$n" "$why" >&2
      bad=1
      continue
    fi
    t+=("${w[0]}") u+=("${w[1]}") d+=("${w[2]}") s+=("${w[3]}") m+=("${w[4]}") p+=("${w[5]}")
    a+=("${w[*]:6}") l+=("$n")
  done <"$file"
  [ "$bad" = 0 ] || return 1
  kvl_task+=("${t[@]}") kvl_user+=("${u[@]}") kvl_domain+=("${d[@]}") kvl_status+=("${s[@]}")
  kvl_msg+=("${m[@]}") kvl_prog+=("${p[@]}") kvl_args+=("${a[@]}") kvl_line+=("${l[@]}")
  return 0
}

# A tag as the kernel console takes it, or "-".
kvlist_tag_word() {
  [ "$1" = - ] || [[ "$1" =~ ^[A-Za-z_][A-Za-z0-9_]{0,15}(\[[0-9]{1,5}\])?$ ]] || [[ "$1" =~ ^[0-9]{1,5}:[0-9]{1,5}$ ]]
}

# kvlist_program DIR PROGRAM: prints the file of a listed program (PROGRAM itself when it is an
# absolute path, else DIR/PROGRAM); 1 when that is not a program one may run.
kvlist_program() {
  local f=$2
  case "$f" in /*) ;; *) f=$1/$f ;; esac
  [ -f "$f" ] && [ -x "$f" ] || return 1
  printf '%s' "$f"
}

# kvlist_task_argv INDEX: for entry INDEX the array kvl_argv of what follows the application's name
# in `kvkern task` up to its "--" (user, task, the domain, status and message tags when given) and
# the array kvl_words of the program's arguments.
kvlist_task_argv() {
  local i=$1
  kvl_words=()
  read -r -a kvl_words <<<"${kvl_args[$i]}"
  kvl_argv=("${kvl_user[$i]}" "${kvl_task[$i]}")
  [ "${kvl_domain[$i]}" = - ] || kvl_argv+=(-d "${kvl_domain[$i]}")
  [ "${kvl_status[$i]}" = - ] || kvl_argv+=(-s "${kvl_status[$i]}")
  [ "${kvl_msg[$i]}" = - ] || kvl_argv+=(-m "${kvl_msg[$i]}")
}

# kvr_clock: the time in milliseconds into kvr_ms (no process is started for it).
kvr_clock() {
  local t=${EPOCHREALTIME/[.,]/}
  kvr_ms=$((10#$t / 1000))
}

# kvr_create KVKERN APP KVAPP PROGDIR [STOPVAR]: creates the kernel application APP of the Kvapp;
# the kernel slot into kvr_slot. The kernel has 32 slots for the whole machine: a busy moment is
# waited out (at most 30 s, or until the variable named STOPVAR is 1). Fails with the console's
# message on standard error.
kvr_create() {
  local kvkern=$1 app=$2 kvapp=$3 progdir=$4 stopvar=${5:-} out n=300
  kvr_slot=""
  until out=$("$kvkern" -t 3 create "$app" "$kvapp" -p "$progdir" 2>&1); do
    case "$out" in *"slots are in use"*) ;; *) printf '%s\n' "$out" >&2; return 1 ;; esac
    if [ "$n" -le 0 ] || { [ -n "$stopvar" ] && [ "${!stopvar}" = 1 ]; }; then printf '%s\n' "$out" >&2; return 1; fi
    sleep 0.1
    n=$((n - 1))
  done
  kvr_slot=$(printf '%s' "$out" | sed -n 's/.* in slot \([0-9]*\)$/\1/p')
}

# kvr_shm_left APP SLOT: prints " OBJECT;" for each shared-memory object of the application that
# is still there (its own objects, and the slot's main object while it still names APP).
kvr_shm_left() {
  local app=$1 slot=$2 o main
  for o in /dev/shm/"${app}"_*; do [ -e "$o" ] && printf ' %s;' "$o"; done
  if [ -n "$slot" ]; then
    main=$(printf '/dev/shm/KVNT_KV000%03d' "$slot")
    if [ -e "$main" ] && [ "$(dd if="$main" bs=1 skip=170 count=16 2>/dev/null | tr -d '\0')" = "$app" ]; then
      printf ' %s;' "$main"
    fi
  fi
  return 0
}
