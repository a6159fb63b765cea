#!/usr/bin/env bash
# consume.sh BUILD_DIR SRC_DIR CC CMAKE
set -euo pipefail
build=$1 src=$2 cc=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" --component zelvo >/dev/null
"$cmake" --install "$build" --prefix "$prefix" --component platform >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libzelvo.so' | head -n 1)")
test -L "$libdir/libzelvo.so" && test -e "$libdir/libzelvo.so.3"

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags zelvo) "$src/client.c" \
  -o "$work/client_pc" $(pkg-config --libs zelvo)
LD_LIBRARY_PATH=$libdir "$work/client_pc"

# find_package
mkdir -p "$work/proj"
cat > "$work/proj/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.20)
project(client C)
find_package(zelvo 3 REQUIRED)
add_executable(client_cm "$src/client.c")
target_link_libraries(client_cm PRIVATE zelvo::zelvo)
CM
"$cmake" -S "$work/proj" -B "$work/proj/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$work/proj/build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/proj/build/client_cm"
echo "installed library consumed through pkg-config and find_package"
