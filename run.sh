#!/usr/bin/env bash
# Builds the server and starts it in server/, which is prepared from examples/
# on first use. An operator's files there are never overwritten.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
# Only what the server needs: the test libraries are test.sh's business.
zindle_install_packages "${ZINDLE_RUN_PACKAGES[@]}"
zindle_build -DZINDLE_BUILD_TESTS=OFF
# Only on first use: afterwards server/ belongs to the operator, and a file
# removed or changed there stays as the operator left it.
if [ ! -e server ]; then
  mkdir server
  cp examples/maps.list examples/*.dat examples/zindle.conf server/  # the configurations and the maps
fi
cd server
exec ../build/zindle-server "$@"
