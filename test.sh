#!/usr/bin/env bash
# Builds the server and every test, then runs them all through ctest.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
zindle_install_packages
zindle_build -DZINDLE_BUILD_TESTS=ON
cd build
ctest --output-on-failure -j2 --timeout 300
