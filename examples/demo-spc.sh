# demo-spc.sh: the SPC road of the demo, sourced by run-demo.sh. Qualtrend's data task runs the
# application TANK (plant/ct/spcapp, plan TANKPLAN in ct/spcplan: X-bar and range of the water's
# pH in subgroups of five, individuals of the temperature, the built-in run rules) on the alias
# PLANTDB that Rowvault serves; the plant sets the SPC's accept trigger in each sample's write
# (plantsim -a), so every sample becomes one transaction. After the first stretch of samples the
# road writes the calc-limits trigger: the limits are computed from the plant's own subgroups. The
# pH is in control until its one shift, which the run rules then find; the heater's long runs break
# the temperature's. A graph task (qualtrend -TGRAPH) shows the chart PHX of display TANK in
# history mode to chartsim, the graphics run-time's stand-in, which draws it into
# run/TANK-PHX.svg. Its tasks are those of start/spc.txt. The stop waits until the SPC has stored a
# transaction for every sample, then stops chartsim, the graph task and the data task, in that
# order; after the rows the road prints what the SPC stored (spcsummary).
#
# Environment (optional): DEMO_SPC_LIMITS_AT, the sample after which the limits are computed
# (default 25); DEMO_SPC_ROWS, a file into which the report writes the rows the SPC stored (for
# the tests: on PostgreSQL the database is gone with the demo).

own[spcdata]=1     # of start/spc.txt: stopped by this road
own[spcgraph]=1
own[CHARTSIM]=1
spc_limits_at=${DEMO_SPC_LIMITS_AT:-25}
spc_svg=""
spc_watcher=""     # the process that writes the calc-limits trigger, while it runs

spc_check() {
  local p
  for p in qualtrend chartsim spcsummary; do
    [ -x "$bin/$p" ] || die "$bin/$p is missing: build first (make build)"
  done
  [[ "$spc_limits_at" =~ ^[0-9]+$ ]] && [ "$spc_limits_at" -ge 1 ] || die "DEMO_SPC_LIMITS_AT must be a sample number"
}

spc_prepare() { plant_args+=(-a); }

spc_start() {
  spc_svg=$run/TANK-PHX.svg
  # The data task first: its SPCDATATRIG tells a graph task that comes later where to connect.
  start_list spc || return 1
  watch+=(spcdata spcgraph CHARTSIM)
  stop_early_names+=(CHARTSIM spcgraph spcdata)
  (trap '' INT HUP; spc_limits_watch) &
  spc_watcher=$!
}

# After the first stretch of samples the limits are computed once (the trigger is a change of its
# tag): a loop of its own looks at the sample number ten times a second and writes the trigger,
# then ends; the progress line comes too seldom for it on a busy machine, and limits that came
# late would take in the pH's shift. It ends early when the file spc-stop appears.
spc_limits_watch() {
  local s
  until [ -e "$run/spc-stop" ]; do
    s=$(kv read "$app" "$user" SAMPLE 2>/dev/null | sed -n 's/^[^=]* = //p')
    if [[ "$s" =~ ^[0-9]+$ ]] && [ "$s" -ge "$spc_limits_at" ]; then
      kv write "$app" "$user" SPCLIMIT 1 -f >/dev/null 2>&1 && { printf '%s\n' "$s" >"$run/spc-limits"; return 0; }
    fi
    sleep 0.1
  done
}

