#!/usr/bin/env bash
# Soak: a server under a crowd of players and misbehaving clients for a given
# time, with an operator at the control socket, and a verdict at the end.
#
#   bench/soak.sh MINUTES        (fractions too: 0.5 is the suite's 30 s run)
#
# 80 well-behaved players (zindle-bots: movement twice a second, chat, "*UPTIME*") and
# 20 rogues (zindle-bots --rogues: idle, vanishing, garbage and oversize,
# split messages, "*CP*" and "*U*" floods, password guesses, reconnect loops,
# each from its own 127.0.0.x) play in segments; between two segments the
# operator changes the map, and during them runs "who", kicks rogues and now
# and then bans one. The server's resident memory, descriptors and CPU are
# sampled every 10 s (2 s in a run
# under 3 minutes). The verdict: the server never died, no well-behaved
# player lost a TCP message (or got a malformed one), memory and descriptors
# stayed flat after the warm-up (within 1 MiB and 10 descriptors, comparing
# samples taken while the players play), and the log grew by no more than
# the bound on what strangers can make it write plus the operator's and the
# players' own lines. Exit code 0 when the verdict is clean.
#
# Binaries come from ZINDLE_SOAK_BUILD (default: build, built here when
# missing). All traffic goes to 127.0.0.0/8, bounded, and stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:?usage: bench/soak.sh MINUTES}
BUILD=${ZINDLE_SOAK_BUILD:-build}
SERVER=$BUILD/zindle-server
BOTS=$BUILD/tools/bots/zindle-bots
CTL=$BUILD/tools/ctl/zindle-ctl
if [ ! -x "$SERVER" ] || [ ! -x "$BOTS" ] || [ ! -x "$CTL" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j2 --target zindle-server zindle-bots zindle-ctl >/dev/null
fi
SERVER=$(realpath "$SERVER"); BOTS=$(realpath "$BOTS"); CTL=$(realpath "$CTL")

TOTAL=$(awk -v m="$MINUTES" 'BEGIN { s = int(m * 60 + 0.5); print (s < 20 ? 20 : s) }')
PLAYERS=80
ROGUES=20
# Segments of about 150 s, and at least two, so that a map change happens.
SEGMENTS=$(( TOTAL / 150 > 2 ? TOTAL / 150 : 2 ))
MAP_CHANGE_SECONDS=10  # the server pauses 8 s; the players rejoin after it
SEGMENT_SECONDS=$(( (TOTAL - (SEGMENTS - 1) * MAP_CHANGE_SECONDS) / SEGMENTS ))
# Memory and descriptors are compared from here on.
WARM=$(( TOTAL >= 180 ? 60 : TOTAL / 3 ))

WORK=$(mktemp -d /tmp/zindle-soak-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_SOAK_FOLDER:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

# A free TCP port may still have its UDP half taken by another program on
# this machine: then the server ends at start-up, and another port is tried.
SOCKET=$WORK/zindle.sock
for _attempt in 1 2 3 4 5; do
  while true; do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done

  # 100 slots, console quiet, log on, no rotation by time or kills; two maps
  # of one size, so that a map change costs no memory of its own.
  printf '%s\r\n' "Soak" "Soak test" 1 0 "$port" 100 100000 100000 0 0 1 1 secret 0 20 5 0 >"$WORK/config.dat"
  printf 'alpha\r\nbeta\r\n' >"$WORK/maps.list"
  for map in alpha beta; do
    {
      printf '%s\r\n60\r\n60\r\n8\r\n' "$map"
      head -n $((61 * 61)) < <(yes $'1\r')
    } >"$WORK/$map.dat"
  done
  : >"$WORK/bans.dat"
  (cd "$WORK" && exec "$SERVER" --control="$SOCKET" </dev/null >server.out 2>&1) &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  for _ in $(seq 1 200); do
    [ -S "$SOCKET" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$SERVER_PID" 2>/dev/null && break
  echo "soak: the server did not start on port $port: $(tail -n 1 "$WORK/server.out")"
  rm -f "$WORK/server.log"
done
ctl() { timeout 30 "$CTL" --socket="$SOCKET" "$@" 2>&1 || true; }

START=$(date +%s)
LOG_START=$(stat -c %s "$WORK/server.log")
elapsed() { echo $(( $(date +%s) - START )); }
# Play windows: "from to" in seconds since the start, written as they begin.
: >"$WORK/play"

# Every 10 s (every 2 s in a run under 3 minutes, to have enough samples):
# seconds, resident KiB, descriptors, CPU ticks, log bytes.
INTERVAL=$(( TOTAL >= 180 ? 10 : 2 ))
sampler() {
  while kill -0 "$SERVER_PID" 2>/dev/null; do
    local rss fds cpu
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status" 2>/dev/null) || break
    fds=$(ls "/proc/$SERVER_PID/fd" 2>/dev/null | wc -l)
    cpu=$(awk '{ print $14 + $15 }' "/proc/$SERVER_PID/stat" 2>/dev/null) || break
    echo "$(elapsed) $rss $fds $cpu $(stat -c %s "$WORK/server.log")" >>"$WORK/samples"
    sleep "$INTERVAL"
  done
}
sampler &
PIDS+=($!)

# The operator: "who" every 5 s; each time a rogue is online one is kicked,
# and every 60 s one is banned (rogues only: never 127.0.0.1).
operator() {
  local round=0 ids id
  while kill -0 "$SERVER_PID" 2>/dev/null && [ "$(elapsed)" -lt "$TOTAL" ]; do
    sleep 5
    round=$((round + 1))
    ctl who >"$WORK/who"
    echo "who: $(grep -o 'ID [0-9]* ' "$WORK/who" | wc -l) online" >>"$WORK/operator"
    ids=$(grep -o 'ID [0-9]* Rogue' "$WORK/who" | awk '{ print $2 }' || true)
    [ -n "$ids" ] || continue
    id=$(echo "$ids" | shuf -n 1)
    if [ $((round % 12)) -eq 3 ]; then
      ctl ban "$id" >>"$WORK/operator"
    else
      ctl kick "$id" >>"$WORK/operator"
    fi
  done
}
operator &
PIDS+=($!)

SEGMENT_FAILURES=0
segment=0
map=beta
while true; do
  left=$(( TOTAL - $(elapsed) ))
  [ "$left" -ge 5 ] || break
  seconds=$(( left < SEGMENT_SECONDS || segment == SEGMENTS - 1 ? left : SEGMENT_SECONDS ))
  segment=$((segment + 1))
  from=$(elapsed)
  # The first 3 s are the joins; the bots' last second is their drain.
  echo "$((from + 3)) $((from + seconds - 1))" >>"$WORK/play"
  rc=0
  "$BOTS" --port="$port" --players=$PLAYERS --rogues=$ROGUES --seconds="$seconds" --rate=2 --chat \
    --server-pid="$SERVER_PID" --machine --quiet >"$WORK/segment$segment.out" 2>"$WORK/segment$segment.err" || rc=$?
  if [ "$rc" -ne 0 ]; then
    SEGMENT_FAILURES=$((SEGMENT_FAILURES + 1))
    echo "segment $segment: zindle-bots exited $rc" >&2
    cat "$WORK/segment$segment.err" >&2
  fi
  [ $(( TOTAL - $(elapsed) )) -ge $((MAP_CHANGE_SECONDS + 5)) ] || break
  ctl map "$map" >>"$WORK/operator"
  map=$([ "$map" = beta ] && echo alpha || echo beta)
done

ALIVE=1
kill -0 "$SERVER_PID" 2>/dev/null || ALIVE=0
LOG_END=$(stat -c %s "$WORK/server.log")
OPERATOR_LINES=$(wc -l <"$WORK/operator")
# The players' own chat is logged like any server's; the rest is bounded.
CHAT_BYTES=$(grep -a ' said bot ' "$WORK/server.log" | wc -c)
RUN=$(elapsed)
# Strangers: 10 lines a second of at most 200 characters of theirs (up to 4
# bytes each) and the line's own words; plus 1 KiB per operator command and
# 32 KiB per segment for the joins and the map change.
LOG_BOUND=$(( RUN * 10 * (800 + 100) + OPERATOR_LINES * 1024 + segment * 32768 ))
LOG_GROWTH=$(( LOG_END - LOG_START - CHAT_BYTES ))

if [ "$ALIVE" -eq 1 ]; then
  ctl exit >/dev/null
  for _ in $(seq 1 100); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
fi
EXIT=0
wait "$SERVER_PID" || EXIT=$?

sum() { awk -F= -v k="$1" '$1 == k { s += $2 } END { print s + 0 }' "$WORK"/segment*.out; }
verdict=0
echo "soak: $RUN s, $segment segments of $PLAYERS players and $ROGUES rogues, port $port"
echo "  tcp messages      $(sum tcp_received) of $(sum tcp_expected) received, connections lost $(sum tcp_connections_lost), malformed $(sum malformed)"
echo "  relays            $(sum relays_received) of $(sum relays_expected) received (datagrams may be lost)"
echo "  rogues            $(sum rogue_connects) connections, $(sum rogue_bytes_sent) bytes over TCP, $(sum rogue_datagrams_sent) datagrams"
echo "  operator          $(grep -c '^who' "$WORK/operator") who, $(grep -c 'has been kicked\.$' "$WORK/operator") kicks, $(grep -c 'And banned' "$WORK/operator") bans, $(grep -c 'Changed map' "$WORK/operator") map changes"
echo "  samples (s, RSS KiB, descriptors, CPU % since the last):"
awk -v hz="$(getconf CLK_TCK)" 'NR > 1 { printf "    %4d %7d %4d %6.1f\n", $1, $2, $3, ($4 - c) / hz / ($1 - t) * 100 } { t = $1; c = $4 }' "$WORK/samples"
# Samples inside a play window after the warm-up.
steady=$(awk -v warm="$WARM" 'NR == FNR { a[NR] = $1; b[NR] = $2; n = NR; next }
  $1 >= warm { for (i = 1; i <= n; i++) if ($1 >= a[i] && $1 <= b[i]) { print; break } }' "$WORK/play" "$WORK/samples")
read -r rss_spread fd_spread count < <(echo "$steady" | awk 'NF { if (!n++ ) { r0 = r1 = $2; f0 = f1 = $3 }
  if ($2 < r0) r0 = $2; if ($2 > r1) r1 = $2; if ($3 < f0) f0 = $3; if ($3 > f1) f1 = $3 }
  END { print r1 - r0 + 0, f1 - f0 + 0, n + 0 }')
echo "  after ${WARM} s     $count samples while playing: RSS spread $rss_spread KiB, descriptor spread $fd_spread"
echo "  log               grew $((LOG_END - LOG_START)) bytes, $CHAT_BYTES of them the players' chat; the rest $LOG_GROWTH of at most $LOG_BOUND"
fail() { echo "  FAIL: $*"; verdict=1; }
[ "$ALIVE" -eq 1 ] || fail "the server died"
[ "$EXIT" -eq 0 ] || fail "the server exited $EXIT"
[ "$SEGMENT_FAILURES" -eq 0 ] || fail "$SEGMENT_FAILURES segments lost or garbled a well-behaved player's TCP message"
[ "$(sum tcp_expected)" -gt 0 ] && [ "$(sum tcp_received)" -eq "$(sum tcp_expected)" ] || fail "TCP messages missing"
[ "$count" -ge 2 ] || fail "too few samples to judge memory and descriptors"
[ "$rss_spread" -le 1024 ] || fail "resident memory grew by $rss_spread KiB"
[ "$fd_spread" -le 10 ] || fail "descriptors varied by $fd_spread"
[ "$LOG_GROWTH" -le "$LOG_BOUND" ] || fail "the log grew beyond its bound"
grep -aq 'runtime error\|AddressSanitizer' "$WORK/server.out" && fail "sanitizer report in the server's output"
if [ "$verdict" -eq 0 ]; then echo "verdict: clean"; else echo "verdict: FAILED (folder kept: $WORK)"; KEEP_SOAK_FOLDER=1; fi
exit "$verdict"
