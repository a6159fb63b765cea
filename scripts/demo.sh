#!/usr/bin/env bash
# Builds the demo client and runs it in a private network namespace whose
# loopback interface is up with an MTU the library accepts.
#   scripts/demo.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

build="${1:-$root/build}"
zelvo_install_deps
zelvo_make_build_dir "$build"
cmake -S "$root" -B "$build"
cmake --build "$build" -j"$(nproc)" --target zelvo_demo

# Without root, a user namespace gives the rights to make the network one.
ns=(unshare -n)
[ "$(id -u)" -eq 0 ] || ns=(unshare -r -n)
PATH="$PATH:/sbin:/usr/sbin" exec "${ns[@]}" sh -c 'ip link set lo mtu 65535 up && exec "$1"' \
  zelvo-demo "$build/examples/zelvo_demo"
