#!/usr/bin/env bash
# Builds the library, tests and benchmarks, then runs every test.
#   scripts/test.sh [build-dir] [-Dcmake-option ...]
# The build directory defaults to build/ in the source tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

build="$root/build"
cmake_args=()
for arg in "$@"; do
  case "$arg" in
    -*) cmake_args+=("$arg") ;;
    *) build="$arg" ;;
  esac
done

zelvo_install_deps
zelvo_make_build_dir "$build"
jobs=$(nproc)
cmake -S "$root" -B "$build" "${cmake_args[@]}"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"${ZELVO_CTEST_JOBS:-$jobs}"
