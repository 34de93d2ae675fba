#!/usr/bin/env bash
# The container image end to end, with Debian's buildah and podman: built as
# a newcomer builds it, by image/build.sh alone in a fresh clone of these
# sources (no build folder to reuse), its labels and --version saying the
# same versions, started on a new volume with its ports published on
# 127.0.0.1, played on by eight bots, a ban made through zindle-ctl in the
# container and kept on the volume for the next container, the health check
# failing while the main loop is held, "podman stop" ending the server
# cleanly, no log file left on the volume, and the second container's log in
# JSON, every line of it. Needs root; without it, or without buildah, podman
# or runc, it reports itself skipped (exit 77).
#
# The image's build is the suite's only second build of the server (a
# Release build of the programs without the tests, a minute or two on two
# cores); this test is the image's only builder, so it is not made twice.
#
# Everything it makes (containers, the volume, the image) is named after
# this run and removed at the end, also when a step fails.
#
# Usage: image_test.sh BUILD_DIR   (the test build, for zindle-bots)
set -euo pipefail

BUILD=${1:?usage: image_test.sh BUILD_DIR}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SKIPPED=77

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: building and running the image needs root"
  exit $SKIPPED
fi
for tool in buildah podman runc; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/common.sh installs it)"
    exit $SKIPPED
  fi
done

