#!/usr/bin/env bash
# Builds the library, tests and benchmarks, then runs every test.
# Exits with CTest's status (or the full soak's), 2 for a wrong command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<EOF
usage: scripts/test.sh [--soak-full] [BUILD-DIR] [-DNAME=VALUE...] [-- CMAKE-ARGS...]
Configures and builds everything in BUILD-DIR (default: build/ in the source
tree) with as many compile jobs as processors, then runs every CTest test.
  --soak-full     also turn the end-to-end tests on and afterwards run the
                  loss soak with 100000 messages (about 30 minutes)
  -DNAME=VALUE    a CMake setting, e.g. -DZELVO_SANITIZE=ON
  --              the rest goes to CMake's configure step as it stands
  -h, --help      this text
Environment: ZELVO_CTEST_JOBS  parallel CTest jobs (default: processors)
             ZELVO_SOAK_MSGS   messages of the --soak-full run (100000)
             ZELVO_SOAK_SEED   seed of the --soak-full run (1)
EOF
}

refuse() {
  echo "test.sh: $*" >&2
  usage >&2
  exit 2
}

build=
cmake_args=()
soak_full=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --soak-full) soak_full=1; cmake_args+=("-DZELVO_E2E_TESTS=ON") ;;
    -D?*) cmake_args+=("$1") ;;
    --) shift; cmake_args+=("$@"); break ;;
    -*) refuse "unknown option '$1'" ;;
    *)
      [ -z "$build" ] || refuse "one build directory only ('$build', then '$1')"
      build=$1
      ;;
  esac
  shift
done
build="${build:-$root/build}"

. "$root/scripts/deps.sh"
zelvo_install_deps
zelvo_make_build_dir "$build"
jobs=$(nproc)
cmake -S "$root" -B "$build" ${cmake_args[@]+"${cmake_args[@]}"}
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"${ZELVO_CTEST_JOBS:-$jobs}"
if [ "$soak_full" -eq 1 ]; then
  # The program itself, without the CI run's time bound.
  ZELVO_SOAK_MSGS="${ZELVO_SOAK_MSGS:-100000}" "$build/tests/msg_soak"
fi
