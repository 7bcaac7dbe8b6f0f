# demo-drivers.sh: the road of the PLC drivers in the demo plant, sourced by run-demo.sh.
# The plant's values come from a simulated PLC (mbplc, a libmodbus server holding the tank model
# in holding registers) through the Modbus driver PLUSNET: the plant task turns into the decoding
# task of two data sets (a read of the model's registers, a buffered write of the command that
# moves the PLC to the next sample) and writes what it read into the tags the logger logs.
# PLUSNET stops after the plant and before the logger, then the PLC; before the PLC stops, mbpoll
# reads its registers, and the report shows them beside the last logged row.

own[PLUSNET]=1      # of start/drivers.txt: stopped by this road
drv_status=STATUS[4] # PLUSNET's status and message tags (those of its start list entry)
drv_text=TEXT[4]
drv_plc_pid=""      # the simulated PLC we started
drv_port=""         # its port on the loopback
drv_mbpoll=""
drv_regs=""         # its registers as mbpoll read them before it stopped: "sample level temp pump"

drivers_check() {
  local p
  for p in mbplc plusnet; do
    [ -x "$bin/$p" ] || { printf 'demo: %s/%s is missing: build first (make build)\n' "$bin" "$p" >&2; return 1; }
  done
  drv_mbpoll=$(command -v mbpoll) || { printf 'demo: mbpoll is not installed (apt-get install mbpoll)\n' >&2; return 1; }
}

drivers_prepare() {
  [ -s "$kvapp/plant/ct/plusnet.ct" ] || { printf 'demo: plant/ct/plusnet.ct was not written\n' >&2; return 1; }
  plant_args+=(-d)
}

# The PLC's model registers (holding registers 1 to 5) read once by mbpoll: "sample level temp
# pump" with level and temperature in hundredths; nothing when the read fails.
drv_read_plc() {
  [ -n "$drv_port" ] || return 1
  local v
  v=($("$drv_mbpoll" -m tcp -a 1 -t 4 -r 1 -c 5 -1 -o 2 -p "$drv_port" 127.0.0.1 2>/dev/null |
       sed -n 's/^\[\([1-5]\)\]:[[:space:]]*\([0-9]*\)$/\2/p'))
  [ "${#v[@]}" = 5 ] || return 1
  printf '%s %s %s %s' $((v[1] * 65536 + v[0])) "${v[2]}" "${v[3]}" "${v[4]}"
}

drv_plc_alive() { [ -n "$drv_plc_pid" ] && kill -0 "$drv_plc_pid" 2>/dev/null; }

# Ends the PLC we started (only that process, by its id) within a bound; reaps it.
drv_stop_plc() {
  drv_plc_alive || { [ -z "$drv_plc_pid" ] || wait "$drv_plc_pid" 2>/dev/null; drv_plc_pid=""; return 0; }
  kill -TERM "$drv_plc_pid" 2>/dev/null
  local n=100
  while drv_plc_alive && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
  if drv_plc_alive; then
    printf 'demo: mbplc did not stop within 10 s: killing process %s\n' "$drv_plc_pid" >&2
    kill -KILL "$drv_plc_pid" 2>/dev/null
  fi
  wait "$drv_plc_pid" 2>/dev/null
  drv_plc_pid=""
}

drivers_start() {
  spawn "$run/mbplc.out" "$bin/mbplc"
  drv_plc_pid=$!
  local end=$(( $(now_ms) + 15000 ))
  until drv_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$run/mbplc.out" 2>/dev/null) && [ -n "$drv_port" ]; do
    if ! drv_plc_alive || [ "$(now_ms)" -ge "$end" ] || [ "$interrupted" = 1 ]; then
      [ "$interrupted" = 1 ] || printf 'demo: the simulated PLC did not come up: %s\n' "$(cat "$run/mbplc.out" 2>/dev/null)" >&2
      return 1
    fi
    sleep 0.05
  done
  printf '  %-17s listening on 127.0.0.1:%s (process %s)\n' mbplc "$drv_port" "$drv_plc_pid"
  # The driver's path DM.3.7 (bridge 3, node 7) is the PLC's address on the loopback.
  printf '# The Modbus driver'"'"'s network: the simulated PLC of the demo\ntimeout 5\nadapter 0 node 1\ndm DM.3.7.0.0.0 127.0.0.1:%s\n' \
    "$drv_port" >"$kvapp/netlib.map" || return 1
  # PLUSNET writes 0 into the device status tag when it has opened the PLC's path (77 until
  # then); a connect proves nothing, so 77 goes in again and a read of the model's data set asks
  # for an answer: the status becomes 0 with the PLC's first good answer, or holds the error of
  # the request that failed (the plant empties its mailbox when it starts).
  kv write "$app" "$user" "PLCSTAT" 77 >/dev/null 2>&1 || return 1
  if [ -n "${entry[PLUSNET]:-}" ]; then
    [ "${kvl_status[${entry[PLUSNET]}]}" = - ] || drv_status=${kvl_status[${entry[PLUSNET]}]}
    [ "${kvl_msg[${entry[PLUSNET]}]}" = - ] || drv_text=${kvl_msg[${entry[PLUSNET]}]}
  fi
  start_list drivers || return 1
  alive PLUSNET || return 0
  end=$(( $(now_ms) + 15000 ))
  until [ "$(tag PLCSTAT)" = 0 ]; do
    if ! alive PLUSNET || [ "$(now_ms)" -ge "$end" ] || [ "$interrupted" = 1 ]; then
      [ "$interrupted" = 1 ] || printf 'demo: PLUSNET did not open the PLC'"'"'s path: %s\n' "$(tag "$drv_text")" >&2
      return 1
    fi
    sleep 0.1
  done
  kv write "$app" "$user" "PLCSTAT" 77 >/dev/null 2>&1 || return 1
  kv write "$app" "$user" "PLCCTL[0]" 1 -f >/dev/null 2>&1 || return 1
  end=$(( $(now_ms) + 5000 ))
  local st
  until st=$(tag PLCSTAT); [ "$st" = 0 ]; do
    if ! alive PLUSNET || [ "$interrupted" = 1 ]; then
      [ "$interrupted" = 1 ] || printf 'demo: PLUSNET ended: %s\n' "$(tag "$drv_text")" >&2
      return 1
    fi
    if [ "$(now_ms)" -ge "$end" ]; then
      printf '  %-17s PLC1 has not answered within 5 s (device status %s)\n' "" "$st"
      break
    fi
    sleep 0.1
  done
  if [ "$st" = 0 ]; then printf '  %-17s connected to PLC1 (device status 0)\n' ""; fi
  watch+=(PLUSNET)
  stop_early_names+=(PLUSNET mbplc)
}

