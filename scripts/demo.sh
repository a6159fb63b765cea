#!/usr/bin/env bash
# Builds the two-process demo client and runs it in a private network
# namespace whose loopback interface is up with an MTU the library accepts.
# Exits non-zero when a message arrived wrong or a step failed, 2 for a
# wrong command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<EOF
usage: scripts/demo.sh [--no-build] [BUILD-DIR] [-- DEMO-OPTIONS...]
Builds the demo (examples/zelvo_demo.c) in BUILD-DIR (default: build/ in the
source tree) and runs it in a private network namespace with lo up at MTU
65535 (a user namespace gives the rights when not run as root).
  --no-build   run the demo already built in BUILD-DIR
  -h, --help   this text
  --           the rest goes to the demo: -v prints the library's trace lines
EOF
}

refuse() {
  echo "demo.sh: $*" >&2
  usage >&2
  exit 2
}

build_it=1
build=
demo_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --no-build) build_it=0 ;;
    --) shift; demo_args=("$@"); break ;;
    -*) refuse "unknown option '$1'" ;;
    *)
      [ -z "$build" ] || refuse "one build directory only ('$build', then '$1')"
      build=$1
      ;;
  esac
  shift
done
build="${build:-$root/build}"

if [ "$build_it" -eq 1 ]; then
  . "$root/scripts/deps.sh"
  zelvo_install_deps
  zelvo_make_build_dir "$build"
  cmake -S "$root" -B "$build"
  cmake --build "$build" -j"$(nproc)" --target zelvo_demo
fi
demo="$build/examples/zelvo_demo"
if [ ! -x "$demo" ]; then
  echo "demo.sh: no demo at $demo (build it first, or leave out --no-build)" >&2
  exit 1
fi

# Without root, a user namespace gives the rights to make the network one.
ns=(unshare -n)
[ "$(id -u)" -eq 0 ] || ns=(unshare -r -n)
PATH="$PATH:/sbin:/usr/sbin" exec "${ns[@]}" sh -c 'ip link set lo mtu 65535 up && exec "$@"' \
  zelvo-demo "$demo" ${demo_args[@]+"${demo_args[@]}"}
