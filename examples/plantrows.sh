# plantrows.sh: the demo's logged rows as a table, sourced by run-demo.sh and run-boot.sh.
#
# demo_rows_table BIN LOGON KEEP: prints a title and the rows of PLANTLOG in the database LOGON
# (through BIN/demorows): every row when KEEP is "all" or the table is short, else the first KEEP
# and the last KEEP with a line for the rows between. Fails when the rows cannot be read.
demo_rows_table() {
  local bin=$1 logon=$2 keep=$3 count
  count=$("$bin/demorows" -q "$logon" "SELECT COUNT(*) FROM PLANTLOG" 2>/dev/null) || count=-
  if [ "$keep" = all ] || ! [[ "$count" =~ ^[0-9]+$ ]] || [ "$count" -le $((2 * keep)) ]; then
    printf '\nThe logged rows (table PLANTLOG):\n'
  else
    printf '\nThe logged rows (table PLANTLOG, %s rows; the first %s and the last %s):\n' "$count" "$keep" "$keep"
  fi
  "$bin/demorows" "$logon" "SELECT SAMPLENO, LOGTIME, TANKLEVEL, TEMPERATURE, PUMP FROM PLANTLOG ORDER BY SAMPLENO" |
    awk -v keep="$keep" -v n="$count" '
      keep == "all" || n !~ /^[0-9]+$/ || n + 0 <= 2 * keep || FNR <= 2 + keep || FNR > n + 2 - keep { print; next }
      FNR == 3 + keep { printf "      ... | (%d rows more)\n", n - 2 * keep }'
  [ "${PIPESTATUS[0]}" = 0 ]
}
