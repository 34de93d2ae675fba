#!/usr/bin/env bash
# Capacity table: builds the server, zindle-bots, the bare relay and the hot
# path benchmarks, runs each scenario against the relay and the server side by
# side (two load tools at once, on equal load, in rounds), and prints one
# table. Targets are ratios to the relay measured at the same moment, because
# the machine may be shared.
#
#   bench/run.sh                 every scenario, 4 s a round (about 40 minutes)
#   bench/run.sh capacity        only the capacity rows (about eight minutes)
#   bench/run.sh density         only the beat's rows: against the per-message server, the servers one
#                                core carries, an emptied server's wake-ups (about twelve minutes)
#   bench/run.sh status          only the status rows (about three minutes)
#   bench/run.sh attacks-net     only the network attack rows (about a minute)
#   bench/run.sh attacks-players only the row of one joined player's "*U*" flood (about two minutes)
#   bench/run.sh attacks-status  only the status server under attack (half a minute)
#   bench/run.sh attacks-floods  only one joined player's game floods, six of a minute (about ten minutes)
#   bench/run.sh empty           only 100 empty servers and two other games' (about a minute)
#   bench/run.sh history         only the match history's rows (about four minutes)
#   bench/run.sh replays         only the replay recorder's rows (about three minutes)
#   bench/run.sh fairplay        only the referee's rows: the example's checks against none (about five minutes)
#   ZINDLE_BENCH_SECONDS=8 ZINDLE_BENCH_ROUNDS=12 ZINDLE_BENCH_STATUS_ROUNDS=12 bench/run.sh
#
# All traffic goes to 127.0.0.1, bounded in time, and stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
zindle_install_packages

SECONDS_EACH=${ZINDLE_BENCH_SECONDS:-4}
BUILD=${ZINDLE_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target zindle-server zindle-bots zindle-bare-relay hot_paths_bench relay_bench >/dev/null
SERVER=$PWD/$BUILD/zindle-server
BOTS=$PWD/$BUILD/tools/bots/zindle-bots
# The measured load alone, without the game the players play beside it: the
# traffic the bare relay is built for, the same against relay and server.
bots() { "$BOTS" --relay-only "$@"; }
RELAY=$PWD/$BUILD/bench/zindle-bare-relay
HOT=$PWD/$BUILD/bench/hot_paths_bench
RELAY_BENCH=$PWD/$BUILD/bench/relay_bench

WORK=$(mktemp -d)
PIDS=()
NETNS=()
cleanup() {
  local pid alive
  for pid in "${PIDS[@]}"; do kill -- "$pid" 2>/dev/null || true; done
  # Up to 5 s for them to end, so that no server still writes in the folder
  # removed below or still runs in a namespace deleted below.
  for _ in $(seq 1 50); do
    alive=0
    for pid in "${PIDS[@]}"; do kill -0 -- "$pid" 2>/dev/null && alive=1 && break; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for ns in "${NETNS[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# A signal ends the script through the exit trap, so that Ctrl-C cleans up too.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A port nobody listens on, TCP and UDP: a free TCP port may have its UDP
# half taken by another program on the machine, and the server would end at
# start-up (ss, where there is one, sees both halves).
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 30000))
    if command -v ss >/dev/null && [ -n "$(ss -Htuan "sport = :$port" 2>/dev/null)" ]; then continue; fi
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# A server directory: configuration (100 players, console quiet, log file on;
# game mode given or Death match), map list and one map (side given: 40 or
# 4095).
prepare() {
  local dir=$1 port=$2 side=$3 mode=${4:-1}
  mkdir -p "$dir"
  printf '%s\r\n' "Bench" "Capacity bench" "$mode" 0 "$port" 100 1000 600 0 0 1 1 secret 0 20 5 0 >"$dir/config.dat"
  printf 'arena\r\n' >"$dir/maps.list"
  {
    printf 'Arena\r\n%s\r\n%s\r\n0\r\n' "$side" "$side"
    head -n $(((side + 1) * (side + 1))) < <(yes $'1\r')
  } >"$dir/arena.dat"
}

