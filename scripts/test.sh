#!/usr/bin/env bash
# Builds the library, tests and benchmarks, then runs every test.
#   scripts/test.sh [build-dir] [-Dcmake-option ...] [--soak-full]
# The build directory defaults to build/ in the source tree. --soak-full
# turns the end-to-end tests on and afterwards runs the loss soak with
# 100000 messages (ZELVO_SOAK_MSGS overrides the count).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

build="$root/build"
cmake_args=()
soak_full=0
for arg in "$@"; do
  case "$arg" in
    --soak-full) soak_full=1; cmake_args+=("-DZELVO_E2E_TESTS=ON") ;;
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
if [ "$soak_full" -eq 1 ]; then
  # The program itself, without the CI run's time bound.
  ZELVO_SOAK_MSGS="${ZELVO_SOAK_MSGS:-100000}" "$build/tests/msg_soak"
fi
