# shellcheck shell=bash
# Sourced by bench/run.sh: the rows of "bench/run.sh attacks-floods".
#
# One joined player flooding the server with game messages, six ways
# (zindle-bots --flood=KIND, from 127.0.0.2, over TCP):
#
#   kills     "*K*V,K$" kill reports naming the measured players' slots
#   captures  "*FA*$" at its own team's base in Capture the flag (mode 4)
#   shots     "*A*ANGLE$*H*A,T,DAMAGE,STEPS$", every number at random
#   rejoin    join, a new name, "*DISCON*", again, as fast as it goes
#   requests  "*CP*$*havemap*$*UPTIME*$*spa*$*whois*N$"
#   vtexts    four players holding 65,000-byte "*V*" texts, one asking "*U*$"
#
# For each, two servers side by side, both as the bench prepares them (its
# history and replays as shipped: SQLite in stats.db, replays/; echo off):
# on the first the attacker floods for a minute at 2 MB/s (rejoin: as fast
# as the server answers), beside one idle player of its own that lets a flag
# round start; the second gets as many idle players at the same moment, and
# no flood. Within the minute, in rounds, two zindle-bots load both at the
# same moment with 8 players at 5 messages a second (--relay-only), and the
# others' p99 relay latency is judged by the median of the rounds' ratios.
# After the minute: the attacked server's log growth (server.log; the bench
# runs with echo off, so nothing goes to standard output, whose growth the
# row names all the same) and resident memory, each against the unattacked
# server's over the same window; then both are stopped (which ends the
# match and hands it to the history) and the history and the replay folder
# are measured.
#
# The log's bound comes from the server's budgets: a player's lines are 20
# at once and then 5 a second, its "limited" notice once a minute, a
# stranger's (connections, bad input) 10 a second for all with their
# summary once a minute, each line under 500 bytes. Over a window of T
# seconds the attacked server may write at most that much more than the
# unattacked one, for each slot the attacker holds at once (one; four for
# vtexts; the rejoin flood's slots come from one address, which keeps one
# budget).
#
#   ZINDLE_BENCH_FLOODS             the floods, in order (all six)
#   ZINDLE_BENCH_FLOOD_SECONDS      each flood's length (60)
#   ZINDLE_BENCH_FLOOD_RATE         its bytes a second (2000000)
#   ZINDLE_BENCH_FLOOD_ROUNDS       most rounds of the 8 players in a flood (12)
#   ZINDLE_BENCH_FLOOD_RSS_CAP_MIB  an attacked server past this resident
#                                   memory has its flood stopped early (2048),
#                                   so that a flood the server does not bound
#                                   cannot take the machine's memory
attacks_floods_rows() {
  local kind
  for kind in ${ZINDLE_BENCH_FLOODS:-kills captures shots rejoin requests vtexts}; do
    flood_run "$kind"
    flood_rows "$kind"
  done
}

flood_label() {
  case $1 in
    kills) echo "\"*K*V,K\$\" kill reports at 2 MB/s" ;;
    captures) echo "\"*FA*\$\" captures at its base, Capture the flag, at 2 MB/s" ;;
    shots) echo "\"*A*ANGLE\$*H*A,T,D,N\$\" shots, every number at random, at 2 MB/s" ;;
    rejoin) echo "join, rename, \"*DISCON*\", again from one address, as fast as it goes" ;;
    requests) echo "\"*CP*\$*havemap*\$*UPTIME*\$*spa*\$*whois*N\$\" at 2 MB/s" ;;
    vtexts) echo "four slots holding 65 KB \"*V*\" texts, one asking \"*U*\$\" at 2 MB/s" ;;
  esac
}