# Ends the trigger's loop (bounded: one console call is at most 3 s), then only that process.
spc_watch_end() {
  [ -n "$spc_watcher" ] || return 0
  : >"$run/spc-stop"
  local n=50
  while kill -0 "$spc_watcher" 2>/dev/null && [ "$n" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done
  kill -0 "$spc_watcher" 2>/dev/null && kill -TERM "$spc_watcher" 2>/dev/null
  wait "$spc_watcher" 2>/dev/null
  spc_watcher=""
}

# The SPC's last stored transaction, or nothing.
spc_last_tran() {
  "$bin/demorows" -q "$logon" "SELECT MAX(DIMN_TRAN) FROM DIMN_TRAN" 2>/dev/null
}

# The chart's calculation (X-bar of the pH): no limits yet, limits set, or the last rule it broke.
spc_progress() {
  local v
  v=$(kv read "$app" "$user" 'SPCTEXT[2]' 'SPCTEXT[5]' 2>/dev/null | sed -n 's/^[^=]* = //p' | tr '\n' '|')
  local done=${v%%|*} rule=${v#*|}
  rule=${rule%|}
  if [ "$done" != YES ]; then
    printf ' | SPC no limits'
  elif [ -n "$rule" ]; then
    printf ' | SPC broke %s' "${rule%% *}"
  else
    printf ' | SPC limits set'
  fi
}

# A bounded wait until the SPC has stored a transaction for every sample of the plant (for as
# long as it stores them, at most 60 s, and 10 s without a new one); then the graphics side first,
# the data task last (it serves the graph task's registration).
spc_stop_early() {
  spc_watch_end
  if [ -n "$last_sample" ] && alive spcdata; then
    local now end stall got="" seen=""
    now=$(now_ms)
    end=$((now + 60000)) stall=$((now + 10000))
    while [ "$now" -lt "$end" ] && [ "$now" -lt "$stall" ] && alive spcdata; do
      got=$(spc_last_tran)
      [ "$got" = "$last_sample" ] && break
      now=$(now_ms)
      [ "$got" = "$seen" ] || { seen=$got; stall=$((now + 10000)); }
      sleep 0.1
    done
    if [ "$got" = "$last_sample" ]; then
      printf '  the SPC has stored a transaction for each of the %s samples\n' "$last_sample"
    else
      printf 'demo: the SPC had stored %s of %s samples when it was stopped\n' "${got:--}" "$last_sample" >&2
    fi
  fi
  spc_chart_caught_up
  stop_task CHARTSIM
  stop_task spcgraph
  stop_task spcdata
}

# The mean of the pH's last stored subgroup, as the chart must show it last; nothing when none.
spc_last_mean() {
  "$bin/demorows" -q "$logon" "SELECT AVG(T.DIMN_VAL) FROM DIMN_TRAN T, DIMN_MST D, MEAS_INST I, MEAS_TRAN R \
    WHERE RTRIM(D.DIMN_NAME) = 'PH' AND T.DIMN_ID = D.DIMN_ID AND I.CALC_ID = 1 AND I.DORC_ID = D.DIMN_ID \
    AND R.CALC_INST = I.CALC_INST AND T.DIMN_TRAN <= R.LAST_TRAN AND T.DIMN_TRAN > R.LAST_TRAN - 5 \
    AND R.LAST_TRAN = (SELECT MAX(LAST_TRAN) FROM MEAS_TRAN WHERE CALC_INST = I.CALC_INST)" 2>/dev/null
}

# The last point of chartsim's picture, or nothing.
spc_svg_last() {
  sed -n 's/.*class="statistic"[^>]*data-values="\([^"]*\)".*/\1/p' "$spc_svg" 2>/dev/null | awk '{print $NF}'
}

# A bounded wait (30 s, 10 s without a new point) until the chart shows the last subgroup the
# data task stored: the graph task hears of it after the data task's commit, and chartsim draws it
# after that.
spc_chart_caught_up() {
  alive spcgraph && alive CHARTSIM || return 0
  local want got seen="" now end stall
  want=$(spc_last_mean)
  [ -n "$want" ] || return 0
  now=$(now_ms)
  end=$((now + 30000)) stall=$((now + 10000))
  while [ "$now" -lt "$end" ] && [ "$now" -lt "$stall" ]; do
    got=$(spc_svg_last)
    if [ -n "$got" ] && awk -v a="$got" -v b="$want" 'BEGIN { d = a - b; exit !(d < 1e-9 && d > -1e-9) }'; then
      printf '  the chart shows the last subgroup stored (mean %s)\n' "$want"
      return 0
    fi
    now=$(now_ms)
    [ "$got" = "$seen" ] || { seen=$got; stall=$((now + 10000)); }
    sleep 0.1
  done
  printf 'demo: the chart did not show the last subgroup stored (mean %s) in time\n' "$want" >&2
}

# The SPC's rows of the demo's keys, table by table, tab-separated (DEMO_SPC_ROWS).
spc_rows() {
  local q t
  for q in \
    "DIMN_TRAN|SELECT T.DIMN_TRAN, RTRIM(D.DIMN_NAME), T.DIMN_VAL, T.DIMN_FLAGS FROM DIMN_TRAN T, DIMN_MST D WHERE T.DIMN_ID = D.DIMN_ID ORDER BY T.DIMN_TRAN, T.DIMN_SEQ" \
    "MEAS_INST|SELECT I.CALC_INST, I.CALC_ID, RTRIM(D.DIMN_NAME) FROM MEAS_INST I, DIMN_MST D WHERE I.DORC_ID = D.DIMN_ID ORDER BY I.CALC_INST" \
    "MEAS_TRAN|SELECT CALC_INST, CALC_TRAN, FIRST_TRAN, LAST_TRAN, CALC_HIST, CALC_SIZE FROM MEAS_TRAN ORDER BY CALC_INST, FIRST_TRAN" \
    "MEAS_HIST|SELECT CALC_INST, CALC_HIST, RULE_HIST, LCL, UCL, CENTER, FLAGS FROM MEAS_HIST ORDER BY CALC_INST, CALC_HIST" \
    "MEAS_MNTR|SELECT CALC_INST, CALC_TRAN, MASK_NUM, VIO_MASK FROM MEAS_MNTR ORDER BY CALC_INST, CALC_TRAN, MASK_NUM" \
    "MEAS_RULE|SELECT R.CALC_INST, R.RULE_HIST, R.RULE_ID, RTRIM(M.RULE_NAME) FROM MEAS_RULE R, RULE_MST M WHERE R.RULE_ID = M.RULE_ID ORDER BY R.CALC_INST, R.RULE_HIST, R.RULE_ID"; do
    t=${q%%|*}
    "$bin/demorows" -q "$logon" "${q#*|}" | sed "s/^/$t\t/" || return 1
  done
}

# The road did its job when the SPC stored the samples as transactions.
spc_verdict() {
  [ "$interrupted" = 0 ] && [ "${last_sample:-0}" -gt 0 ] 2>/dev/null || return 0
  local got
  got=$(spc_last_tran)
  [[ "$got" =~ ^[1-9][0-9]*$ ]] && return 0
  fail_road spc "the SPC stored none of the plant's $(counted "$last_sample" sample)" sd spcdata
}

spc_report() {
  printf '\nThe SPC (application TANK, location LINE1, subgroup TANK1):\n'
  "$bin/spcsummary" "$logon" LINE1 TANK1 || return 1
  if [ -n "${DEMO_SPC_ROWS:-}" ]; then
    spc_rows >"$DEMO_SPC_ROWS" || { printf 'demo: the SPC rows could not be written to %s\n' "$DEMO_SPC_ROWS" >&2; return 1; }
  fi
  if [ -s "$spc_svg" ]; then
    wrapped "  chart PHX of display TANK, as the graphics run-time drew it: $spc_svg"
  else
    printf 'demo: chartsim drew no chart (%s)\n' "$spc_svg" >&2
    return 1
  fi
}

spc_cleanup() { spc_watch_end; }
