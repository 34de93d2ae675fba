# shellcheck shell=bash
# Sourced by bench/run.sh: the rows of "bench/run.sh fairplay".
#
# What the referee costs the game. Two servers side by side, both with
# --stats=off and --replays=off: one with the example's zindle.conf (every
# check enforced), one with "fairplay = off". In each round two zindle-bots
# load them at the same moment, 100 players at 5 and then at 20 messages a
# second each, playing with --shoot (not --relay-only: the measured load
# alone claims nothing the checks look at): they spawn, walk ("*UL*", the
# position check), shoot ("*H*", the shot check), die and respawn ("*X*",
# the respawn check). Playing, every tick relays a position, a movement and
# a shot state and may trace a shot: at 20 a second that is more than one
# core serves, with the checks or without, and both servers fall behind.
# Figures are medians over the rounds; the ratio is the
# median of each round's ratio to the server without checks. The refusals
# the enforcing server logged are counted too: honest players, none.
#
#   ZINDLE_BENCH_FAIRPLAY_ROUNDS   rounds side by side at each rate (12)

fairplay_rows() {
  local rounds=${ZINDLE_BENCH_FAIRPLAY_ROUNDS:-12} dir=$WORK/fairplay
  local rate kind port round off_bots
  for rate in 5 20; do
    declare -A ports pids
    for kind in enforce off; do
      port=$(free_port)
      prepare "$dir/$rate-$kind" "$port" 40
      if [ "$kind" = enforce ]; then
        cp examples/zindle.conf "$dir/$rate-$kind/zindle.conf"
      else
        echo "fairplay = off" >"$dir/$rate-$kind/zindle.conf"
      fi
      (cd "$dir/$rate-$kind" && exec "$SERVER" --stats=off --replays=off </dev/null >server.out 2>&1) &
      pids[$kind]=$!
      PIDS+=("$!")
      ports[$kind]=$port
      wait_for_port "$port"
    done
    for round in $(seq 1 "$rounds"); do
      "$BOTS" --port="${ports[off]}" --server-pid="${pids[off]}" --seconds="$SECONDS_EACH" --machine --quiet \
        --players=100 --rate="$rate" --shoot >"$dir/$rate-off-$round" &
      off_bots=$!
      "$BOTS" --port="${ports[enforce]}" --server-pid="${pids[enforce]}" --seconds="$SECONDS_EACH" --machine --quiet \
        --players=100 --rate="$rate" --shoot >"$dir/$rate-enforce-$round" || true
      wait "$off_bots" || true
    done
    stop "${pids[off]}"
    stop "${pids[enforce]}"

    local key what on off ratio missing label refused deaths
    # The log is written at the latest when the server ends.
    refused=$(grep -c "Fair play: .*: refused" "$dir/$rate-enforce/server.log" || true)
    # What was refused, for the one who reads the table (the first of each
    # player and check a minute).
    grep "Fair play: .*: refused" "$dir/$rate-enforce/server.log" | head -n 5 | sed "s/^/x $rate\/s refused: /" >&2 || true
    deaths=$(for round in $(seq 1 "$rounds"); do value "$dir/$rate-enforce-$round" deaths; done |
      awk '{ s += $1 } END { printf "%d\n", s }')
    label="100 players x $rate/s playing (walk, shoot: $deaths deaths), the example's zindle.conf (every check enforced; refusals logged: ${refused:-0})"
    for key in latency_p99_ms server_cpu_percent; do
      case $key in
        latency_p99_ms) what="p99 relay latency ms" ;;
        server_cpu_percent) what="server CPU % of a core" ;;
      esac
      missing=0
      for round in $(seq 1 "$rounds"); do
        if [ -z "$(value "$dir/$rate-enforce-$round" "$key")" ] || [ -z "$(value "$dir/$rate-off-$round" "$key")" ]; then
          missing=$((missing + 1))
        fi
      done
      on=$(for round in $(seq 1 "$rounds"); do value "$dir/$rate-enforce-$round" "$key"; done | median)
      off=$(for round in $(seq 1 "$rounds"); do value "$dir/$rate-off-$round" "$key"; done | median)
      ratio=$(for round in $(seq 1 "$rounds"); do
        if [ -z "$(value "$dir/$rate-enforce-$round" "$key")" ] || [ -z "$(value "$dir/$rate-off-$round" "$key")" ]; then
          continue
        fi
        calc "$(value "$dir/$rate-enforce-$round" "$key") / ($(value "$dir/$rate-off-$round" "$key") + 0.001)"
        echo
      done | median)
      what+=" (relay column: \"fairplay = off\", side by side; both --stats=off --replays=off; $rounds rounds, $missing without figures)"
      row "$label: $what" "<= 1.03 x off" "$on" "$off" "${ratio:--}" \
        "$(yesno "$missing == 0 && ${refused:-0} == 0 && ${ratio:-99} <= 1.03")"
    done
    unset ports pids
  done
}