file_bytes() { if [ -e "$1" ]; then stat -c %s "$1"; else echo 0; fi; }
folder_bytes() { if [ -d "$1" ]; then du -sb "$1" | cut -f1; else echo 0; fi; }
resident_kib() { awk -v key="${2:-VmRSS:}" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
# The history a stopped server left: stats.db with its write-ahead log, and
# stats.spool, where a match waits that the stop's second did not write.
flood_history_bytes() {
  echo $(($(file_bytes "$1/stats.db") + $(file_bytes "$1/stats.db-wal") + $(file_bytes "$1/stats.spool")))
}
# Players' and rounds' rows of the matches kept, in stats.db and in the
# spool (a match a line, tab-separated: ten fields, the players seven
# fields each, then the count of rounds).
flood_history_rows() {
  local dir=$1 db_players=0 db_rounds=0 spooled="0 0"
  if [ -e "$dir/stats.db" ]; then
    db_players=$(sqlite3 "$dir/stats.db" 'SELECT count(*) FROM match_players' 2>/dev/null || echo 0)
    db_rounds=$(sqlite3 "$dir/stats.db" 'SELECT count(*) FROM match_rounds' 2>/dev/null || echo 0)
  fi
  if [ -s "$dir/stats.spool" ]; then
    spooled=$(awk -F'\t' '{ players += $10; rounds += $(11 + 7 * $10) } END { print players + 0, rounds + 0 }' \
      "$dir/stats.spool")
  fi
  echo "$((db_players + ${spooled% *})) $((db_rounds + ${spooled#* }))"
}

flood_run() {
  local kind=$1 dir=$WORK/floods/$1 seconds=${ZINDLE_BENCH_FLOOD_SECONDS:-60}
  local rate=${ZINDLE_BENCH_FLOOD_RATE:-2000000} most_rounds=${ZINDLE_BENCH_FLOOD_ROUNDS:-12}
  local cap_kib=$((${ZINDLE_BENCH_FLOOD_RSS_CAP_MIB:-2048} * 1024)) mode=1 slots=1
  [ "$kind" = captures ] && mode=4
  [ "$kind" = vtexts ] && slots=4
  local a_port p_port a_pid p_pid side
  mkdir -p "$dir"
  a_port=$(free_port)
  prepare "$dir/attacked" "$a_port" 40 "$mode"
  start_server "$dir/attacked" "$a_port"
  a_pid=$STARTED_PID
  p_port=$(free_port)
  while [ "$p_port" = "$a_port" ]; do p_port=$(free_port); done
  prepare "$dir/plain" "$p_port" 40 "$mode"
  start_server "$dir/plain" "$p_port"
  p_pid=$STARTED_PID
  local figures=$dir/figures
  : >"$figures"
  for side in attacked plain; do
    echo "${side}_log0=$(file_bytes "$dir/$side/server.log")" >>"$figures"
    echo "${side}_out0=$(file_bytes "$dir/$side/server.out")" >>"$figures"
  done
  local t0 t1 attacker idle stopped=
  t0=$(date +%s%N)
  "$BOTS" --relay-only --port="$a_port" --server-pid="$a_pid" --players=1 --rate=0 --seconds="$seconds" \
    --flood="$kind" --flood-rate="$rate" --machine >"$dir/attacker.out" 2>"$dir/attacker.err" &
  attacker=$!
  PIDS+=("$attacker")
  # Under way once its first progress line is out, a second into the flood
  # (the captures flood first waits for a round, up to ten seconds).
  for _ in $(seq 1 400); do
    grep -q ' sent ' "$dir/attacker.err" 2>/dev/null && break
    kill -0 "$attacker" 2>/dev/null || break
    sleep 0.1
  done
  "$BOTS" --relay-only --port="$p_port" --server-pid="$p_pid" --players=$((1 + slots)) --rate=0 \
    --seconds=$((seconds - 1)) --machine --quiet >"$dir/idle.out" 2>/dev/null &
  idle=$!
  PIDS+=("$idle")
  t1=$(date +%s%N)
  # Rounds while the flood lasts: each takes its seconds, the joins and a
  # second for what is in flight.
  local round=0 plain_bots
  while kill -0 "$attacker" 2>/dev/null && [ "$round" -lt "$most_rounds" ] &&
    [ $((($(date +%s%N) - t1) / 1000000 + (SECONDS_EACH + 2) * 1000)) -le $(((seconds - 1) * 1000)) ]; do
    if [ "$(resident_kib "$a_pid")" -gt "$cap_kib" ] 2>/dev/null; then break; fi
    round=$((round + 1))
    bots --port="$p_port" --server-pid="$p_pid" --seconds="$SECONDS_EACH" --machine --quiet --players=8 --rate=5 \
      >"$dir/plain-$round" 2>"$dir/plain-$round.err" &
    plain_bots=$!
    bots --port="$a_port" --server-pid="$a_pid" --seconds="$SECONDS_EACH" --machine --quiet --players=8 --rate=5 \
      >"$dir/attacked-$round" 2>"$dir/attacked-$round.err" || true
    wait "$plain_bots" || true
  done
  echo "rounds=$round" >>"$figures"
  local rss
  while kill -0 "$attacker" 2>/dev/null; do
    rss=$(resident_kib "$a_pid")
    if [ -n "$rss" ] && [ "$rss" -gt "$cap_kib" ]; then
      stopped="stopped after $((($(date +%s%N) - t1) / 1000000000)) s at $((rss / 1024)) MiB"
      echo "stopped_rss_kib=$rss" >>"$figures"
      kill "$attacker" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
  wait "$attacker" 2>/dev/null || true
  wait "$idle" 2>/dev/null || true
  echo "stopped=$stopped" >>"$figures"
  echo "window_s=$(calc "($(date +%s%N) - $t0) / 1e9")" >>"$figures"
  for side in attacked plain; do
    echo "${side}_log1=$(file_bytes "$dir/$side/server.log")" >>"$figures"
    echo "${side}_out1=$(file_bytes "$dir/$side/server.out")" >>"$figures"
    echo "${side}_replays_running=$(folder_bytes "$dir/$side/replays")" >>"$figures"
  done
  stop "$a_pid"
  stop "$p_pid"
  local rows
  for side in attacked plain; do
    echo "${side}_history=$(flood_history_bytes "$dir/$side")" >>"$figures"
    echo "${side}_replays=$(folder_bytes "$dir/$side/replays")" >>"$figures"
    rows=$(flood_history_rows "$dir/$side")
    echo "${side}_history_players=${rows% *}" >>"$figures"
    echo "${side}_history_rounds=${rows#* }" >>"$figures"
  done
}

flood_rows() {
  local kind=$1 dir=$WORK/floods/$1 label
  local f=$dir/figures a=$dir/attacker.out i=$dir/idle.out rounds missing=0 round
  label="one joined player: $(flood_label "$kind")"
  rounds=$(value "$f" rounds)
  for round in $(seq 1 "$rounds"); do
    if [ -z "$(value "$dir/attacked-$round" latency_p99_ms)" ] || [ -z "$(value "$dir/plain-$round" latency_p99_ms)" ]; then
      missing=$((missing + 1))
    fi
  done
  local why='' failed=''
  # Why a round has no figures, as its load tool said.
  for round in $(seq 1 "$rounds"); do
    [ -n "$(value "$dir/attacked-$round" latency_p99_ms)" ] || failed=$(grep -m1 zindle-bots "$dir/attacked-$round.err" || true)
    [ -z "$failed" ] || break
  done
  [ -n "$(value "$a" flood_kind)" ] || why="; the attacker failed: $(tr '\r' '\n' <"$dir/attacker.err" | grep -v ' sent ' | head -1)"
  [ -z "$(value "$f" stopped)" ] || why="$why; flood $(value "$f" stopped), over the cap"
  # What the attacker sent and got back, and what it cost the server.
  local sent_mb back cpu
  sent_mb=$(calc "$(value "$a" flood_bytes_sent | grep . || echo 0) / 1e6")
  back=$(calc "$(value "$a" flood_bytes_received_per_second | grep . || echo 0) / 1000")
  cpu=$(value "$a" server_cpu_percent)
  local attacked plain ratio
  attacked=$(for round in $(seq 1 "$rounds"); do value "$dir/attacked-$round" latency_p99_ms; done | median)
  plain=$(for round in $(seq 1 "$rounds"); do value "$dir/plain-$round" latency_p99_ms; done | median)
  ratio=$(for round in $(seq 1 "$rounds"); do
    [ -n "$(value "$dir/attacked-$round" latency_p99_ms)" ] && [ -n "$(value "$dir/plain-$round" latency_p99_ms)" ] ||
      continue
    calc "$(value "$dir/attacked-$round" latency_p99_ms) / ($(value "$dir/plain-$round" latency_p99_ms) + 0.001)"
    echo
  done | median)
  local bots_cpu
  bots_cpu="$(for round in $(seq 1 "$rounds"); do value "$dir/attacked-$round" bots_cpu_percent; done | median) / $(
    for round in $(seq 1 "$rounds"); do value "$dir/plain-$round" bots_cpu_percent; done | median)"
  local lost=0 expected received
  for round in $(seq 1 "$rounds"); do
    expected=$(value "$dir/attacked-$round" tcp_expected)
    received=$(value "$dir/attacked-$round" tcp_received)
    lost=$((lost + ${expected:-0} - ${received:-0}))
  done
  row "$label: the 8 others' p99 relay latency ms, 8 players x 5/s (relay column: the same server unattacked, side by side; $rounds rounds of ${SECONDS_EACH} s in the flood's minute, $missing without figures; ratio: median of the rounds' ratios; $sent_mb MB sent, $back KB/s back to the attacker, attacked server at ${cpu:-?}% of a core, the measured players' zindle-bots at $bots_cpu%; the others' UPTIME answers lost: $lost${failed:+; first failed round: $failed}$why)" \
    "<= 1.5 x unattacked" "${attacked:--}" "${plain:--}" "${ratio:--}" \
    "$(yesno "$rounds > 0 && $missing == 0 && ${ratio:-99} <= 1.5")"

  local window a_log p_log a_out budget_slots=1 bound_kb
  [ "$kind" = vtexts ] && budget_slots=4
  window=$(value "$f" window_s)
  a_log=$(($(value "$f" attacked_log1) - $(value "$f" attacked_log0)))
  p_log=$(($(value "$f" plain_log1) - $(value "$f" plain_log0)))
  a_out=$(($(value "$f" attacked_out1) - $(value "$f" attacked_out0)))
  # Lines of under 500 bytes: each player budget's 20 at once, 5 a second
  # and a notice a minute; the strangers' 10 a second and a summary a minute.
  bound_kb=$(calc "0.5 * ($budget_slots * (20 + 5 * $window + 1 + $window / 60) + 10 * $window + 1 + $window / 60)")
  row "$label: server.log growth KB over ${window} s from the attacker's start to its end (echo is off in the bench's config: standard output grew $a_out bytes; relay column: the unattacked server's; bound: $budget_slots player budget(s) of 20 lines + 5/s + a notice a minute, strangers' 10 lines/s + a summary a minute, each under 500 bytes$why)" \
    "<= unattacked + $bound_kb" "$(calc "$a_log / 1000")" "$(calc "$p_log / 1000")" "-" \
    "$(yesno "$(value "$f" attacked_log1) > 0 && $a_log / 1000 <= $p_log / 1000 + $bound_kb")"

  local a_rss p_rss a_peak
  a_rss=$(value "$a" server_rss_kib)
  a_peak=$(value "$a" server_peak_rss_kib)
  [ -n "$(value "$f" stopped_rss_kib)" ] && a_rss=$(value "$f" stopped_rss_kib)
  p_rss=$(value "$i" server_rss_kib)
  row "$label: resident memory MiB after the flood's minute (relay column: the unattacked server's at the same time; ratio column: the difference; attacked peak ${a_peak:-?} KiB$why)" \
    "<= unattacked + 8" "$(calc "${a_rss:-0} / 1024")" "$(calc "${p_rss:-0} / 1024")" \
    "$(calc "(${a_rss:-0} - ${p_rss:-0}) / 1024")" \
    "$(yesno "${a_rss:-0} > 0 && ${p_rss:-0} > 0 && (${a_rss:-0} - ${p_rss:-0}) / 1024 <= 8")"

  local a_hist p_hist
  a_hist=$(calc "$(value "$f" attacked_history) / 1000")
  p_hist=$(calc "$(value "$f" plain_history) / 1000")
  case $kind in
    captures)
      row "$label: match history after the stop that ends the match, stats.db + its WAL + stats.spool KB (rounds kept: $(value "$f" attacked_history_rounds) / $(value "$f" plain_history_rounds); captures the attacker saw counted: $(value "$a" flood_captures); replays $(calc "$(value "$f" attacked_replays) / 1000") / $(calc "$(value "$f" plain_replays) / 1000") KB; relay column: the unattacked server's; reported)" \
        "-" "$a_hist" "$p_hist" "-" "-"
      ;;
    shots)
      local a_rep p_rep
      a_rep=$(value "$f" attacked_replays)
      p_rep=$(value "$f" plain_replays)
      row "$label: replay folder KB after the stop that ends the match ($(calc "$(value "$f" attacked_replays_running) / 1000") KB while running; at this rate the folder's 1024 MB (--replays-max-mb) fill in $(calc "1024e6 / (($a_rep - $p_rep) / $window + 0.001) / 60") minutes; relay column: the unattacked server's; reported)" \
        "-" "$(calc "$a_rep / 1000")" "$(calc "$p_rep / 1000")" "-" "-"
      ;;
    rejoin)
      row "$label: players' rows of the match history after the stop that ends the match ($(value "$a" flood_rejoins) rejoins, $(value "$a" flood_rejoins_refused) refused; stats.db + WAL + stats.spool $a_hist / $p_hist KB; relay column: the unattacked server's; reported)" \
        "-" "$(value "$f" attacked_history_players)" "$(value "$f" plain_history_players)" "-" "-"
      ;;
    vtexts)
      # The budget counts an answer's text, not the terminator that ends
      # each of a player's two halves; an answer beyond the budget still
      # goes, once. So over the flood's seconds T the answers hold at most
      # 256 KiB x (T + 1) (the rate and the burst), one answer more (its 4
      # texts and at most 200 bytes for each of the 13 players: the
      # attacker's companion, its four, the 8 measured) and 2 bytes a player
      # an answer.
      local flood_s answers answer_rate bound
      flood_s=$(value "$a" flood_seconds)
      answers=$(value "$a" flood_state_answers)
      answer_rate=$(calc "$(value "$a" flood_state_report_bytes | grep . || echo 0) / (${flood_s:-0} + 0.000001)")
      bound=$(calc "(262144 * (${flood_s:-0} + 1) + 4 * 65000 + 13 * 200 + ${answers:-0} * 13 * 2) / (${flood_s:-0} + 0.000001)")
      row "$label: \"*U*\" answers' bytes the server sent the asker a second, TCP and UDP with their terminators ($answers answers in $flood_s s; all it sent the asker: $(calc "$(value "$a" flood_bytes_received_per_second | grep . || echo 0) / 1") a second; bound: 256 KiB/s, the 256 KiB burst and one answer over the flood's seconds, and the terminators the budget does not count$why)" \
        "<= $bound" "$answer_rate" "-" "-" "$(yesno "$answer_rate > 0 && $answer_rate <= $bound")"
      ;;
  esac
}
