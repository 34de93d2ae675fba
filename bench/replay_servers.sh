# shellcheck shell=bash
# Sourced by bench/run.sh: the rows of "bench/run.sh replays".
#
# What recording every match costs the game. Two servers side by side, both
# with --stats=off: one with --replays=off, one recording into its default
# folder. In each round two zindle-bots load them at the same moment, 100
# players at 5 messages a second each, playing (not --relay-only): they walk
# and aim, so the table the recorder compares every pass keeps changing and
# it writes moves. Figures are medians over the rounds; the ratio is the
# median of each round's ratio to the server without replays.
#
# Then the size of a replay: the operator's "map" command ends the recording
# server's match, 16 players play on it alone at 5 messages a second, and
# "map" ends their match too. The server is stopped before any file is read,
# so that the writer has written every block, and each file is walked by its
# block frames (docs/REPLAYS.md): whole when the frames cover it to its last
# byte, every payload decompresses to its stated size and the last block is
# the match's end. The size per player-minute leaves the header block out:
# it holds the map file, whose size has nothing to do with the players.
#
#   ZINDLE_BENCH_REPLAY_ROUNDS        rounds side by side (12)
#   ZINDLE_BENCH_REPLAY_SIZE_SECONDS  the 16 players' match (60)

# Sets REPLAY_WHOLE (1 or 0), REPLAY_BLOCKS and REPLAY_HEADER_BYTES (the
# header block's frame and payload) for one replay file.
replay_file_check() {
  local file=$1 scratch=$2 size offset=8 payload raw flags last_payload=0 first_kind
  REPLAY_WHOLE=1
  REPLAY_BLOCKS=0
  REPLAY_HEADER_BYTES=0
  size=$(stat -c %s "$file")
  if [ "$(dd if="$file" bs=8 count=1 status=none)" != ZINDLERP ]; then
    REPLAY_WHOLE=0
    return
  fi
  while [ "$offset" -lt "$size" ]; do
    if [ $((offset + 24)) -gt "$size" ] ||
      [ "$(dd if="$file" iflag=skip_bytes,count_bytes skip="$offset" count=4 status=none)" != ZBLK ]; then
      REPLAY_WHOLE=0
      return
    fi
    read -r flags payload raw < <(od -An -t u4 --endian=little -j $((offset + 4)) -N 12 "$file")
    if [ $((offset + 24 + payload)) -gt "$size" ]; then
      REPLAY_WHOLE=0
      return
    fi
    if ! dd if="$file" iflag=skip_bytes,count_bytes skip=$((offset + 24)) count="$payload" status=none |
      zstd -dcq >"$scratch" 2>/dev/null || [ "$(stat -c %s "$scratch")" != "$raw" ]; then
      REPLAY_WHOLE=0
      return
    fi
    if [ "$REPLAY_BLOCKS" = 0 ]; then
      [ $((flags & 1)) = 1 ] || REPLAY_WHOLE=0
      REPLAY_HEADER_BYTES=$((24 + payload))
    fi
    REPLAY_BLOCKS=$((REPLAY_BLOCKS + 1))
    last_payload=$raw
    offset=$((offset + 24 + payload))
  done
  # The last block decompressed is still in the scratch file: its first
  # record must be the end (kind 15).
  first_kind=$(od -An -t u1 -N 1 "$scratch" | tr -d ' ')
  if [ "$REPLAY_BLOCKS" -lt 2 ] || [ "$last_payload" = 0 ] || [ "$first_kind" != 15 ]; then REPLAY_WHOLE=0; fi
}

# Ends the match in play on the server of that folder; the answer comes
# after the change-over's 8 s.
replay_end_match() {
  (cd "$1" && exec "$2" --timeout=30 map arena >/dev/null 2>&1) ||
    echo "zindle-ctl map arena failed in $1: its match may not have ended" >&2
}