# "PLC ok" while the PLC answers, the driver runs, the device is healthy and the plant task gets
# its samples; otherwise the PLC's own sample number ("?" while it does not answer), the driver's
# and the device's status, and as a note what the plant task says while it gets no sample.
drivers_progress() {
  local regs s st dev text
  regs=$(drv_read_plc)
  s=${regs%% *}
  st=$(tag "$drv_status")
  dev=$(tag PLCSTAT)
  text=$(tag "${kvl_msg[${entry[PLANTSIM]}]}")
  if [ -n "$s" ] && [ "$st" = 1 ] && [ "$dev" = 0 ] && [[ "$text" != "PLC sample "* ]]; then
    printf ' | PLC ok'
    return 0
  fi
  printf ' | PLC sample %s | PLUSNET %s, PLC1 %s' "${s:-?}" "$st" "$dev"
  case "$text" in "PLC sample "*) printf 'PLANTSIM: %s\n' "$text" >&3 ;; esac
}

drivers_stop_early() {
  local ok=0
  if [ -n "${pid[PLUSNET]:-}" ]; then
    stop_task PLUSNET
    printf '  PLUSNET stopped: status %s, device status %s\n' "$(tag "$drv_status")" "$(tag PLCSTAT)"
  fi
  if drv_plc_alive; then
    drv_regs=$(drv_read_plc) || drv_regs=""
    [ -n "$drv_regs" ] || { printf 'demo: mbpoll could not read the PLC\n' >&2; ok=1; }
  fi
  drv_stop_plc
  [ -z "$drv_port" ] || printf '  mbplc stopped: %s\n' "$(sed -n 's/^STOPPED //p' "$run/mbplc.out" 2>/dev/null)"
  return $ok
}

drivers_report() {
  [ -n "$drv_port" ] || return 0
  printf '\nThe PLC'"'"'s registers as mbpoll read them before the PLC stopped (holding registers 1-5):\n'
  [ -n "$drv_regs" ] || { printf '  none: the PLC could not be read\n'; return 1; }
  local s level temp pump
  read -r s level temp pump <<<"$drv_regs"
  printf '  sample %s, level %d.%02d %%, temperature %d.%02d C, pump %s\n' \
    "$s" $((level / 100)) $((level % 100)) $((temp / 100)) $((temp % 100)) "$pump"
  local row
  row=$("$bin/demorows" -q "$logon" "SELECT SAMPLENO, TANKLEVEL, TEMPERATURE, PUMP FROM PLANTLOG WHERE SAMPLENO = (SELECT MAX(SAMPLENO) FROM PLANTLOG)" 2>/dev/null)
  local r_s r_level r_temp r_pump
  read -r r_s r_level r_temp r_pump <<<"$row"
  if [ -n "$r_s" ] && [ "$r_s" = "$s" ] &&
     [ "$(printf '%.2f' "$r_level")" = "$(printf '%d.%02d' $((level / 100)) $((level % 100)))" ] &&
     [ "$(printf '%.2f' "$r_temp")" = "$(printf '%d.%02d' $((temp / 100)) $((temp % 100)))" ] &&
     [ "$r_pump" = "$pump" ]; then
    printf '  equal to the last logged row (sample %s)\n' "$r_s"
    return 0
  fi
  printf 'demo: the PLC'"'"'s registers differ from the last logged row (%s)\n' "${row:-none}" >&2
  return 1
}

drivers_leftovers() {
  drv_plc_alive && printf ' process %s (mbplc);' "$drv_plc_pid"
  # A port that still takes connections.
  if [ -n "$drv_port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$drv_port") 2>/dev/null; then
    printf ' port %s still bound;' "$drv_port"
  fi
  return 0
}

drivers_cleanup() { drv_stop_plc; }
