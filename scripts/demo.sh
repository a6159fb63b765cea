#!/usr/bin/env bash
# Builds the two-process demo client and runs it in a private network
# namespace whose loopback interface is up with an MTU the library accepts.
# Exits non-zero when a message arrived wrong or a step failed, 2 for a
# wrong command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo_kit.sh"

usage() {
  cat <<USAGE
usage: scripts/demo.sh [--no-build] [BUILD-DIR] [-- DEMO-OPTIONS...]
Builds the demo (examples/zelvo_demo.c) in BUILD-DIR (default: build/ in the
source tree) and runs it in a private network namespace with lo up at MTU
65535 (a user namespace gives the rights when not run as root).
  --no-build   run the demo already built in BUILD-DIR
  -h, --help   this text
  --           the rest goes to the demo: -v prints the library's trace lines
USAGE
}

zelvo_demo_parse demo.sh "$@"
zelvo_demo_build zelvo_demo
demo="$build/examples/zelvo_demo"
zelvo_demo_need demo.sh "$demo" demo
zelvo_demo_exec zelvo-demo "$demo" ${demo_args[@]+"${demo_args[@]}"}
