# shellcheck shell=bash
# Sourced by bench/run.sh: the rows of "bench/run.sh empty".
#
# What a server with nobody on it costs the machine it waits on. 100 servers
# from the example files, each in its own folder on its own port, and nobody
# connects: their CPU together over 30 s (utime + stime from /proc/PID/stat,
# and the scheduler's own nanoseconds beside it), how often each main thread
# wakes (its voluntary context switches) and the proportional memory (PSS) of
# one of them among the 100. Then all but one stop, and that one is measured
# alone. In the same 30 s, two other games' servers from Debian sit empty as
# anchors: teeworlds-server and ddnet-server, each told not to register with
# a master server and shut in a network namespace that has only loopback, so
# that neither can send anything off the machine whatever it is configured to
# do.
#
#   ZINDLE_BENCH_EMPTY_SERVERS   how many servers (100)
#   ZINDLE_BENCH_EMPTY_SECONDS   the window they are measured over (30)

EMPTY_ANCHORS=(teeworlds-server ddnet-server)

# Installs a missing anchor; one that cannot be had leaves its rows at "-".
# Installing either starts no service: their packages enable none.
empty_install_anchors() {
  local package updated=0
  for package in "${EMPTY_ANCHORS[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" && continue
    if [ "$(id -u)" -ne 0 ]; then
      echo "$package is missing and only root installs it: its rows get \"-\"" >&2
      continue
    fi
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null 2>&1; then
      [ "$updated" = 1 ] || { apt-get update -qq >/dev/null 2>&1 || true; updated=1; }
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null 2>&1 ||
        echo "$package could not be installed: its rows get \"-\"" >&2
    fi
  done
}

# A folder with the example map list and maps and the example configuration
# with its port (line 5) replaced.
empty_prepare() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  cp examples/maps.list examples/arena.dat examples/courtyard.dat "$dir/"
  awk -v port="$port" 'NR == 5 { printf "%s\r\n", port; next } { print }' examples/config.dat >"$dir/config.dat"
}

# A pause that a signal to the script cuts short: bash runs a trap only once
# the command in the foreground is done, and these pauses are long.
empty_sleep() {
  sleep "$1" &
  PIDS+=("$!")
  wait "$!"
}

# Ports in use on the machine, by any TCP socket (those in TIME-WAIT too: the
# server cannot bind a port one holds) or UDP socket, and those handed out.
declare -A EMPTY_TAKEN=()
empty_taken_ports() {
  local port
  while read -r port; do EMPTY_TAKEN[$port]=1; done < <(ss -Htuan | awk '{ n = split($5, a, ":"); print a[n] }')
}

# A port nobody uses, below the range the kernel picks the local ports of
# outgoing connections from, so that none of those takes it meanwhile. Sets
# EMPTY_PORT (not printed: the port must be marked taken in this shell).
empty_free_port() {
  local low high port
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  high=$((low - 1))
  [ "$high" -ge 21000 ] || high=50000
  while true; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % (high - 20000 + 1)))
    [ -z "${EMPTY_TAKEN[$port]:-}" ] && break
  done
  EMPTY_TAKEN[$port]=1
  EMPTY_PORT=$port
}

# Starts one empty server in the folder and waits until it listens (asking
# the kernel, not connecting: nobody ever connects to these); a port
# taken meanwhile makes it end at once, and it is tried again on another,
# three times at most. Sets STARTED_PID.
empty_start_server() {
  local dir=$1 port try _
  for try in 1 2 3; do
    empty_free_port
    port=$EMPTY_PORT
    empty_prepare "$dir" "$port"
    (cd "$dir" && exec "$SERVER" </dev/null >server.out 2>&1) &
    STARTED_PID=$!
    PIDS+=("$STARTED_PID")
    EMPTY_PIDS+=("$STARTED_PID")
    for _ in $(seq 1 200); do
      if ss -Htln "sport = :$port" | grep -q .; then return 0; fi
      kill -0 "$STARTED_PID" 2>/dev/null || break
      sleep 0.05
    done
    stop "$STARTED_PID"
    echo "an empty server did not listen on $port (try $try): $(tail -n 1 "$dir/server.out")" >&2
  done
  echo "no empty server could be started in $dir" >&2
  return 1
}

# One line for a process: when it was read (microseconds), utime + stime in
# clock ticks, the nanoseconds its threads have run, and the voluntary context
# switches of its main thread and of all its threads. Empty once it is gone.
empty_sample() {
  local pid=$1 stat now ns=0 main=0 all=0 task key value run _
  now=${EPOCHREALTIME/./}
  stat=$(<"/proc/$pid/stat") 2>/dev/null || return 0
  # The name in parentheses may hold blanks: count fields after it.
  local fields
  read -r -a fields <<<"${stat##*) }"
  for task in "/proc/$pid/task/"*; do
    read -r run _ <"$task/schedstat" 2>/dev/null || continue
    ns=$((ns + run))
    while read -r key value _; do
      [ "$key" = voluntary_ctxt_switches: ] || continue
      all=$((all + value))
      [ "${task##*/}" = "$pid" ] && main=$value
    done <"$task/status"
  done
  echo "$now $((fields[11] + fields[12])) $ns $main $all"
}

