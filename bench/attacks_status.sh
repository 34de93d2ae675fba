# shellcheck shell=bash
# Sourced by bench/run.sh: the rows of "bench/run.sh attacks-status".
#
# A stranger against the status server. Two servers with --status side by
# side, at the same moment: zindle-status-attack attacks the first (a header
# flood on four connections, or twelve clients trickling requests a byte a
# second) while a well-behaved client asks both for /status.json five times
# a second. The rows give the attacked server's resident memory growth and
# the time to answer the well-behaved client, against the same server
# unattacked in the relay column. The attacker's own CPU weighs on both.
attacks_status_rows() {
  local seconds=${ZINDLE_BENCH_ATTACK_SECONDS:-10}
  cmake --build "$BUILD" -j2 --target zindle-status-attack >/dev/null
  local tool=$PWD/$BUILD/bench/zindle-status-attack
  local attack label dir ports pids kind port status_port a u
  for attack in flood slow; do
    case $attack in
      flood) label="status header flood (4 connections, 8 KB lines without end)" ;;
      slow) label="status trickle (12 clients from one address, a byte a second)" ;;
    esac
    dir=$WORK/attack-$attack
    pids=()
    ports=()
    for kind in attacked calm; do
      port=$(free_port)
      status_port=$(free_port)
      prepare "$dir/$kind" "$port" 40
      (cd "$dir/$kind" && exec "$SERVER" --status="127.0.0.1:$status_port" </dev/null >server.out 2>&1) &
      pids+=("$!")
      PIDS+=("$!")
      wait_for_port "$port"
      wait_for_port "$status_port"
      ports+=("$status_port")
    done
    "$tool" --port="${ports[0]}" --server-pid="${pids[0]}" --attack="$attack" --seconds="$seconds" >"$dir/attacked.txt" &
    local attacker=$!
    "$tool" --port="${ports[1]}" --server-pid="${pids[1]}" --attack=none --seconds="$seconds" >"$dir/calm.txt" || true
    wait "$attacker" || true
    local pid
    for pid in "${pids[@]}"; do stop "$pid"; done
    a=$dir/attacked.txt u=$dir/calm.txt
    local side="relay column: the same server unattacked, side by side; $seconds s"
    row "$label: resident memory growth MiB ($side)" "<= 4" "$(value "$a" rss_growth_mib)" \
      "$(value "$u" rss_growth_mib)" "-" "$(yesno "$(value "$a" rss_growth_mib) <= 4")"
    row "$label: a normal request, slowest ms (median $(value "$a" request_median_ms) / $(value "$u" request_median_ms); $(value "$a" requests_failed) of $(value "$a" requests) unanswered in 5 s; $side)" \
      "< 1000" "$(value "$a" request_max_ms)" "$(value "$u" request_max_ms)" \
      "$(calc "$(value "$a" request_max_ms) / ($(value "$u" request_max_ms) + 0.001)")" \
      "$(yesno "$(value "$a" requests_failed) == 0 && $(value "$a" request_max_ms) >= 0 && $(value "$a" request_max_ms) < 1000")"
    row "$label: server CPU % of a core ($(value "$a" attack_connections) attacking connections; $side)" "-" \
      "$(value "$a" server_cpu_percent)" "$(value "$u" server_cpu_percent)" "-" "-"
  done
}
