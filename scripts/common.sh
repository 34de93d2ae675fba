# Shared by run.sh and test.sh: install what the build needs, then build.
# shellcheck shell=bash

# What building and running the server and its tools needs (run.sh).
ZINDLE_RUN_PACKAGES=(g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev libpng-dev)
# The status server (--status): HTTP from GNU libmicrohttpd.
ZINDLE_RUN_PACKAGES+=(libmicrohttpd-dev)
# The match history: SQLite, and libpq for PostgreSQL.
ZINDLE_RUN_PACKAGES+=(libsqlite3-dev libpq-dev)
# Replays: compressed with zstd.
ZINDLE_RUN_PACKAGES+=(libzstd-dev)
# What the tests and benchmarks add (test.sh); systemd brings systemd-analyze,
# which checks the service unit.
ZINDLE_TEST_PACKAGES=(libgtest-dev libbenchmark-dev faketime systemd)
# The status server's tests: promtool and a real Prometheus, and a headless
# browser that loads the live page; cpp-httplib is their HTTP client.
ZINDLE_TEST_PACKAGES+=(prometheus chromium libcpp-httplib-dev)
# The container image (image/build.sh) and its test: buildah builds it,
# podman runs it with runc (crun refuses hybrid cgroups), netavark and
# iptables publish its ports, and the CA certificates go into it.
ZINDLE_TEST_PACKAGES+=(buildah podman runc netavark iptables ca-certificates)
# The deployment manifests' test (deploy/) parses them with python3-yaml.
ZINDLE_TEST_PACKAGES+=(python3-yaml)
# The installed logrotate file's tests run logrotate itself.
ZINDLE_TEST_PACKAGES+=(logrotate)
# The match history's tests: the sqlite3 shell reads what was written, and a
# throw-away PostgreSQL cluster receives matches.
ZINDLE_TEST_PACKAGES+=(sqlite3 postgresql)
# The replay bench (bench/replay_servers.sh) decompresses each block of a
# replay file with the zstd command to check that the file is whole.
ZINDLE_TEST_PACKAGES+=(zstd)
# The honest players' test (tests/e2e/honest_play_e2e_test.cpp) puts a slow,
# lossy link between two network namespaces: VDE hubs joined by a wire
# filter that delays and drops (the kernel here has no netem).
ZINDLE_TEST_PACKAGES+=(vde-switch vde-wirefilter)
ZINDLE_PACKAGES=("${ZINDLE_RUN_PACKAGES[@]}" "${ZINDLE_TEST_PACKAGES[@]}")
# The sanitizer builds of CI (.ci/run) and the fuzz targets: clang with its
# sanitizer and libFuzzer runtimes.
ZINDLE_SANITIZER_PACKAGES=(clang libclang-rt-14-dev)

# Installs the named packages that are missing; without names, all of them.
zindle_install_packages() {
  local wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${ZINDLE_PACKAGES[@]}")
  local missing=()
  local package
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

zindle_build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build build -j"$(nproc)"
}
