#!/usr/bin/env bash
# Builds the server's container image with buildah, from scratch: no base
# image is pulled. Usage: image/build.sh [TAG]   (default zindle-server:latest)
#
# The image holds the four programs (zindle-server, zindle-ctl, zindle-map,
# zindle-replay), exactly the shared libraries they load, the dynamic loader, the CA
# certificates, the example configuration and maps, and user and group lines
# for the unprivileged user zindle (10001) it runs as. The server runs in
# /data, a volume: the first start on an empty one copies the examples into
# it (--seed-from), and later starts leave it as the operator made it. The
# log goes to standard output only (--log-file=off): nothing in a container
# rotates a log file, which would grow on the volume for ever; an argument
# --log-file=PATH after the image's name brings it back, --log-format=json
# makes it one JSON object a line for a collector.
#
# The image's labels say the two versions, as the server itself says them
# (zindle-server --version): org.opencontainers.image.version the build's own
# (the sources' git description, or "unknown"), zindle.protocol.version the
# protocol's that clients speak (3000).
#
# The programs come from a Release build in build-image/ (built here when
# needed, without the tests), or from the build folder ZINDLE_IMAGE_BUILD_DIR
# names, which must hold every installed program built already.
# SOURCE_DATE_EPOCH, or else the time of the last commit, dates the image and
# its files: the same sources and libraries give the same image.
#
# What it needs is installed as run.sh installs its packages: buildah, the
# CA certificates and what building the server takes (as root with apt-get;
# otherwise the apt-get line is printed). Podman, where it is, tells the
# size printed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/common.sh"
TAG=${1:-zindle-server:latest}
EXAMPLES=/usr/share/zindle-server/examples
# The libraries the server loads with dlopen, so ldd does not see them: the
# version check's libcurl (src/version/version_check.cpp) and the status
# server's libmicrohttpd (src/net/http_status_server.cpp), and the match
# history's libpq (src/history/libpq_library.cpp).
DLOPENED=(libcurl.so.4 libmicrohttpd.so.12 libpq.so.5)
CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt

zindle_install_packages "${ZINDLE_RUN_PACKAGES[@]}" buildah ca-certificates

if [ -n "${ZINDLE_IMAGE_BUILD_DIR:-}" ]; then
  BUILD=$ZINDLE_IMAGE_BUILD_DIR
else
  BUILD=$ROOT/build-image
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZINDLE_BUILD_TESTS=OFF >/dev/null
  # Everything the build folder's "cmake --install" installs, not only the
  # four programs the image takes: the install below wants every installed
  # target built (zindle-bots among them), and a fresh clone has no other
  # build to take them from. On every core, unless CMAKE_BUILD_PARALLEL_LEVEL
  # says how many jobs.
  cmake --build "$BUILD" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
fi

STAGE=$(mktemp -d "${TMPDIR:-/tmp}/zindle-image-XXXXXX")
CONTAINER=
cleanup() {
  [ -n "$CONTAINER" ] && buildah rm "$CONTAINER" >/dev/null 2>&1
  rm -rf "$STAGE"
}
trap cleanup EXIT

# The programs as "cmake --install" lays them out, stripped.
DESTDIR=$STAGE/install cmake --install "$BUILD" --prefix /usr --strip >/dev/null
ROOTFS=$STAGE/rootfs
mkdir -p "$ROOTFS/usr/bin" "$ROOTFS$EXAMPLES" "$ROOTFS/etc/ssl/certs" "$STAGE/data"
for program in zindle-server zindle-ctl zindle-map zindle-replay; do
  [ -x "$STAGE/install/usr/bin/$program" ] || { echo "image/build.sh: $program is not built in $BUILD" >&2; exit 1; }
  cp "$STAGE/install/usr/bin/$program" "$ROOTFS/usr/bin/"
done
# The versions of the server the image holds, from the server itself.
versions=$("$ROOTFS/usr/bin/zindle-server" --version)
protocol_version=$(sed -n '1s/^zindle-server \([^ ]*\)$/\1/p' <<<"$versions")
build_version=$(sed -n '2s/^build \([^ ]*\).*$/\1/p' <<<"$versions")
if [ -z "$protocol_version" ] || [ -z "$build_version" ]; then
  echo "image/build.sh: zindle-server --version said: $versions" >&2
  exit 1
