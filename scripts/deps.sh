# Sourced by the other scripts: installs the build and test tools that are
# missing (Debian, as root); otherwise says what is missing. The README's
# tool list names the same ones.

zelvo_install_deps() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v make >/dev/null 2>&1 || missing+=(make)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  command -v python3 >/dev/null 2>&1 || missing+=(python3)
  command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  command -v ip >/dev/null 2>&1 || [ -x /sbin/ip ] || missing+=(iproute2)
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing: ${missing[*]} (install them, or run as root on Debian)" >&2
  fi
}

# Creates a build directory that git ignores by itself.
zelvo_make_build_dir() {
  mkdir -p "$1"
  [ -f "$1/.gitignore" ] || echo '*' >"$1/.gitignore"
}
