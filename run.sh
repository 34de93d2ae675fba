#!/usr/bin/env bash
# Builds the server and starts it in server/, which is prepared from examples/
# on first use. An operator's files there are never overwritten.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
zindle_install_packages
zindle_build -DZINDLE_BUILD_TESTS=OFF
mkdir -p server
for file in examples/config.dat examples/maps.list examples/*.dat; do
  target="server/$(basename "$file")"
  [ -e "$target" ] || cp "$file" "$target"
done
cd server
exec ../build/zindle-server "$@"