fi
# Only what the server reads (config.dat, maps.list, the maps): the notes and
# the service unit are for hosts.
cp "$STAGE/install$EXAMPLES"/maps.list "$STAGE/install$EXAMPLES"/*.dat "$STAGE/install$EXAMPLES"/zindle.conf \
  "$ROOTFS$EXAMPLES/"

# Every library under the name the loader looks for it by, with the loader
# itself: what ldd lists for the programs, and the dlopen'ed libraries with
# what ldd lists for them. Those are taken from the folder of the programs'
# own C library, so they are of the same architecture.
programs=("$ROOTFS"/usr/bin/*)
dlopened=()
libc=$(ldd "${programs[0]}" | awk '$1 == "libc.so.6" { print $3 }')
for name in "${DLOPENED[@]}"; do
  path=$(dirname "$libc")/$name
  [ -e "$path" ] || { echo "image/build.sh: $path is not installed (see scripts/common.sh)" >&2; exit 1; }
  dlopened+=("$path")
done
libraries=$( (printf '%s\n' "${dlopened[@]}"; ldd "${programs[@]}" "${dlopened[@]}") | awk '
  /:$/ { next }
  /not found/ { print "MISSING " $1; next }
  $2 == "=>" && $3 ~ /^\// { print $3; next }
  $1 ~ /^\// { print $1 }' | sort -u)
if grep -q '^MISSING' <<<"$libraries"; then
  echo "image/build.sh: libraries not found: $(grep '^MISSING' <<<"$libraries" | cut -d' ' -f2 | tr '\n' ' ')" >&2
  exit 1
fi
# The loader is what the kernel starts, so it alone must be executable.
loader=$(readelf -l "$ROOTFS/usr/bin/zindle-server" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
while IFS= read -r library; do
  install -D -m "$([ "$library" = "$loader" ] && echo 0755 || echo 0644)" "$(readlink -f "$library")" "$ROOTFS$library"
done <<<"$libraries"
[ -x "$ROOTFS$loader" ] || { echo "image/build.sh: the loader $loader is not among the libraries" >&2; exit 1; }

cp "$(readlink -f "$CA_BUNDLE")" "$ROOTFS$CA_BUNDLE"
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\nzindle:x:10001:10001:zindle server:/data:/usr/sbin/nologin\n' \
  >"$ROOTFS/etc/passwd"
printf 'root:x:0:\nzindle:x:10001:\n' >"$ROOTFS/etc/group"
# glibc's own default without this file asks DNS before /etc/hosts, which
# podman fills with the container's names; files first, as on a host.
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$ROOTFS/etc/nsswitch.conf"

EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 0)}
find "$ROOTFS" "$STAGE/data" -exec touch -h -d "@$EPOCH" {} +

CONTAINER=$(buildah from --format docker scratch)
buildah copy --quiet "$CONTAINER" "$ROOTFS" / >/dev/null
buildah copy --quiet --chown 10001:10001 "$CONTAINER" "$STAGE/data" /data >/dev/null
# The health check pings the server through its control socket: the server
# answers under the lock its main loop holds for a pass, so a loop that is
# stuck fails the check even while the process lives; a ping is not logged.
buildah config \
  --user 10001:10001 \
  --workingdir /data \
  --volume /data \
  --port 6789/tcp \
  --port 6789/udp \
  --stop-signal SIGTERM \
  --entrypoint "[\"/usr/bin/zindle-server\", \"--seed-from=$EXAMPLES\", \"--log-file=off\"]" \
  --cmd '[]' \
  --healthcheck 'CMD /usr/bin/zindle-ctl --socket=/data/zindle.sock --timeout=2 --ping' \
  --healthcheck-interval 10s \
  --healthcheck-timeout 5s \
  --healthcheck-start-period 5s \
  --healthcheck-retries 3 \
  --label org.opencontainers.image.title=zindle-server \
  --label org.opencontainers.image.description="Dedicated server of the zindle 2D shooter" \
  --label org.opencontainers.image.version="$build_version" \
  --label zindle.protocol.version="$protocol_version" \
  "$CONTAINER"
buildah commit --quiet --format docker --timestamp "$EPOCH" --rm "$CONTAINER" "$TAG" >/dev/null
CONTAINER=

# Uncompressed, as podman counts it; without podman, the files' own size.
size=$(podman image inspect --format '{{.Size}}' "$TAG" 2>/dev/null || du -sb "$ROOTFS" | cut -f1)
echo "Built $TAG (build $build_version, protocol $protocol_version):" \
  "$(awk -v b="$size" 'BEGIN { printf "%.1f MB (%d bytes)", b / 1000000, b }') uncompressed"