# Samples every process named; one line each, "pid" then empty_sample's.
empty_sample_all() {
  local pid
  for pid in "$@"; do echo "$pid $(empty_sample "$pid")"; done
}

# Proportional, resident and anonymous (its own, shared with no file) memory
# of a process, in KiB: "pss rss anon".
empty_memory() {
  awk '/^Pss:/ { p = $2 } /^Rss:/ { r = $2 } /^Pss_Anon:/ { a = $2 } END { print p + 0, r + 0, a + 0 }' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo "- - -"
}

# From two sample files, per process: "pid cpu_percent_ticks cpu_percent_ns
# wakeups_main_per_s wakeups_all_per_s", for the processes in both.
empty_rates() {
  local ticks_per_second
  ticks_per_second=$(getconf CLK_TCK)
  awk -v hz="$ticks_per_second" '
    NR == FNR { if (NF == 6) { t[$1] = $2; k[$1] = $3; n[$1] = $4; m[$1] = $5; a[$1] = $6 } next }
    NF == 6 && ($1 in t) {
      s = ($2 - t[$1]) / 1e6
      printf "%s %.6f %.6f %.4f %.4f\n", $1, ($3 - k[$1]) / hz / s * 100, ($4 - n[$1]) / 1e9 / s * 100,
        ($5 - m[$1]) / s, ($6 - a[$1]) / s
    }' "$1" "$2"
}

# An anchor's folder, configuration and process, in the namespace. Its
# storage goes to the folder (HOME), its configuration file is read relative
# to it. Sets ANCHOR_PID, empty if it never listened.
empty_start_anchor() {
  local name=$1 binary=$2 port=$3
  shift 3
  local dir=$WORK/anchor-$name
  mkdir -p "$dir"
  printf '%s\n' "$@" >"$dir/server.cfg"
  # "ip netns exec" executes the program in place, so $! is the server.
  (cd "$dir" && export HOME=$dir && exec ip netns exec "$EMPTY_NETNS" "$binary" -f server.cfg </dev/null >server.out 2>&1) &
  ANCHOR_PID=$!
  PIDS+=("$ANCHOR_PID")
  EMPTY_PIDS+=("$ANCHOR_PID")
  local _
  for _ in $(seq 1 100); do
    if ip netns exec "$EMPTY_NETNS" ss -H -lun "sport = :$port" 2>/dev/null | grep -q .; then return 0; fi
    kill -0 "$ANCHOR_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not listen on $port in its namespace (see $dir/server.out): its rows get \"-\"" >&2
  stop "$ANCHOR_PID"
  ANCHOR_PID=
}

# Ends everything of this mode should the script itself be killed without its
# trap running: after the limit, the servers, the anchors, the namespace and
# the work folder go.
empty_watchdog() {
  local limit=$1
  (
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$limit" &
    sleeper=$!
    wait "$sleeper"
    kill "${EMPTY_PIDS[@]}" 2>/dev/null || true
    sleep 2
    [ -z "$EMPTY_NETNS" ] || ip netns delete "$EMPTY_NETNS" 2>/dev/null || true
    rm -rf "$WORK"
  ) &
  EMPTY_WATCHDOG=$!
  PIDS+=("$EMPTY_WATCHDOG")
}