wait_for_port() {
  local port=$1
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $port" >&2
  return 1
}

STARTED_PID=
start_server() {  # dir port [options of the server]
  local dir=$1 port=$2
  shift 2
  (cd "$dir" && exec "$SERVER" "$@" </dev/null >server.out 2>&1) &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  wait_for_port "$port"
}

start_relay() {  # port [send interval ms, 16 by default as the server's]
  local port=$1
  "$RELAY" "$port" "${2:-16}" >/dev/null 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  wait_for_port "$port"
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Runs zindle-bots against a fresh server; the summary goes to the file named
# by the second argument.
measure() {
  local out=$1
  shift
  local port
  port=$(free_port)
  prepare "$WORK/server-$port" "$port" 40
  start_server "$WORK/server-$port" "$port"
  local pid=$STARTED_PID
  bots --port="$port" --server-pid="$pid" --seconds="$SECONDS_EACH" --machine --quiet "$@" >"$out" || true
  stop "$pid"
}

# The relay and a server side by side: both start, then in each round two
# zindle-bots with the same options play on them at the same moment, so that
# whatever else the machine does weighs on both alike. Round R's summaries go
# to $WORK/NAME-relay-R and $WORK/NAME-server-R.
ROUNDS=${ZINDLE_BENCH_ROUNDS:-12}
side_by_side() {
  local name=$1
  shift
  local relay_port server_port relay_pid server_pid round relay_bots
  relay_port=$(free_port)
  start_relay "$relay_port"
  relay_pid=$STARTED_PID
  server_port=$(free_port)
  while [ "$server_port" = "$relay_port" ]; do server_port=$(free_port); done
  prepare "$WORK/$name-server" "$server_port" 40
  start_server "$WORK/$name-server" "$server_port"
  server_pid=$STARTED_PID
  for round in $(seq 1 "$ROUNDS"); do
    bots --port="$relay_port" --server-pid="$relay_pid" --seconds="$SECONDS_EACH" --machine --quiet "$@" \
      >"$WORK/$name-relay-$round" &
    relay_bots=$!
    bots --port="$server_port" --server-pid="$server_pid" --seconds="$SECONDS_EACH" --machine --quiet "$@" \
      >"$WORK/$name-server-$round" || true
    wait "$relay_bots" || true
  done
  stop "$relay_pid"
  stop "$server_pid"
}

value() { awk -F= -v key="$2" '$1 == key { print $2 }' "$1"; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
holds() { awk "BEGIN { exit !($1) }"; }

# Figures of the rounds of a side-by-side scenario (name, relay|server, key).
# A round without the figure (a load tool that failed) is left out, and
# counted by missing_rounds.
each_round() {
  local round v
  for round in $(seq 1 "$ROUNDS"); do
    v=$(value "$WORK/$1-$2-$round" "$3")
    if [ -n "$v" ]; then echo "$v"; fi
  done
}
round_median() { each_round "$@" | median; }
round_max() { each_round "$@" | sort -g | awk '{ last = $1 } END { print (NR ? last : 0) }'; }
round_sum() { each_round "$@" | awk '{ s += $1 } END { printf "%d\n", s }'; }
missing_rounds() {
  local round missing=0
  for round in $(seq 1 "$ROUNDS"); do
    if [ -z "$(value "$WORK/$1-relay-$round" "$2")" ] || [ -z "$(value "$WORK/$1-server-$round" "$2")" ]; then
      missing=$((missing + 1))
    fi
  done
  echo "$missing"
}
# The median over the rounds of server / relay, or of server - relay.
round_ratio() {
  local round r s
  for round in $(seq 1 "$ROUNDS"); do
    r=$(value "$WORK/$1-relay-$round" "$2")
    s=$(value "$WORK/$1-server-$round" "$2")
    if [ -n "$r" ] && [ -n "$s" ]; then calc "$s / ($r + 0.001)" && echo; fi
  done | median
}
round_difference() {
  local round r s
  for round in $(seq 1 "$ROUNDS"); do
    r=$(value "$WORK/$1-relay-$round" "$2")
    s=$(value "$WORK/$1-server-$round" "$2")
    if [ -n "$r" ] && [ -n "$s" ]; then awk "BEGIN { printf \"%.3f\\n\", $s - $r }"; fi
  done | median
}
# Relays lost over all rounds, and as a percentage of those expected.
lost_relays() { echo $(($(round_sum "$1" "$2" relays_expected) - $(round_sum "$1" "$2" relays_received))); }
lost_percent() { calc "100 * $(lost_relays "$1" "$2") / ($(round_sum "$1" "$2" relays_expected) + 0.000001)"; }
# Player messages lost over all rounds: relays and TCP messages.
lost_messages() {
  echo $(($(lost_relays "$1" "$2") + $(round_sum "$1" "$2" tcp_expected) - $(round_sum "$1" "$2" tcp_received)))
}

ROWS=()
row() {  # scenario, target, server, relay, ratio, met
  ROWS+=("$(printf '| %s | %s | %s | %s | %s | %s |' "$@")")
}
yesno() { if holds "$1"; then echo yes; else echo NO; fi; }

echo "Measuring, ${SECONDS_EACH} s a run ..." >&2

capacity_rows() {
  local name rate r s rounds_text missing
  # 1 and 2: 100 players moving, 5 and 20 messages a second each, against
  # the relay that sends on the same beat. Loss is counted over all rounds;
  # p99 is judged by the median of the rounds' differences, CPU by the
  # median of the rounds' ratios.
  for rate in 5 20; do
    name=move-$rate
    side_by_side "$name" --players=100 --rate="$rate"
    missing=$(missing_rounds "$name" server_cpu_percent)
    rounds_text="$ROUNDS rounds side by side"
    [ "$missing" = 0 ] || rounds_text="$rounds_text, $missing without figures"
    local server_lost relay_lost
    server_lost=$(lost_relays "$name" server)
    relay_lost=$(lost_relays "$name" relay)
    row "100 players x $rate/s: loss % ($rounds_text; relays lost $server_lost / $relay_lost)" "0" \
      "$(lost_percent "$name" server)" "$(lost_percent "$name" relay)" "-" \
      "$(yesno "$missing == 0 && $server_lost == 0")"
    local difference
    difference=$(round_difference "$name" latency_p99_ms)
    row "100 players x $rate/s: p99 relay latency ms, median of the rounds (ratio column: the median of the rounds' differences, ms)" \
      "<= relay + 1" "$(round_median "$name" server latency_p99_ms)" "$(round_median "$name" relay latency_p99_ms)" \
      "${difference:--}" "$(yesno "$missing == 0 && ${difference:-99} <= 1")"
    local ratio
    ratio=$(round_ratio "$name" server_cpu_percent)
    row "100 players x $rate/s: CPU % of a core, median of the rounds (ratio: median of the rounds' ratios; bots: $(round_median "$name" server bots_cpu_percent) / $(round_median "$name" relay bots_cpu_percent))" \
      "<= 1.1 x relay" "$(round_median "$name" server server_cpu_percent)" \
      "$(round_median "$name" relay server_cpu_percent)" "${ratio:--}" "$(yesno "$missing == 0 && ${ratio:-99} <= 1.1")"
    if [ "$rate" = 5 ]; then
      # 100 / CPU % of this row: what a core would carry if nothing but CPU
      # counted, an upper bound. bench/run.sh density measures it.
      local server_cpu relay_cpu
      server_cpu=$(round_median "$name" server server_cpu_percent)
      relay_cpu=$(round_median "$name" relay server_cpu_percent)
      CORE_SERVERS=$(calc "100 / (${server_cpu:-0} + 0.000001)")
      CORE_RELAYS=$(calc "100 / (${relay_cpu:-0} + 0.000001)")
      row "100 players x 5/s: servers of 100 players one core carries, an upper bound: 100 / the CPU % above (measured: bench/run.sh density)" "-" \
        "$CORE_SERVERS" "$CORE_RELAYS" "$(calc "$CORE_SERVERS / ($CORE_RELAYS + 0.000001)")" "-"
    fi
  done

  # 3: 8 players playing while strangers send 20,000 junk datagrams a second,
  # to each of the two. Absolute targets are judged on all rounds together
  # or the worst round.
  name=junk
  side_by_side "$name" --players=8 --rate=5 --aim --shoot --chat --junk-rate=20000
  missing=$(missing_rounds "$name" relays_expected)
  row "8 players + 20,000 junk datagrams/s: player messages lost ($ROUNDS rounds side by side, all together)" "0" \
    "$(lost_messages "$name" server)" "$(lost_messages "$name" relay)" "-" \
    "$(yesno "$missing == 0 && $(lost_messages "$name" server) == 0")"
  row "8 players + junk: UPTIME round trip p99 ms, the worst round" "< 50" "$(round_max "$name" server uptime_rtt_p99_ms)" \
    "$(round_max "$name" relay uptime_rtt_p99_ms)" "$(round_ratio "$name" uptime_rtt_p99_ms)" \
    "$(yesno "$missing == 0 && $(round_max "$name" server uptime_rtt_p99_ms) < 50")"
  row "8 players + junk: connections lost (time-outs), all rounds" "0" "$(round_sum "$name" server tcp_connections_lost)" \
    "$(round_sum "$name" relay tcp_connections_lost)" "-" \
    "$(yesno "$missing == 0 && $(round_sum "$name" server tcp_connections_lost) == 0")"

  # 4: 100 players connected and idle (ten "*UPTIME*" a second in all).
  name=idle
  side_by_side "$name" --players=100 --rate=0
  missing=$(missing_rounds "$name" server_cpu_percent)
  r=$(round_median "$name" relay server_cpu_percent)
  s=$(round_median "$name" server server_cpu_percent)
  row "100 players idle: CPU % of a core, median of the rounds" "< 0.5" "$s" "$r" \
    "$(round_ratio "$name" server_cpu_percent)" "$(yesno "$missing == 0 && $s < 0.5")"
  rss=$(calc "$(round_max "$name" server server_rss_kib) / 1024")
  anon=$(calc "$(round_max "$name" server server_anon_rss_kib) / 1024")
  row "100 players idle: resident memory MiB, the largest of the rounds (not shared with other processes: $anon)" \
    "<= 8" "$rss" "$(calc "$(round_max "$name" relay server_rss_kib) / 1024")" "-" "$(yesno "$missing == 0 && $rss <= 8")"

  # The relay path's allocations, counted by relay_bench on loopback sockets.
  local allocations
  allocations=$("$RELAY_BENCH" --benchmark_filter=RelayAllocations --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"allocations_per_message\"") column = i; next }
             column && $column != "" { if ($column > most) most = $column; seen = 1 }
             END { if (seen) printf "%g\n", most + 0 }')
  row "relay path (\"*m*\", \"*A*\", \"*s*\", \"*UL*\" to 99 peers, each at once and on the beat): allocations per relayed message, the most of the eight (relay_bench)" \
    "0" "${allocations:--}" "-" "-" "$(yesno "${allocations:-1} == 0")"

  # 5: a 4095 x 4095 map.
  port=$(free_port)
  prepare "$WORK/big" "$port" 4095
  # A fingerprint's stamp counts once the file had been left alone for a few
  # seconds, as a map on a running server has been.
  sleep 4
  started=$(date +%s%N)
  start_server "$WORK/big" "$port"
  ready_ms=$(calc "($(date +%s%N) - $started) / 1000000")
  pid=$STARTED_PID
  big_rss=$(calc "$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status") / 1024")
  # 819 requests fill one 4096-byte read.
  bots --port="$port" --players=1 --seconds=0.1 --rate=0 --map-requests=819 --machine --quiet >"$WORK/big-cp" || true
  stop "$pid"
  load_ms=$(ZINDLE_BENCH_MAP="$WORK/big/arena.dat" "$HOT" --benchmark_filter=MapLoad4095 --benchmark_format=csv 2>/dev/null |
    awk -F, '/MapLoad4095/ { print $3 }')
  row "4095 x 4095 map: load ms (hot path; start-up until listening: $ready_ms ms)" "< 1000" "$(calc "$load_ms")" "-" "-" \
    "$(yesno "$load_ms < 1000")"
  row "4095 x 4095 map: resident memory after loading MiB" "<= 48" "$big_rss" "-" "-" "$(yesno "$big_rss <= 48")"
  cp_ms=$(value "$WORK/big-cp" map_requests_ms)
  row "4095 x 4095 map: 819 \"*CP*\" in one read, answered once (the rest of the pass's copies dropped) ms ($(value "$WORK/big-cp" map_answers) answers)" "< 16" \
    "$cp_ms" "-" "-" "$(yesno "$cp_ms < 16 && $(value "$WORK/big-cp" map_answers) == 1")"
}

# ---- Status server -------------------------------------------------------
# 6: what being watched costs the server. Two servers side by side, each
# with 100 players at 5 messages a second (a rate the relay keeps up with):
# one without --status, the other with it, while a headless Chromium shows
# the live page and a Prometheus scrapes /metrics every second. Both play at
# the same moment on the same machine, so the browser's and Prometheus's own
# CPU (on an operator's setup they run elsewhere) and whatever else the
# machine does weigh on both alike. First the browser and Prometheus watch a
# third, idle server: what --status costs when nobody looks, and how far two
# servers doing the same drift apart. Then they watch the second server.
# Figures are medians over the rounds; the ratio is the median of each
# round's ratio.
status_phase() {  # label, watched (0: a third server, 1: the second server)
  local label=$1 watch=$2 rounds=${ZINDLE_BENCH_STATUS_ROUNDS:-12}
  local plain_port watched_port status_port plain_pid watched_pid dir=$WORK/status-$2 servers=()
  plain_port=$(free_port)
  prepare "$dir/plain" "$plain_port" 40
  start_server "$dir/plain" "$plain_port"
  plain_pid=$STARTED_PID
  watched_port=$(free_port)
  status_port=$(free_port)
  prepare "$dir/watched" "$watched_port" 40
  (cd "$dir/watched" && exec "$SERVER" --status="127.0.0.1:$status_port" </dev/null >server.out 2>&1) &
  watched_pid=$!
  PIDS+=("$watched_pid")
  wait_for_port "$watched_port"
  servers=("$plain_pid" "$watched_pid")
  if [ "$watch" = 0 ]; then
    local third_port
    third_port=$(free_port)
    status_port=$(free_port)
    prepare "$dir/third" "$third_port" 40
    (cd "$dir/third" && exec "$SERVER" --status="127.0.0.1:$status_port" </dev/null >server.out 2>&1) &
    servers+=("$!")
    PIDS+=("$!")
    wait_for_port "$third_port"
  fi
  printf 'global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: zindle\n    static_configs:\n      - targets: ["127.0.0.1:%s"]\n' \
    "$status_port" >"$dir/prometheus.yml"
  prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/tsdb" \
    --web.listen-address="127.0.0.1:$(free_port)" --log.level=error >/dev/null 2>&1 &
  local prometheus_pid=$!
  PIDS+=("$prometheus_pid")
  # In a process group of its own, so that the browser's helpers end with it.
  setsid chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$dir/browser" \
    --remote-debugging-port=0 "http://127.0.0.1:$status_port/" >/dev/null 2>&1 &
  local browser=$!
  PIDS+=("-$browser")
  sleep 3
  local round plain_bots
  for round in $(seq 1 "$rounds"); do
    bots --port="$plain_port" --server-pid="$plain_pid" --seconds="$SECONDS_EACH" --machine --quiet --players=100 \
      --rate=5 >"$dir/plain-$round" &
    plain_bots=$!
    bots --port="$watched_port" --server-pid="$watched_pid" --seconds="$SECONDS_EACH" --machine --quiet \
      --players=100 --rate=5 >"$dir/watched-$round" || true
    wait "$plain_bots" || true
  done
  kill -- "-$browser" 2>/dev/null || true
  # The browser's profile goes with the work folder once it has let go of it.
  for _ in $(seq 1 50); do kill -0 -- "-$browser" 2>/dev/null || break; sleep 0.1; done
  stop "$prometheus_pid"
  local server
  for server in "${servers[@]}"; do stop "$server"; done

  local key what watched plain ratio missing rounds_text
  for key in latency_median_ms latency_p99_ms server_cpu_percent; do
    case $key in
      latency_median_ms) what="median relay latency ms" ;;
      latency_p99_ms) what="p99 relay latency ms" ;;
      server_cpu_percent) what="server CPU % of a core" ;;
    esac
    # A round whose figures are missing (a load tool that failed) fails the row.
    missing=0
    for round in $(seq 1 "$rounds"); do
      if [ -z "$(value "$dir/watched-$round" "$key")" ] || [ -z "$(value "$dir/plain-$round" "$key")" ]; then
        missing=$((missing + 1))
      fi
    done
    watched=$(for round in $(seq 1 "$rounds"); do value "$dir/watched-$round" "$key"; done | median)
    plain=$(for round in $(seq 1 "$rounds"); do value "$dir/plain-$round" "$key"; done | median)
    ratio=$(for round in $(seq 1 "$rounds"); do
      [ -n "$(value "$dir/watched-$round" "$key")" ] && [ -n "$(value "$dir/plain-$round" "$key")" ] || continue
      calc "$(value "$dir/watched-$round" "$key") / ($(value "$dir/plain-$round" "$key") + 0.001)"
      echo
    done | median)
    rounds_text="$rounds rounds"
    [ "$missing" = 0 ] || rounds_text="$rounds rounds, $missing without figures"
    if [ "$key" = latency_p99_ms ]; then
      # Between two servers doing the same, this ratio moves by up to a fifth
      # from one run to the next on a shared two-core machine: reported, and
      # judged by the median latency and the CPU rows.
      row "100 players x 5/s, $label: $what (relay column: the same server without --status, side by side; $rounds_text; not judged: moves by up to 20% between runs here)" \
        "-" "$watched" "$plain" "${ratio:--}" "-"
    else
      row "100 players x 5/s, $label: $what (relay column: the same server without --status, side by side; $rounds_text)" \
        "<= 1.05 x without" "$watched" "$plain" "${ratio:--}" "$(yesno "$missing == 0 && ${ratio:-99} <= 1.05")"
    fi
  done
}

