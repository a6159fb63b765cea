#!/usr/bin/env bash
# first_client.sh BUILD_DIR SOURCE_DIR CC CMAKE
# The README's first client, line for line with a scratch prefix: its code
# taken out of README.md (the indented block after "Saved as
# `build/first_client.c`"), built against the installed library through
# pkg-config with the rpath from the .pc file (no LD_LIBRARY_PATH) into the
# build directory, and run in a private network namespace with lo at
# 65535: it makes a context, connects and sends. The run path it gets is a
# clean one. Then the same client where lo keeps the stock MTU of 65536:
# creation is refused, naming the MTU found and the largest accepted. Exit
# 77 (skip) only where a private network namespace is not permitted.
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" --component zelvo >/dev/null
"$cmake" --install "$build" --prefix "$prefix" --component platform >/dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# The scratch directory stands for the source root; build/ in it for the
# build directory the README names.
cd "$work"
mkdir build
awk '/Saved as `build\/first_client.c`/ { on = 1; next }
     on == 1 && /^    / { on = 2 }
     on == 2 && /^[^ ]/ { exit }
     on == 2 { sub(/^    /, ""); print }' "$src/README.md" >build/first_client.c
grep -q 'int main' build/first_client.c
"$cc" build/first_client.c -o build/first_client $(pkg-config --cflags --libs zelvo) \
    -Wl,-rpath,"$(pkg-config --variable=libdir zelvo)"
unset LD_LIBRARY_PATH
test "$(pkg-config --variable=libdir zelvo)" = "$prefix/lib"
readelf -d build/first_client | grep -E 'R(UN)?PATH' | grep -qF "[$prefix/lib]"

if ! unshare -r -n true 2>/dev/null; then
  echo "private network namespace not permitted"
  exit 77
fi
timeout -k 5 90 unshare -r -n sh -c 'ip link set lo mtu 65535 up && exec build/first_client' >out.txt
grep -qx 'received "hello"' out.txt

rc=0
timeout -k 5 90 unshare -r -n sh -c 'ip link set lo up && exec build/first_client' >out.txt 2>err.txt || rc=$?
cat err.txt
test "$rc" -eq 1
grep -q "zelvocini failed: op \[unsupp_mtu\] loc \[zelvovifconf\] info \[requested interface lo mtu not supported (mtu 65536, largest accepted 65535). Check output from 'ip addr' command\]" err.txt
echo "the README's first client built from the installed library connected and sent; the stock lo was refused with its MTU"