replay_rows() {
  local rounds=${ZINDLE_BENCH_REPLAY_ROUNDS:-12} size_seconds=${ZINDLE_BENCH_REPLAY_SIZE_SECONDS:-60}
  cmake --build "$BUILD" -j2 --target zindle-ctl >/dev/null
  local ctl=$PWD/$BUILD/tools/ctl/zindle-ctl dir=$WORK/replays kind port round off_bots options=()
  declare -A ports pids
  for kind in off on; do
    port=$(free_port)
    prepare "$dir/$kind" "$port" 40
    options=(--stats=off)
    if [ "$kind" = off ]; then options+=(--replays=off); fi
    (cd "$dir/$kind" && exec "$SERVER" "${options[@]}" </dev/null >server.out 2>&1) &
    pids[$kind]=$!
    PIDS+=("$!")
    ports[$kind]=$port
    wait_for_port "$port"
  done
  for round in $(seq 1 "$rounds"); do
    "$BOTS" --port="${ports[off]}" --server-pid="${pids[off]}" --seconds="$SECONDS_EACH" --machine --quiet \
      --players=100 --rate=5 >"$dir/off-$round" &
    off_bots=$!
    "$BOTS" --port="${ports[on]}" --server-pid="${pids[on]}" --seconds="$SECONDS_EACH" --machine --quiet \
      --players=100 --rate=5 >"$dir/on-$round" || true
    wait "$off_bots" || true
  done
  stop "${pids[off]}"
  replay_end_match "$dir/on" "$ctl"
  "$BOTS" --port="${ports[on]}" --server-pid="${pids[on]}" --seconds="$size_seconds" --machine --quiet \
    --players=16 --rate=5 >"$dir/size" || true
  replay_end_match "$dir/on" "$ctl"
  stop "${pids[on]}"

  local key what on off ratio missing label written
  written=$(du -cb "$dir/on/replays" 2>/dev/null | awk 'END { printf "%.0f", $1 / 1000 }')
  label="100 players x 5/s playing, every match recorded ($written KB of replays in all)"
  for key in latency_median_ms latency_p99_ms server_cpu_percent; do
    case $key in
      latency_median_ms) what="median relay latency ms" ;;
      latency_p99_ms) what="p99 relay latency ms" ;;
      server_cpu_percent) what="server CPU % of a core" ;;
    esac
    missing=0
    for round in $(seq 1 "$rounds"); do
      if [ -z "$(value "$dir/on-$round" "$key")" ] || [ -z "$(value "$dir/off-$round" "$key")" ]; then
        missing=$((missing + 1))
      fi
    done
    on=$(for round in $(seq 1 "$rounds"); do value "$dir/on-$round" "$key"; done | median)
    off=$(for round in $(seq 1 "$rounds"); do value "$dir/off-$round" "$key"; done | median)
    ratio=$(for round in $(seq 1 "$rounds"); do
      if [ -z "$(value "$dir/on-$round" "$key")" ] || [ -z "$(value "$dir/off-$round" "$key")" ]; then continue; fi
      calc "$(value "$dir/on-$round" "$key") / ($(value "$dir/off-$round" "$key") + 0.001)"
      echo
    done | median)
    what+=" (relay column: --replays=off, side by side; both --stats=off; $rounds rounds, $missing without figures)"
    row "$label: $what" "<= 1.05 x off" "$on" "$off" "${ratio:--}" "$(yesno "$missing == 0 && ${ratio:-99} <= 1.05")"
  done

  # The rounds' match and the 16 players' match, in the order they started;
  # the third match, begun by the last "map", had nobody and has no file.
  local files=() rounds_text size_text ten=- met=NO whole
  mapfile -t files < <(find "$dir/on/replays" -maxdepth 1 -name '*.zrp' 2>/dev/null | sort)
  if [ "${#files[@]}" = 2 ]; then
    local player_minutes bytes per_minute
    replay_file_check "${files[0]}" "$dir/block"
    player_minutes=$(for round in $(seq 1 "$rounds"); do
      [ -n "$(value "$dir/on-$round" players)" ] || continue
      calc "$(value "$dir/on-$round" players) * $(value "$dir/on-$round" seconds) / 60"
      echo
    done | awk '{ s += $1 } END { printf "%.2f\n", s }')
    bytes=$(stat -c %s "${files[0]}")
    per_minute=$(calc "($bytes - $REPLAY_HEADER_BYTES) / 1000 / ($player_minutes + 0.000001)")
    whole=whole
    [ "$REPLAY_WHOLE" = 1 ] || whole="NOT whole"
    rounds_text="the rounds' match: $bytes bytes, $REPLAY_BLOCKS blocks, $whole,"
    rounds_text+=" $per_minute KB per player-minute over $player_minutes player-minutes"

    replay_file_check "${files[1]}" "$dir/block"
    player_minutes=$(calc "$(value "$dir/size" players) * $(value "$dir/size" seconds) / 60")
    bytes=$(stat -c %s "${files[1]}")
    per_minute=$(calc "($bytes - $REPLAY_HEADER_BYTES) / 1000 / ($player_minutes + 0.000001)")
    ten=$(calc "$per_minute * 16 * 10 / 1000")
    whole=whole
    [ "$REPLAY_WHOLE" = 1 ] || whole="NOT whole"
    size_text="$bytes bytes, $REPLAY_BLOCKS blocks, $whole; its header block with the map,"
    size_text+=" $REPLAY_HEADER_BYTES bytes, set aside: $per_minute KB per player-minute"
    met=$(yesno "$REPLAY_WHOLE == 1 && $ten <= 3")
  else
    rounds_text="${#files[@]} replay files where 2 were expected"
    size_text="not measured"
  fi
  label="replay size: 16 players x 5/s for $size_seconds s on the recording server, its match ended by \"map\""
  row "$label ($size_text; $rounds_text); a 10-minute match of 16 players, MB (10^6 bytes) from it" \
    "<= 3 MB" "$ten" "-" "-" "$met"
}
