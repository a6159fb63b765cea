#!/usr/bin/env bash
# exchange.sh BUILD_DIR SRC_DIR CC CMAKE
# Builds msg_client.c against the installed header and library alone, with
# every warning an error, and runs it in a private network namespace whose
# loopback has the MTU the library accepts. Exit 77 (skip) only where a
# private network namespace is not permitted.
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" --component zelvo >/dev/null
"$cmake" --install "$build" --prefix "$prefix" --component platform >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libzelvo.so' | head -n 1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags zelvo) \
  "$src/msg_client.c" -o "$work/msg_client" $(pkg-config --libs zelvo)

if ! unshare --net true 2>/dev/null; then
  echo "private network namespace not permitted; run as root"
  exit 77
fi
rc=0
LD_LIBRARY_PATH=$libdir timeout -k 5 90 unshare --net sh -c \
  'ip link set lo mtu 65535 && ip link set lo up && exec "$0"' "$work/msg_client" || rc=$?
exit $rc
