#!/usr/bin/env bash
# Builds the two-process demo client and runs it in a private network
# namespace whose loopback interface is up with an MTU the library accepts.
# Exits non-zero when a message arrived wrong or a step failed.
#   scripts/demo.sh [build-dir]
#   scripts/demo.sh --no-build build-dir   (run an already built demo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build_it=1
if [ "${1:-}" = "--no-build" ]; then
  build_it=0
  shift
fi
build="${1:-$root/build}"
if [ "$build_it" -eq 1 ]; then
  . "$root/scripts/deps.sh"
  zelvo_install_deps
  zelvo_make_build_dir "$build"
  cmake -S "$root" -B "$build"
  cmake --build "$build" -j"$(nproc)" --target zelvo_demo
fi

# Without root, a user namespace gives the rights to make the network one.
ns=(unshare -n)
[ "$(id -u)" -eq 0 ] || ns=(unshare -r -n)
PATH="$PATH:/sbin:/usr/sbin" exec "${ns[@]}" sh -c 'ip link set lo mtu 65535 up && exec "$1"' \
  zelvo-demo "$build/examples/zelvo_demo"
