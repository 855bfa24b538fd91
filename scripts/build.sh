#!/usr/bin/env bash
# Configures and builds the release build into the folder given (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
# ccache keeps compiled objects between builds, also between checkouts in other folders.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Objects of a checkout in another folder match: paths below the checkout are hashed
  # relative to it, and the working folder of a -g build is left out of the hash.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$root/$dir" -j"$(nproc)"
