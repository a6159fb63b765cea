#!/usr/bin/env bash
# first_client.sh BUILD_DIR SOURCE_DIR CC CMAKE
# The README's first client, line for line with a scratch prefix: the demo
# built against the installed library through pkg-config with the rpath
# from the .pc file (no LD_LIBRARY_PATH), run in a private network
# namespace with lo at 65535. Then the same client where lo keeps the stock
# MTU of 65536: creation is refused, naming the MTU found and the largest
# accepted. Exit 77 (skip) only where a private network namespace is not
# permitted.
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" --component zelvo >/dev/null
"$cmake" --install "$build" --prefix "$prefix" --component platform >/dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cd "$work"
"$cc" "$src/examples/zelvo_demo.c" -o zelvo_demo $(pkg-config --cflags --libs zelvo) \
    -Wl,-rpath,"$(pkg-config --variable=libdir zelvo)"
unset LD_LIBRARY_PATH

if ! unshare -r -n true 2>/dev/null; then
  echo "private network namespace not permitted"
  exit 77
fi
timeout -k 5 90 unshare -r -n sh -c 'ip link set lo mtu 65535 up && exec ./zelvo_demo' >out.txt
grep -q "summary: 7 of 7 messages intact" out.txt

rc=0
timeout -k 5 90 unshare -r -n sh -c 'ip link set lo up && exec ./zelvo_demo' >out.txt 2>err.txt || rc=$?
cat err.txt
test "$rc" -eq 1
grep -q "op \[unsupp_mtu\] loc \[zelvovifconf\] info \[requested interface lo mtu not supported (mtu 65536, largest accepted 65535). Check output from 'ip addr' command\]" err.txt
echo "first client built from the installed library ran; the stock lo was refused with its MTU"
