# Sourced by the demo scripts (demo.sh, region_demo.sh): their command line,
# the build of their targets, and the run of a demo in a private network
# namespace whose lo is up at an MTU the library accepts. The sourcing
# script sets root and defines usage before it calls these.

# zelvo_demo_refuse SCRIPT TEXT: a wrong command line, exit 2.
zelvo_demo_refuse() {
  echo "$1: $2" >&2
  usage >&2
  exit 2
}

# zelvo_demo_parse SCRIPT ARGS...: sets build_it (0 with --no-build), build
# (default: build/ in the source tree) and demo_args (what follows --).
zelvo_demo_parse() {
  local script=$1
  shift
  build_it=1
  build=
  demo_args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      -h|--help) usage; exit 0 ;;
      --no-build) build_it=0 ;;
      --) shift; demo_args=("$@"); break ;;
      -*) zelvo_demo_refuse "$script" "unknown option '$1'" ;;
      *)
        [ -z "$build" ] || zelvo_demo_refuse "$script" "one build directory only ('$build', then '$1')"
        build=$1
        ;;
    esac
    shift
  done
  build="${build:-$root/build}"
}

# zelvo_demo_build TARGETS...: configures and builds them unless --no-build.
zelvo_demo_build() {
  [ "$build_it" -eq 1 ] || return 0
  . "$root/scripts/deps.sh"
  zelvo_install_deps
  zelvo_make_build_dir "$build"
  cmake -S "$root" -B "$build"
  cmake --build "$build" -j"$(nproc)" --target "$@"
}

# zelvo_demo_need SCRIPT FILE WHAT: ends with exit 1 when FILE is missing.
zelvo_demo_need() {
  if [ ! -e "$2" ]; then
    echo "$1: no $3 at $2 (build it first, or leave out --no-build)" >&2
    exit 1
  fi
}

# zelvo_demo_exec NAME PROGRAM ARGS...: replaces the script with PROGRAM in
# a private network namespace (a user namespace gives the rights when not
# run as root).
zelvo_demo_exec() {
  local name=$1
  shift
  local ns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || ns=(unshare -r -n)
  PATH="$PATH:/sbin:/usr/sbin" exec "${ns[@]}" sh -c 'ip link set lo mtu 65535 up && exec "$@"' \
    "$name" "$@"
}
