# shellcheck shell=bash
# Sourced by bench/run.sh: the rows of "bench/run.sh history".
#
# What keeping every match costs the game. Three servers side by side, each
# with 100 players at 5 messages a second: one with --stats=off, one with
# the default SQLite, one writing to a throw-away PostgreSQL (Debian's,
# started here as the postgres user on a Unix socket; root only, else that
# server is left out). Each round is 30 s of play, then the operator's "map"
# command ends the match on all three at once, so a match of 100 players
# ends every 30 s and is written while the next round starts (the change-over
# itself holds each loop for 8 s, which no round measures). Figures are
# medians over the rounds; the ratio is the median of each round's ratio to
# the server with --stats=off.
history_rows() {
  local rounds=${ZINDLE_BENCH_HISTORY_ROUNDS:-5} seconds=${ZINDLE_BENCH_HISTORY_SECONDS:-30}
  cmake --build "$BUILD" -j2 --target zindle-ctl >/dev/null
  local ctl=$PWD/$BUILD/tools/ctl/zindle-ctl dir=$WORK/history kinds=(off sqlite) kind port pid round
  local postgres bin=/usr/lib/postgresql/15/bin
  mkdir -p "$dir"
  # A folder of its own: the postgres user cannot enter the work folder.
  postgres=$(mktemp -d)
  if [ "$(id -u)" = 0 ] && [ -x "$bin/initdb" ]; then
    chown postgres "$postgres"
    runuser -u postgres -- "$bin/initdb" -D "$postgres/data" -A trust -U zindle >/dev/null &&
      runuser -u postgres -- "$bin/pg_ctl" -D "$postgres/data" -l "$postgres/log" -w \
        -o "-k $postgres -c listen_addresses=''" start >/dev/null &&
      psql -h "$postgres" -U zindle -d postgres -qc 'CREATE DATABASE zindle' && kinds+=(postgresql)
  fi
  declare -A ports pids
  for kind in "${kinds[@]}"; do
    port=$(free_port)
    prepare "$dir/$kind" "$port" 40
    case $kind in
      off) option=--stats=off ;;
      sqlite) option=--stats=sqlite:stats.db ;;
      postgresql) option="--stats=postgresql://zindle@/zindle?host=$postgres" ;;
    esac
    (cd "$dir/$kind" && exec "$SERVER" "$option" </dev/null >server.out 2>&1) &
    pids[$kind]=$!
    PIDS+=("$!")
    ports[$kind]=$port
    wait_for_port "$port"
  done
  local bots=()
  for round in $(seq 1 "$rounds"); do
    bots=()
    for kind in "${kinds[@]}"; do
      "$BOTS" --port="${ports[$kind]}" --server-pid="${pids[$kind]}" --seconds="$seconds" --machine --quiet \
        --players=100 --rate=5 >"$dir/$kind-$round" &
      bots+=("$!")
    done
    for pid in "${bots[@]}"; do wait "$pid" || true; done
    # The change-over answers after its 8 s; the next round starts after it.
    local changes=()
    for kind in "${kinds[@]}"; do
      (cd "$dir/$kind" && exec "$ctl" map arena >/dev/null 2>&1) &
      changes+=("$!")
    done
    sleep 9
    for pid in "${changes[@]}"; do wait "$pid" || true; done
  done
  local matches
  for kind in "${kinds[@]}"; do stop "${pids[$kind]}"; done
  if [[ " ${kinds[*]} " == *" postgresql "* ]]; then
    matches=$(psql -h "$postgres" -U zindle -d zindle -Atc 'SELECT count(*) FROM matches')
    runuser -u postgres -- "$bin/pg_ctl" -D "$postgres/data" -w -m fast stop >/dev/null
    history_kind_rows postgresql "PostgreSQL, $matches matches kept"
  fi
  rm -rf "$postgres"
  matches=$(sqlite3 "$dir/sqlite/stats.db" 'SELECT count(*) FROM matches' 2>/dev/null || echo "?")
  history_kind_rows sqlite "SQLite, $matches matches kept"
}

history_kind_rows() {  # kind, label
  local kind=$1 label=$2 key what on off ratio missing round
  for key in latency_median_ms latency_p99_ms server_cpu_percent; do
    case $key in
      latency_median_ms) what="median relay latency ms" ;;
      latency_p99_ms) what="p99 relay latency ms" ;;
      server_cpu_percent) what="server CPU % of a core" ;;
    esac
    missing=0
    for round in $(seq 1 "$rounds"); do
      if [ -z "$(value "$dir/$kind-$round" "$key")" ] || [ -z "$(value "$dir/off-$round" "$key")" ]; then
        missing=$((missing + 1))
      fi
    done
    on=$(for round in $(seq 1 "$rounds"); do value "$dir/$kind-$round" "$key"; done | median)
    off=$(for round in $(seq 1 "$rounds"); do value "$dir/off-$round" "$key"; done | median)
    ratio=$(for round in $(seq 1 "$rounds"); do
      [ -n "$(value "$dir/$kind-$round" "$key")" ] && [ -n "$(value "$dir/off-$round" "$key")" ] || continue
      calc "$(value "$dir/$kind-$round" "$key") / ($(value "$dir/off-$round" "$key") + 0.001)"
      echo
    done | median)
    row "100 players x 5/s, a match ending every ${seconds} s, stats to $label: $what (relay column: --stats=off, side by side; $rounds rounds, $missing without figures)" \
      "<= 1.03 x off" "$on" "$off" "${ratio:--}" "$(yesno "$missing == 0 && ${ratio:-99} <= 1.03")"
  done
}
