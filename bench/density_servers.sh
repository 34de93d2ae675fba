# shellcheck shell=bash
# Sourced by bench/run.sh: the rows of "bench/run.sh density".
#
# What sending on a beat (--send-interval, 16 ms by default) buys, in three
# parts:
# 1. The same load against the server as shipped and against the server
#    sending each message at once (--send-interval=0), side by side in rounds
#    as the capacity rows run the relay: CPU and p99 at 100 players x 5/s and
#    x 20/s.
# 2. How many servers of 100 players one core carries, measured, not worked
#    out from CPU: K instances pinned to one core (taskset), each loaded by
#    its own zindle-bots of 100 players on the other cores, all at once. K is
#    doubled from 1 until a step loses a relay or a server's p99 misses the
#    target, then the gap is halved; the largest K that met both is the
#    figure. For the server and the bare relay, at 5/s and 20/s, with the
#    beat and without.
# 3. One server after its 8 players have left: the wake-ups of its main
#    thread over the next 60 s, measured while the search runs.
#
#   ZINDLE_BENCH_DENSITY_SECONDS  the load of each step of the search (5)
#   ZINDLE_BENCH_DENSITY_MAX      the most instances a search tries (40)
#   ZINDLE_BENCH_DENSITY_P99_MS   the p99 relay latency every instance of a step must keep (32: two beats)
#   ZINDLE_BENCH_DENSITY_CORE     the core the instances share (the last one)
#   ZINDLE_BENCH_DENSITY_WAKE_SECONDS  the emptied server's window (60)

DENSITY_SECONDS=${ZINDLE_BENCH_DENSITY_SECONDS:-5}
DENSITY_MAX=${ZINDLE_BENCH_DENSITY_MAX:-40}
DENSITY_P99_MS=${ZINDLE_BENCH_DENSITY_P99_MS:-32}
DENSITY_CORE=${ZINDLE_BENCH_DENSITY_CORE:-$(($(nproc) - 1))}
DENSITY_WAKE_SECONDS=${ZINDLE_BENCH_DENSITY_WAKE_SECONDS:-60}

# Every core but the instances' one, for the load tools.
density_other_cores() {
  local cores=() core
  for core in $(seq 0 $(($(nproc) - 1))); do [ "$core" = "$DENSITY_CORE" ] || cores+=("$core"); done
  local IFS=,
  echo "${cores[*]}"
}

# The server as shipped and the per-message server side by side: round R's
# summaries go to $WORK/NAME-server-R and (in the relay column's place)
# $WORK/NAME-relay-R, so that the round helpers of run.sh read them.
density_pair() {
  local name=$1
  shift
  local port other_port pid other_pid round other_bots
  port=$(free_port)
  prepare "$WORK/$name-server" "$port" 40
  start_server "$WORK/$name-server" "$port"
  pid=$STARTED_PID
  other_port=$(free_port)
  while [ "$other_port" = "$port" ]; do other_port=$(free_port); done
  prepare "$WORK/$name-relay" "$other_port" 40
  start_server "$WORK/$name-relay" "$other_port" --send-interval=0
  other_pid=$STARTED_PID
  for round in $(seq 1 "$ROUNDS"); do
    bots --port="$other_port" --server-pid="$other_pid" --seconds="$SECONDS_EACH" --machine --quiet "$@" \
      >"$WORK/$name-relay-$round" &
    other_bots=$!
    bots --port="$port" --server-pid="$pid" --seconds="$SECONDS_EACH" --machine --quiet "$@" \
      >"$WORK/$name-server-$round" || true
    wait "$other_bots" || true
  done
  stop "$pid"
  stop "$other_pid"
}

density_pair_rows() {
  local rate name missing ratio difference cpu_target
  for rate in 5 20; do
    name=beat-$rate
    density_pair "$name" --players=100 --rate="$rate"
    missing=$(missing_rounds "$name" server_cpu_percent)
    local text="$ROUNDS rounds side by side; relays lost $(lost_relays "$name" server) / $(lost_relays "$name" relay)"
    [ "$missing" = 0 ] || text="$text; $missing without figures"
    cpu_target=$([ "$rate" = 5 ] && echo 0.25 || echo 0.1)
    ratio=$(round_ratio "$name" server_cpu_percent)
    row "100 players x $rate/s, sent on the beat: CPU % of a core (relay column: the same server sending each message at once, --send-interval=0; ratio: median of the rounds' ratios; $text)" \
      "<= $cpu_target x at once" "$(round_median "$name" server server_cpu_percent)" \
      "$(round_median "$name" relay server_cpu_percent)" "${ratio:--}" \
      "$(yesno "$missing == 0 && ${ratio:-99} <= $cpu_target")"
    difference=$(round_difference "$name" latency_p99_ms)
    row "100 players x $rate/s, sent on the beat: p99 relay latency ms (relay column: --send-interval=0, side by side; ratio column: the median of the rounds' differences, ms; medians $(round_median "$name" server latency_median_ms) / $(round_median "$name" relay latency_median_ms))" \
      "<= at once + 17" "$(round_median "$name" server latency_p99_ms)" "$(round_median "$name" relay latency_p99_ms)" \
      "${difference:--}" "$(yesno "$missing == 0 && ${difference:-99} <= 17")"
  done
}