status_rows() {
  status_phase "--status on, page and scrape on another server" 0
  status_phase "page open + scrape every 1 s" 1
}

# ---- Network attacks -----------------------------------------------------
# 7: 8 players while strangers send 100,000 junk datagrams a second, from
# 5,000 forged loopback sources and then from 4, one right after the other.
# A source that no slot uses leaves nothing behind, so the number of sources
# must not matter: the "relay" column holds the 4-source run.
# 8: what a megabyte of input costs the server when it is only terminators
# ("$", each an empty message) and when it is ordinary chat, over TCP and
# over a bound UDP peer, each from one more joined player at 1 MB/s beside
# one player. Server CPU seconds per megabyte sent.
attacks_net_rows() {
  local sources
  for sources in 5000 4; do
    measure "$WORK/forged-$sources" --players=8 --rate=5 --aim --shoot --junk-rate=100000 \
      --junk-sources="$sources"
  done
  local f=$WORK/forged-5000 g=$WORK/forged-4
  lost() { echo $(($(value "$1" relays_expected) - $(value "$1" relays_received) + $(value "$1" tcp_expected) - $(value "$1" tcp_received))); }
  row "8 players + 100,000 junk datagrams/s from 5,000 forged sources: player messages lost (relay column: 4 sources; junk sent $(value "$f" junk_sent) / $(value "$g" junk_sent))" \
    "0" "$(lost "$f")" "$(lost "$g")" "-" "$(yesno "$(lost "$f") == 0")"
  row "8 players + 100,000 junk datagrams/s from 5,000 forged sources: p99 relay latency ms (relay column: 4 sources)" \
    "<= 2 x 4 sources" "$(value "$f" latency_p99_ms)" "$(value "$g" latency_p99_ms)" \
    "$(calc "$(value "$f" latency_p99_ms) / ($(value "$g" latency_p99_ms) + 0.001)")" \
    "$(yesno "$(value "$f" latency_p99_ms) <= 2 * $(value "$g" latency_p99_ms)")"
  row "8 players + 100,000 junk datagrams/s from 5,000 forged sources: CPU % of a core (relay column: 4 sources)" \
    "-" "$(value "$f" server_cpu_percent)" "$(value "$g" server_cpu_percent)" \
    "$(calc "$(value "$f" server_cpu_percent) / ($(value "$g" server_cpu_percent) + 0.001)")" "-"

  local channel kind udp
  for channel in tcp udp; do
    udp=
    [ "$channel" = udp ] && udp=--flood-udp
    for kind in dollars chat; do
      measure "$WORK/flood-$kind-$channel" --players=1 --rate=0 --flood="$kind" --flood-rate=1000000 $udp
    done
  done
  per_mb() {  # server CPU seconds per megabyte of flood
    calc "$(value "$1" server_cpu_percent) / 100 * $(value "$1" seconds) / ($(value "$1" flood_bytes_sent) / 1000000 + 0.000001) * 1000"
  }
  for channel in tcp udp; do
    local d=$WORK/flood-dollars-$channel c=$WORK/flood-chat-$channel
    local dm cm
    dm=$(per_mb "$d")
    cm=$(per_mb "$c")
    row "\"\$\"-only input over ${channel^^}, 1 MB/s: server CPU ms per MB (relay column: ordinary chat; MB sent $(calc "$(value "$d" flood_bytes_sent) / 1000000") / $(calc "$(value "$c" flood_bytes_sent) / 1000000"))" \
      "<= 2 x chat" "$dm" "$cm" "$(calc "$dm / ($cm + 0.001)")" "$(yesno "$dm <= 2 * $cm")"
  done
}