NAME=zindle-image-test-$$
TAG=localhost/$NAME:test
VOLUME=$NAME
CONTAINERS=()
WORK=$(mktemp -d)
PORT=
cleanup() {
  local code=$?
  set +e
  for container in "${CONTAINERS[@]}"; do
    if [ "$code" -ne 0 ]; then
      echo "--- podman logs $container (last lines)"
      podman logs "$container" 2>&1 | tail -n 15
    fi
    podman rm -f -t 0 "$container" >/dev/null 2>&1
  done
  podman volume rm -f "$VOLUME" >/dev/null 2>&1
  podman rmi -f "$TAG" >/dev/null 2>&1
  rm -rf "$WORK"
  exit "$code"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# Every outside command is bounded, so no step can hold the test.
bounded() { timeout 60 "$@"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# A port neither a TCP nor a UDP socket of this machine uses (the game needs
# both on one number); taken from the kernel's socket tables.
free_port() {
  local used port
  used=$(awk 'FNR > 1 { split($2, local, ":"); print local[2] }' /proc/net/{tcp,udp,tcp6,udp6} 2>/dev/null |
    sort -u | while read -r hex; do echo $((16#$hex)); done)
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 30000))
    grep -qx "$port" <<<"$used" || { echo "$port"; return; }
  done
  fail "no free port"
}

# Machines of this project's CI have cgroups that need runc, and limits
# below podman's defaults; a laptop needs neither flag.
PODMAN_RUN=(podman run --runtime runc --ulimit nofile=4096:4096 --ulimit nproc=1024:1024)
# Another test may take the free port before podman does: then once more on
# another one.
start_container() {
  local attempt
  CONTAINERS+=("$1")
  for attempt in 1 2 3; do
    PORT=${PORT:-$(free_port)}
    bounded "${PODMAN_RUN[@]}" -d --name "$1" -p "127.0.0.1:$PORT:6789/tcp" -p "127.0.0.1:$PORT:6789/udp" \
      -v "$VOLUME:/data" "$TAG" "${@:2}" >/dev/null 2>"$WORK/run.err" && return 0
    podman rm -f -t 0 "$1" >/dev/null 2>&1 || true
    PORT=
  done
  fail "podman run $1: $(cat "$WORK/run.err")"
}

wait_for_log() {
  local container=$1 text=$2
  for _ in $(seq 1 400); do
    # Not grep -q: it would leave podman writing into a closed pipe.
    podman logs "$container" 2>&1 | grep -F -- "$text" >/dev/null && return 0
    sleep 0.05
  done
  fail "$container never logged \"$text\""
}

# The server's own answer to "podman stop": SIGTERM, a clean end with 0.
stop_container() {
  local start took code
  start=$(now_ms)
  bounded podman stop -t 10 "$1" >/dev/null 2>"$WORK/stop.err" || fail "podman stop $1: $(cat "$WORK/stop.err")"
  took=$(($(now_ms) - start))
  code=$(podman inspect --format '{{.State.ExitCode}}' "$1")
  echo "podman stop $1: exit code $code after $took ms"
  [ "$code" = 0 ] || fail "$1 ended with $code"
  [ "$took" -lt 5000 ] || fail "$1 took $took ms to stop"
}

echo "--- build from a fresh clone"
# A clone of this tree's commit with the changes to its tracked files (git
# stash create makes that commit and touches nothing), so that what is
# tested is what is being committed; files git does not know are left out,
# as a clone leaves them out. Sources without git (or a checkout git will
# not read, another user's): their files without any build folder, nor the
# git folder, so the build's version is "unknown" as from a tarball.
SOURCE=$WORK/source
top=$(git -C "$ROOT" rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$top" ] && [ "$(realpath "$top")" = "$(realpath "$ROOT")" ]; then
  # A name for the commit, where the machine's git has none of its own.
  commit=$(GIT_AUTHOR_NAME=image-test GIT_AUTHOR_EMAIL=image-test@localhost GIT_COMMITTER_NAME=image-test \
    GIT_COMMITTER_EMAIL=image-test@localhost git -C "$ROOT" stash create)
  commit=${commit:-$(git -C "$ROOT" rev-parse HEAD)}
  git clone --quiet --shared --no-checkout "$ROOT" "$SOURCE"
  git -C "$SOURCE" checkout --quiet --detach "$commit"
  described=$(git -C "$SOURCE" describe --always --dirty)
else
  mkdir "$SOURCE"
  tar -C "$ROOT" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$SOURCE" -xf -
  described="unknown"
fi
[ ! -e "$SOURCE/build-image" ] || fail "the clone has a build folder"
start=$(now_ms)
# The one command the README gives, and nothing else: it configures and
# builds by itself. Bounded far above its minute or two on a loaded
# two-core machine.
(cd "$SOURCE" && unset ZINDLE_IMAGE_BUILD_DIR && timeout 600 image/build.sh "$TAG") || fail "image/build.sh failed"
echo "built in $(($(now_ms) - start)) ms"
IMAGE_BUILD=$SOURCE/build-image
size=$(podman image inspect --format '{{.Size}}' "$TAG")
# 23.7 MB before the match history; its database clients (SQLite, and libpq,
# whose Kerberos and LDAP libraries libcurl loads already) add 2.3 MB, the
# replays and the fair-play referee most of another, the JSON log 0.05 MB
# (27.0 MB in all). A debug build or a stray base image would be far more.
[ "$size" -le 28000000 ] || fail "the image holds $size bytes, more than 28 MB"
config=$(podman image inspect --format \
  '{{.Config.User}} {{.Config.WorkingDir}} {{.Config.Volumes}} {{.Config.ExposedPorts}} {{.Config.StopSignal}}' "$TAG")
[ "$config" = "10001:10001 /data map[/data:{}] map[6789/tcp:{} 6789/udp:{}] SIGTERM" ] || fail "image config: $config"

# The versions: the labels say what the server in the image says, the
# build's own being the clone's description.
label() { podman image inspect --format "{{index .Config.Labels \"$1\"}}" "$TAG"; }
[ "$(label org.opencontainers.image.version)" = "$described" ] \
  || fail "the version label is \"$(label org.opencontainers.image.version)\", not \"$described\""
[ "$(label zindle.protocol.version)" = 3000 ] || fail "the protocol label is \"$(label zindle.protocol.version)\""
said=$(bounded "${PODMAN_RUN[@]}" --rm --no-healthcheck --network none "$TAG" --version) \
  || fail "--version in the image: $said"
expected="build $described"
[ "$described" != unknown ] || expected="$expected (the sources were not a git checkout when built)"
[ "$said" = "$(printf 'zindle-server 3000\n%s' "$expected")" ] || fail "--version in the image says: $said"
echo "versions: build $described, protocol 3000"

# What the server loads only later, with dlopen, must find every library it
# needs in the image: the image's own loader lists them.
loader=$(readelf -l "$IMAGE_BUILD/zindle-server" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
libc=$(ldd "$IMAGE_BUILD/zindle-server" | awk '$1 == "libc.so.6" { print $3 }')
for library in libcurl.so.4 libmicrohttpd.so.12; do
  listed=$(bounded "${PODMAN_RUN[@]}" --rm --no-healthcheck --network none --entrypoint "$loader" "$TAG" \
    --list "$(dirname "$libc")/$library" 2>&1) || fail "the loader in the image cannot load $library: $listed"
  ! grep -q "not found" <<<"$listed" || fail "$library lacks libraries in the image: $listed"
done

echo "--- first start on an empty volume"
start=$(now_ms)
# Behind podman's port forwarding every local player comes from one
# address, the bridge's; --status proves libmicrohttpd loads.
start_container "$NAME-first" --max-per-address=0 --status=0.0.0.0:8080
wait_for_log "$NAME-first" "Server initialized."
echo "started in $(($(now_ms) - start)) ms (podman run to \"Server initialized.\")"
first=$(podman logs "$NAME-first" 2>&1)
grep -q "The working folder was empty: copied arena.dat, config.dat, courtyard.dat" <<<"$first" \
  || fail "the volume was not seeded from the examples"
DATA=$(podman volume inspect --format '{{.Mountpoint}}' "$VOLUME")
[ "$(stat -c %u:%g "$DATA/config.dat")" = 10001:10001 ] || fail "config.dat on the volume is not the server user's"

echo "--- eight bots"
bots=$(bounded "$BUILD/tools/bots/zindle-bots" --port="$PORT" --players=8 --seconds=2 --rate=10 --aim --shoot --chat \
  --quiet --machine) || fail "zindle-bots failed: $bots"
value() { sed -n "s/^$1=//p" <<<"$bots"; }
echo "relays $(value relays_received) of $(value relays_expected), tcp $(value tcp_received) of $(value tcp_expected)"
[ "$(value relays_expected)" -gt 0 ] && [ "$(value relays_received)" = "$(value relays_expected)" ] \
  && [ "$(value tcp_received)" = "$(value tcp_expected)" ] && [ "$(value malformed)" = 0 ] \
  || fail "relays lost or malformed: $bots"

echo "--- the bots' match recorded on the volume, read by zindle-replay in the container"
replay=
for _ in $(seq 1 50); do
  replay=$(find "$DATA/replays" -name '*.zrp' -printf '%f\n' 2>/dev/null | head -1)
  [ -n "$replay" ] && bounded podman exec "$NAME-first" zindle-replay check "/data/replays/$replay" >/dev/null && break
  sleep 0.1
done
[ -n "$replay" ] || fail "no replay on the volume"
[ "$(stat -c %u "$DATA/replays/$replay")" = 10001 ] || fail "the replay is not the server user's"
checked=$(bounded podman exec "$NAME-first" zindle-replay check "/data/replays/$replay") \
  || fail "zindle-replay check in the container: $checked"
echo "$replay: $checked"

echo "--- health check"
bounded podman healthcheck run "$NAME-first" >/dev/null || fail "the health check fails on a running server"
bounded podman kill --signal STOP "$NAME-first" >/dev/null
start=$(now_ms)
if bounded podman healthcheck run "$NAME-first" >/dev/null 2>&1; then
  bounded podman kill --signal CONT "$NAME-first" >/dev/null
  fail "the health check passes while the server is stopped"
fi
echo "held server: unhealthy after $(($(now_ms) - start)) ms"
bounded podman kill --signal CONT "$NAME-first" >/dev/null
bounded podman healthcheck run "$NAME-first" >/dev/null || fail "the health check fails after SIGCONT"

echo "--- a ban through zindle-ctl in the container"
bounded "$BUILD/tools/bots/zindle-bots" --port="$PORT" --players=1 --seconds=5 --quiet >/dev/null 2>&1 &
BOT=$!
for _ in $(seq 1 100); do
  grep -q "ID 1 " <<<"$(bounded podman exec "$NAME-first" zindle-ctl --timeout=5 who)" && break
  sleep 0.1
done
answer=$(bounded podman exec "$NAME-first" zindle-ctl --timeout=5 ban 1)
wait "$BOT" || true
grep -q "has been kicked ... And banned!" <<<"$answer" || fail "ban answered: $answer"
banned=$(tr -d '\r' <"$DATA/bans.dat")
grep -qxE '([0-9]{1,3}\.){3}[0-9]{1,3}' <<<"$banned" || fail "bans.dat holds: $banned"
echo "banned $banned"
stop_container "$NAME-first"
# The image logs to standard output only: nothing grows on the volume.
[ ! -e "$DATA/server.log" ] || fail "the image wrote a log file on the volume"

echo "--- second start on the same volume"
# The operator's edit must survive: the seed never touches a used volume.
motd_changed=$(sed '2s/.*/Second start\r/' "$DATA/config.dat")
printf '%s\n' "$motd_changed" >"$DATA/config.dat"
# The first start ran on the example's password: its remote console was off.
grep -q "Remote console off: " <<<"$first" || fail "the example password did not turn the remote console off"
# For a log collector this time: one JSON object a line; named, limited and
# given a password as an operator would, by option and by a file (a
# Secret's, under Kubernetes).
printf 'a-password-of-our-own\n' >"$DATA/console.password"
chown 10001:10001 "$DATA/console.password"
chmod 600 "$DATA/console.password"
start_container "$NAME-second" --max-per-address=0 --log-format=json --name="Image Test Server" --max-players=4 \
  --password-file=/data/console.password
wait_for_log "$NAME-second" "Server initialized."
second=$(podman logs "$NAME-second" 2>&1)
grep -q "Server MOTD is set to Second start" <<<"$second" || fail "the edited config.dat was not read"
grep -q "Server name set to Image Test Server by --name" <<<"$second" || fail "--name was not taken"
grep -q "MaxPlayers set to 4 by --max-players" <<<"$second" || fail "--max-players was not taken"
! grep -q "Remote console off" <<<"$second" || fail "the password file did not turn the remote console on"
! grep -q "a-password-of-our-own" <<<"$second" || fail "the password was logged"
! grep -q "The working folder was empty" <<<"$second" || fail "the used volume was seeded again"
# The ban was read: a connection from the banned address is closed at once.
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
timeout 5 cat <&3 >/dev/null || true
exec 3<&-
wait_for_log "$NAME-second" "Refused connection from banned address $banned"
stop_container "$NAME-second"
# Every line a JSON object with its time's zone (UTC: the image has no
# zone of its own), LF alone, and the refusal with its address.
podman logs "$NAME-second" >"$WORK/second.log" 2>&1
python3 - "$WORK/second.log" "$banned" <<'PYTHON' || fail "the JSON log: $(head -c 2000 "$WORK/second.log")"
import json, re, sys
data = open(sys.argv[1], "rb").read()
assert b"\r" not in data, "a CR in the JSON log"
lines = data.decode("utf-8").split("\n")
assert lines[-1] == "", "the log does not end with a line end"
objects = [json.loads(line) for line in lines[:-1]]
assert len(objects) > 10, len(objects)
for item in objects:
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00", item["time"]), item
    assert item["level"] in ("info", "warning", "error"), item
refused = [item for item in objects if item["text"].startswith("Refused connection from banned address")]
assert refused and refused[0]["address"] == sys.argv[2] and refused[0]["level"] == "warning", refused
PYTHON
[ ! -e "$DATA/server.log" ] || fail "the JSON log wrote a log file on the volume"
echo "image test passed"
