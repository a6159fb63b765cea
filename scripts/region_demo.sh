#!/usr/bin/env bash
# Builds the two-process memory-region client and the RDS stand-in and runs
# the client in a private network namespace whose loopback interface is up
# with an MTU the library accepts: a copy with immediate data and RPCs
# answered into the caller's region, over UDP and then over RDS (the
# stand-in, through ZELVO_SOCKLIB). Exits non-zero when a byte landed wrong
# or a step failed, 2 for a wrong command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo_kit.sh"

usage() {
  cat <<USAGE
usage: scripts/region_demo.sh [--no-build] [BUILD-DIR] [-- DEMO-OPTIONS...]
Builds the region demo (examples/zelvo_region_demo.c) and the RDS stand-in
(tests/rdsstub, libzelvords.so) in BUILD-DIR (default: build/ in the source
tree) and runs the demo in a private network namespace with lo up at MTU
65535 (a user namespace gives the rights when not run as root), with
ZELVO_SOCKLIB naming the stand-in for its RDS half.
  --no-build   run what is already built in BUILD-DIR
  -h, --help   this text
  --           the rest goes to the demo: -v prints the library's trace lines,
               --udp-only leaves out the RDS half
USAGE
}

zelvo_demo_parse region_demo.sh "$@"
zelvo_demo_build zelvo_region_demo zelvords
demo="$build/examples/zelvo_region_demo"
rdslib="$build/tests/libzelvords.so"
zelvo_demo_need region_demo.sh "$demo" "region demo"
case " ${demo_args[*]-} " in
  *" --udp-only "*) ;;
  *) zelvo_demo_need region_demo.sh "$rdslib" "RDS stand-in (built with the tests)" ;;
esac
export ZELVO_SOCKLIB="$rdslib"
zelvo_demo_exec zelvo-region-demo "$demo" ${demo_args[@]+"${demo_args[@]}"}