# ---- One joined player against everyone ---------------------------------
# 7: a joined player asks for every player's state ("*U*") 2,000 times a
# second, which the server answers at most once a pass. Two servers side by
# side, each with 40 players at 5 moves a second and one more player (the
# flooder, not measured): on one it floods, on the other it only joins.
# Judged: the others' p99 relay latency on the flooded server against the
# other's, the median of the rounds' ratios.
attack_players_rows() {
  local rounds=${ZINDLE_BENCH_ATTACK_ROUNDS:-12} dir=$WORK/attacks-players
  local plain_port attacked_port plain_pid attacked_pid round plain_bots
  plain_port=$(free_port)
  prepare "$dir/plain" "$plain_port" 40
  start_server "$dir/plain" "$plain_port"
  plain_pid=$STARTED_PID
  attacked_port=$(free_port)
  prepare "$dir/attacked" "$attacked_port" 40
  start_server "$dir/attacked" "$attacked_port"
  attacked_pid=$STARTED_PID
  for round in $(seq 1 "$rounds"); do
    bots --port="$plain_port" --server-pid="$plain_pid" --seconds="$SECONDS_EACH" --machine --quiet --players=40 \
      --rate=5 --flood-states=0 >"$dir/plain-$round" &
    plain_bots=$!
    bots --port="$attacked_port" --server-pid="$attacked_pid" --seconds="$SECONDS_EACH" --machine --quiet \
      --players=40 --rate=5 --flood-states=2000 >"$dir/attacked-$round" || true
    wait "$plain_bots" || true
  done
  stop "$plain_pid"
  stop "$attacked_pid"

  local key what attacked plain ratio missing label="40 players x 5/s + one sending 2,000 \"*U*\"/s"
  for key in latency_p99_ms latency_median_ms server_cpu_percent; do
    case $key in
      latency_p99_ms) what="the others' p99 relay latency ms" ;;
      latency_median_ms) what="the others' median relay latency ms" ;;
      server_cpu_percent) what="server CPU % of a core" ;;
    esac
    missing=0
    for round in $(seq 1 "$rounds"); do
      if [ -z "$(value "$dir/attacked-$round" "$key")" ] || [ -z "$(value "$dir/plain-$round" "$key")" ]; then
        missing=$((missing + 1))
      fi
    done
    attacked=$(for round in $(seq 1 "$rounds"); do value "$dir/attacked-$round" "$key"; done | median)
    plain=$(for round in $(seq 1 "$rounds"); do value "$dir/plain-$round" "$key"; done | median)
    ratio=$(for round in $(seq 1 "$rounds"); do
      [ -n "$(value "$dir/attacked-$round" "$key")" ] && [ -n "$(value "$dir/plain-$round" "$key")" ] || continue
      calc "$(value "$dir/attacked-$round" "$key") / ($(value "$dir/plain-$round" "$key") + 0.001)"
      echo
    done | median)
    local rounds_text="$rounds rounds"
    [ "$missing" = 0 ] || rounds_text="$rounds rounds, $missing without figures"
    if [ "$key" = latency_p99_ms ]; then
      row "$label: $what (relay column: the same server unattacked, side by side; $rounds_text)" \
        "<= 1.2 x unattacked" "$attacked" "$plain" "${ratio:--}" "$(yesno "$missing == 0 && ${ratio:-99} <= 1.2")"
    else
      row "$label: $what (relay column: the same server unattacked, side by side; $rounds_text; reported)" \
        "-" "$attacked" "$plain" "${ratio:--}" "-"
    fi
  done
  # What the flooder got: at most one answer a 16 ms pass, 62.5 a second.
  local answered
  answered=$(for round in $(seq 1 "$rounds"); do
    [ -n "$(value "$dir/attacked-$round" state_flood_answers)" ] || continue
    calc "$(value "$dir/attacked-$round" state_flood_answers) / $SECONDS_EACH"
    echo
  done | median)
  # Counted over the load and the answers still in flight after it: one pass
  # more than the load's seconds hold.
  row "$label: \"*U*\" answered a second, median of the rounds (of $(awk "BEGIN { printf \"%.0f\", $(value "$dir/attacked-1" state_flood_requests) / $SECONDS_EACH }") sent)" \
    "one a pass (62.5)" "${answered:--}" "-" "-" "$(yesno "${answered:-99} <= 62.5 + 2 / $SECONDS_EACH")"
}