# One step of a search: K instances (server or relay, with the given beat)
# pinned to the core, each with 100 players at the rate. Sets STEP_OK (1 when
# no relay was lost, every load tool had figures and every instance's p99
# kept the target), STEP_P99 (the worst), STEP_LOST, STEP_CPU (the core's
# busy share, the instances' CPU together) and STEP_MISSING.
density_step() {
  local kind=$1 interval=$2 rate=$3 k=$4 i port
  local step=$WORK/density/$kind-$interval-$rate-$k
  local pids=() ports=() tools=()
  declare -A taken=()
  mkdir -p "$step"
  for i in $(seq 1 "$k"); do
    port=$(free_port)
    while [ -n "${taken[$port]:-}" ]; do port=$(free_port); done
    taken[$port]=1
    if [ "$kind" = server ]; then
      prepare "$step/$i" "$port" 40
      (cd "$step/$i" && exec taskset -c "$DENSITY_CORE" "$SERVER" --send-interval="$interval" </dev/null \
        >server.out 2>&1) &
    else
      taskset -c "$DENSITY_CORE" "$RELAY" "$port" "$interval" >/dev/null 2>&1 &
    fi
    pids+=("$!")
    PIDS+=("$!")
    ports+=("$port")
  done
  for port in "${ports[@]}"; do wait_for_port "$port" || true; done
  local others
  others=$(density_other_cores)
  for i in $(seq 0 $((k - 1))); do
    taskset -c "$others" "$BOTS" --relay-only --port="${ports[$i]}" --server-pid="${pids[$i]}" --players=100 \
      --rate="$rate" --seconds="$DENSITY_SECONDS" --machine --quiet >"$step/bots-$i" 2>/dev/null &
    tools+=("$!")
  done
  for i in "${tools[@]}"; do wait "$i" || true; done
  for i in "${pids[@]}"; do kill "$i" 2>/dev/null || true; done
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  read -r STEP_LOST STEP_P99 STEP_CPU STEP_MISSING < <(
    for i in $(seq 0 $((k - 1))); do
      f=$step/bots-$i
      echo "$(value "$f" relays_expected) $(value "$f" relays_received) $(value "$f" latency_p99_ms) $(value "$f" server_cpu_percent)"
    done | awk '{ if (NF < 4) { missing++; next } lost += $1 - $2; if ($3 > worst) worst = $3; cpu += $4 }
                END { printf "%d %.3f %.1f %d\n", lost, worst, cpu, missing }')
  STEP_OK=0
  if [ "$STEP_MISSING" = 0 ] && [ "$STEP_LOST" = 0 ] && holds "$STEP_P99 <= $DENSITY_P99_MS"; then STEP_OK=1; fi
  echo "  $kind, beat $interval ms, $rate/s, $k on core $DENSITY_CORE: lost $STEP_LOST, worst p99 $STEP_P99 ms, core $STEP_CPU% busy, $STEP_MISSING without figures: $([ "$STEP_OK" = 1 ] && echo met || echo missed)" >&2
}

# The largest K that meets the targets, in SEARCH_K; what the step at it and
# the first one beyond it measured, in SEARCH_AT and SEARCH_BEYOND.
density_search() {
  local kind=$1 interval=$2 rate=$3 lo=0 hi=0 k=1
  SEARCH_AT="nothing met"
  SEARCH_BEYOND="$DENSITY_MAX, the most tried, met"
  while [ "$hi" = 0 ]; do
    density_step "$kind" "$interval" "$rate" "$k"
    if [ "$STEP_OK" = 1 ]; then
      lo=$k
      SEARCH_AT="worst p99 $STEP_P99 ms, core ${STEP_CPU}% busy"
      [ "$k" -ge "$DENSITY_MAX" ] && break
      k=$((k * 2 > DENSITY_MAX ? DENSITY_MAX : k * 2))
    else
      hi=$k
      SEARCH_BEYOND="missed at $k: lost $STEP_LOST, worst p99 $STEP_P99 ms"
    fi
  done
  while [ "$hi" -gt 0 ] && [ $((hi - lo)) -gt 1 ]; do
    k=$(((lo + hi) / 2))
    density_step "$kind" "$interval" "$rate" "$k"
    if [ "$STEP_OK" = 1 ]; then
      lo=$k
      SEARCH_AT="worst p99 $STEP_P99 ms, core ${STEP_CPU}% busy"
    else
      hi=$k
      SEARCH_BEYOND="missed at $k: lost $STEP_LOST, worst p99 $STEP_P99 ms"
    fi
  done
  SEARCH_K=$lo
}

# Starts the emptied server's measure: 8 players join and play 2 s, then
# leave; the main thread's voluntary context switches (one a wait) are read
# then and once the window has passed, by a pause in the background.
density_start_wakeups() {
  local port dir=$WORK/density/emptied
  port=$(free_port)
  prepare "$dir" "$port" 40
  start_server "$dir" "$port"
  WAKE_PID=$STARTED_PID
  bots --port="$port" --players=8 --rate=5 --seconds=2 --machine --quiet >"$dir/bots" || true
  sleep 1  # their connections' ends seen
  switches() { awk '/^voluntary_ctxt_switches:/ { print $2 }' "/proc/$1/task/$1/status"; }
  switches "$WAKE_PID" >"$dir/before"
  (
    sleep "$DENSITY_WAKE_SECONDS"
    switches "$WAKE_PID" >"$dir/after"
  ) &
  WAKE_READER=$!
  PIDS+=("$WAKE_READER")
}

density_wakeup_row() {
  local dir=$WORK/density/emptied rate
  wait "$WAKE_READER" 2>/dev/null || true
  stop "$WAKE_PID"
  rate=$(calc "($(cat "$dir/after" 2>/dev/null || echo 999999) - $(cat "$dir/before")) / $DENSITY_WAKE_SECONDS")
  row "one server after its 8 players left (their UDP peers still known): wake-ups a second of its main thread over the next $DENSITY_WAKE_SECONDS s (voluntary context switches; players' relays lost $(lost_relays_of "$dir/bots"))" \
    "<= 1" "$rate" "-" "-" "$(yesno "$rate <= 1")"
}
lost_relays_of() { echo $(($(value "$1" relays_expected) - $(value "$1" relays_received))); }

density_rows() {
  mkdir -p "$WORK/density"
  density_start_wakeups
  density_pair_rows
  local rate interval kind target
  declare -A found=()
  for interval in 16 0; do
    for rate in 5 20; do
      for kind in server relay; do
        density_search "$kind" "$interval" "$rate"
        found[$kind-$interval-$rate]=$SEARCH_K
        found[$kind-$interval-$rate-text]="at $SEARCH_K: $SEARCH_AT; $SEARCH_BEYOND"
      done
      local s=${found[server-$interval-$rate]} r=${found[relay-$interval-$rate]}
      if [ "$interval" = 16 ]; then
        target=$([ "$rate" = 5 ] && echo 20 || echo 15)
        row "servers of 100 players x $rate/s one core carries, --send-interval=16 (measured: the most pinned to core $DENSITY_CORE, their load on the others, with no relay lost and every p99 <= $DENSITY_P99_MS ms, $DENSITY_SECONDS s; server ${found[server-$interval-$rate-text]}; relay ${found[relay-$interval-$rate-text]})" \
          ">= $target" "$s" "$r" "$(calc "$s / ($r + 0.000001)")" "$(yesno "$s >= $target")"
      else
        row "servers of 100 players x $rate/s one core carries, --send-interval=0, each message at once (measured as above; server ${found[server-$interval-$rate-text]}; relay ${found[relay-$interval-$rate-text]})" \
          "-" "$s" "$r" "$(calc "$s / ($r + 0.000001)")" "-"
      fi
    done
  done
  density_wakeup_row
  local most=""
  [ "${found[server-16-5]}" -ge "$DENSITY_MAX" ] && most="at least "
  DENSITY_LINE="One core carries ${most}${found[server-16-5]} servers of 100 players at 5 messages a second and ${found[server-16-20]} at 20, measured (the bare relay on the same beat: ${found[relay-16-5]} and ${found[relay-16-20]}); sending each message at once, ${found[server-0-5]} and ${found[server-0-20]}."
}
