# Shared by run.sh and test.sh: install what the build needs, then build.
# shellcheck shell=bash

ZINDLE_PACKAGES=(g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev libgtest-dev libbenchmark-dev faketime)

zindle_install_packages() {
  local missing=()
  local package
  for package in "${ZINDLE_PACKAGES[@]}"; do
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