. bench/attacks_floods.sh
. bench/attacks_status.sh
. bench/empty_servers.sh
. bench/history_servers.sh
. bench/replay_servers.sh
. bench/fairplay_servers.sh
. bench/density_servers.sh

case "${1:-all}" in
  all)
    capacity_rows
    status_rows
    attacks_net_rows
    attack_players_rows
    attacks_floods_rows
    attacks_status_rows
    empty_rows
    history_rows
    replay_rows
    fairplay_rows
    density_rows
    ;;
  capacity) capacity_rows ;;
  density) density_rows ;;
  status) status_rows ;;
  attacks-net) attacks_net_rows ;;
  attacks-players) attack_players_rows ;;
  attacks-floods) attacks_floods_rows ;;
  attacks-status) attacks_status_rows ;;
  empty) empty_rows ;;
  history) history_rows ;;
  replays) replay_rows ;;
  fairplay) fairplay_rows ;;
  *)
    scenarios="all|capacity|density|status|attacks-net|attacks-players|attacks-floods|attacks-status|empty|history|replays|fairplay"
    echo "usage: bench/run.sh [$scenarios]" >&2
    exit 2
    ;;
esac

echo
echo "| scenario | target | server | relay | ratio | met |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
echo
if [ -n "${DENSITY_LINE:-}" ]; then
  echo "$DENSITY_LINE"
elif [ -n "${CORE_SERVERS:-}" ]; then
  echo "At most $CORE_SERVERS servers of 100 players at 5 messages a second on one core, by CPU alone (the bare relay: $CORE_RELAYS); bench/run.sh density measures it."
fi
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores."