empty_rows() {
  local count=${ZINDLE_BENCH_EMPTY_SERVERS:-100} seconds=${ZINDLE_BENCH_EMPTY_SECONDS:-30} alone_seconds=15
  local dir=$WORK/empty port i
  EMPTY_PIDS=()
  empty_install_anchors

  # The servers, each on a port of its own.
  empty_taken_ports
  local servers=()
  for i in $(seq 1 "$count"); do
    empty_start_server "$dir/server-$i"
    servers+=("$STARTED_PID")
  done

  # The anchors, in a namespace with nothing but loopback.
  local tw_pid='' dd_pid='' anchor_ok=0
  if [ "$(id -u)" -eq 0 ]; then
    EMPTY_NETNS=zindle-bench-empty-$$
    if ip netns add "$EMPTY_NETNS" 2>/dev/null; then
      NETNS+=("$EMPTY_NETNS")
      ip -n "$EMPTY_NETNS" link set lo up && anchor_ok=1
    fi
  else
    echo "only root makes the anchors' namespace: their rows get \"-\"" >&2
  fi
  if [ "$anchor_ok" = 1 ] && [ -x /usr/games/teeworlds-server ]; then
    empty_start_anchor teeworlds /usr/games/teeworlds-server 8303 \
      'sv_name "zindle bench anchor"' 'sv_register 0' 'sv_port 8303' 'bindaddr 127.0.0.1'
    tw_pid=$ANCHOR_PID
  fi
  if [ "$anchor_ok" = 1 ] && [ -x /usr/games/DDNet-Server ]; then
    # No bind address: with one, ddnet also binds its IPv6 socket to it and
    # fails; the namespace has nothing but loopback anyway.
    empty_start_anchor ddnet /usr/games/DDNet-Server 8304 \
      'sv_name "zindle bench anchor"' 'sv_register 0' 'sv_port 8304'
    dd_pid=$ANCHOR_PID
  fi

  # Nothing of this mode outlives twice its own length.
  empty_watchdog $((2 * (seconds + alone_seconds) + 60))

  echo "$count empty servers and the anchors listen; settling 3 s, then ${seconds} s measured ..." >&2
  empty_sleep 3
  local anchors=()
  [ -n "$tw_pid" ] && anchors+=("$tw_pid")
  [ -n "$dd_pid" ] && anchors+=("$dd_pid")
  local measured=("${servers[@]}" "${anchors[@]}")
  empty_sample_all "${measured[@]}" >"$dir/before"
  empty_sleep "$seconds"
  empty_sample_all "${measured[@]}" >"$dir/after"
  empty_rates "$dir/before" "$dir/after" >"$dir/rates"
  local server_memory=() tw_memory=(- - -) dd_memory=(- - -) total_pss
  read -r -a server_memory <<<"$(empty_memory "${servers[0]}")"
  [ -n "$tw_pid" ] && read -r -a tw_memory <<<"$(empty_memory "$tw_pid")"
  [ -n "$dd_pid" ] && read -r -a dd_memory <<<"$(empty_memory "$dd_pid")"
  total_pss=$(for i in "${servers[@]}"; do empty_memory "$i"; done | awk '{ s += $1 } END { printf "%.2f", s / 1024 }')
  local running stat
  # A server that ended may not have been reaped yet: it is running unless
  # it is gone or a zombie.
  running=$(for i in "${servers[@]}"; do
    stat=$(<"/proc/$i/stat") 2>/dev/null || continue
    [[ ${stat##*) } == Z* ]] || echo
  done | wc -l)

  # All but the first stop; it then runs alone (the anchors stop too: they
  # share libc and libstdc++ with it, and ddnet libcrypto).
  local pid
  for pid in "${servers[@]:1}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${anchors[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]:1}" "${anchors[@]}"; do wait "$pid" 2>/dev/null || true; done
  local alone=${servers[0]}
  empty_sleep 3
  empty_sample_all "$alone" >"$dir/alone-before"
  empty_sleep "$alone_seconds"
  empty_sample_all "$alone" >"$dir/alone-after"
  empty_rates "$dir/alone-before" "$dir/alone-after" >"$dir/alone-rates"
  local alone_memory=()
  read -r -a alone_memory <<<"$(empty_memory "$alone")"
  stop "$alone"
  kill "$EMPTY_WATCHDOG" 2>/dev/null || true
  wait "$EMPTY_WATCHDOG" 2>/dev/null || true

  # Figures. Ours: the rates of the servers' pids, added up.
  local ours
  ours=$(awk -v n="$count" 'FNR == NR { want[$1] = 1; next } ($1 in want) {
      k += $2; ns += $3; w += $4; a += $5; if ($4 > wmax) wmax = $4; c++ }
    END { printf "%d %.4f %.4f %.4f %.4f %.4f\n", c, k, ns, w / c, wmax, a / c }' \
    <(printf '%s\n' "${servers[@]}") "$dir/rates")
  local measured_count total_ticks total_ns wake_mean wake_max wake_all
  read -r measured_count total_ticks total_ns wake_mean wake_max wake_all <<<"$ours"
  local per_ticks per_ns
  per_ticks=$(awk "BEGIN { printf \"%.4f\", $total_ticks / $measured_count }")
  per_ns=$(awk "BEGIN { printf \"%.4f\", $total_ns / $measured_count }")
  local alone_ticks alone_ns alone_wake alone_all
  read -r _ alone_ticks alone_ns alone_wake alone_all <"$dir/alone-rates"
  mib() { if [ "$1" = - ]; then echo -; else awk "BEGIN { printf \"%.2f\", $1 / 1024 }"; fi; }
  fig() { awk "BEGIN { printf \"%.${2}f\", $1 }"; }
  # An anchor's figure from the rates: field 2 (ticks), 3 (ns), 4, 5 (wake-ups).
  anchor() { if [ -z "$1" ]; then echo -; else awk -v p="$1" -v f="$2" -v d="$3" '$1 == p { printf "%." d "f", $f }' "$dir/rates"; fi; }
  ratio() { if [ "$2" = - ] || [ -z "$2" ] || holds "$2 == 0"; then echo -; else fig "$1 / $2" 3; fi; }

  # The CPU rows are judged by the scheduler's count: utime + stime is the
  # same run time cut to 10 ms ticks, and one tick over the window (0.033% of
  # a core over 30 s) is coarser than what one server is allowed.
  local label="$count empty servers at once" tick
  tick=$(awk -v hz="$(getconf CLK_TCK)" -v s="$seconds" 'BEGIN { printf "%.3f", 100 / hz / s }')
  row "$label: CPU % of a core, all together (the scheduler's count, /proc/PID/task/*/schedstat, over ${seconds} s; utime + stime of /proc/PID/stat: $(fig "$total_ticks" 3), in ticks of $tick% a server; $running of $count running at the end)" \
    "<= 2" "$(fig "$total_ns" 3)" "-" "-" "$(yesno "$measured_count == $count && $running == $count && $total_ns <= 2")"
  row "$label: CPU % of a core, one server (the total / $count; utime + stime: $(fig "$per_ticks" 4))" \
    "<= 0.02" "$(fig "$per_ns" 4)" "-" "-" "$(yesno "$measured_count == $count && $per_ns <= 0.02")"
  row "one empty server alone, the others and the anchors stopped: CPU % of a core (the scheduler's count over ${alone_seconds} s; utime + stime: $(fig "$alone_ticks" 4))" \
    "<= 0.02" "$(fig "$alone_ns" 4)" "-" "-" "$(yesno "$alone_ns <= 0.02")"
  row "$label: wake-ups a second of a main thread (voluntary context switches of /proc/PID/task/PID/status; mean, max $(fig "$wake_max" 2); all threads $(fig "$wake_all" 2); alone $(fig "$alone_wake" 2), all threads $(fig "$alone_all" 2); reported)" \
    "-" "$(fig "$wake_mean" 2)" "-" "-" "-"
  local pss_ours=${server_memory[0]} rss_ours=${server_memory[1]}
  row "$label: proportional memory (PSS, /proc/PID/smaps_rollup) MiB of one; judged, as the target is about a server among many on one node, which share its code's and libraries' pages (RSS $(mib "$rss_ours"); its own anonymous memory $(mib "${server_memory[2]}"); the $count together $total_pss MiB)" \
    "<= 2.5" "$(mib "$pss_ours")" "-" "-" "$(yesno "$(mib "$pss_ours") <= 2.5")"
  row "one empty server alone: PSS MiB (reported, not judged: no other server shares its pages, though other programs running meanwhile that map the same libraries do; RSS $(mib "${alone_memory[1]}"); its own anonymous memory $(mib "${alone_memory[2]}"))" \
    "-" "$(mib "${alone_memory[0]}")" "-" "-" "-"

  local name pid version memory cpu wake wake_all_a
  for name in teeworlds ddnet; do
    if [ "$name" = teeworlds ]; then pid=$tw_pid memory=("${tw_memory[@]}"); else pid=$dd_pid memory=("${dd_memory[@]}"); fi
    version=$(dpkg-query -W -f='${Version}' "$name-server" 2>/dev/null || echo "not installed")
    cpu=$(anchor "$pid" 2 4)
    wake=$(anchor "$pid" 4 2)
    wake_all_a=$(anchor "$pid" 5 2)
    local anchor_label="anchor, Debian's $name-server $version, empty, in a loopback-only namespace, the same ${seconds} s"
    row "one empty server: CPU % of a core, the scheduler's count (relay column: $anchor_label; utime + stime: ours $(fig "$per_ticks" 4), its $cpu; wake-ups a second of the main thread: ours $(fig "$wake_mean" 2), its $wake, all threads $wake_all_a; reported)" \
      "-" "$(fig "$per_ns" 4)" "$(anchor "$pid" 3 4)" "$(ratio "$per_ns" "$(anchor "$pid" 3 4)")" "-"
    row "one empty server: PSS MiB (relay column: $anchor_label, alone of its kind; ours among $count; RSS ours $(mib "$rss_ours"), its $(mib "${memory[1]}"); anonymous ours $(mib "${server_memory[2]}"), its $(mib "${memory[2]}"); reported)" \
      "-" "$(mib "$pss_ours")" "$(mib "${memory[0]}")" "$(ratio "$(mib "$pss_ours")" "$(mib "${memory[0]}")")" "-"
  done
}
