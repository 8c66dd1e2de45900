# Which pelko-hub a bench runs, sourced by the bench/run-hub-* scripts once
# they have set `root` and `build`: it sets `hub` to the build's program, or,
# when PELKO_BENCH_HUB names a copy (of an earlier build, to compare), to
# bench/hub-copy, which runs that copy with the libhub_core.so beside it.
# A copy is a folder holding pelko-hub and libhub_core.so of one build:
#
#   mkdir /tmp/hub-before && cp build/main/hub/pelko-hub build/main/hub/libhub_core.so /tmp/hub-before/
#   PELKO_BENCH_HUB=/tmp/hub-before/pelko-hub bench/run-hub-http
#
# The program's run path names the build it came from, so a copy run as it
# is loads that build's current library, not its own.

if [ -z "${PELKO_BENCH_HUB:-}" ]; then
  hub=$build/hub/pelko-hub
else
  [ -x "$PELKO_BENCH_HUB" ] || { echo "$(basename "$0"): $PELKO_BENCH_HUB is missing" >&2; exit 1; }
  PELKO_BENCH_HUB=$(realpath "$PELKO_BENCH_HUB")
  export PELKO_BENCH_HUB
  beside=$(dirname "$PELKO_BENCH_HUB")/libhub_core.so
  [ -f "$beside" ] || {
    echo "$(basename "$0"): no libhub_core.so beside $PELKO_BENCH_HUB: copy its build's library there" >&2
    exit 1
  }
  hub=$root/bench/hub-copy
  # What the loader takes for the copy, so that a library found elsewhere
  # (a run path the environment cannot override) is seen before it is measured.
  loaded=$(LD_LIBRARY_PATH=$(dirname "$beside")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
    ldd "$PELKO_BENCH_HUB" | awk '$1 == "libhub_core.so" { print $3 }')
  [ "$(realpath "${loaded:-/nonexistent}" 2>/dev/null)" = "$(realpath "$beside")" ] || {
    echo "$(basename "$0"): $PELKO_BENCH_HUB loads ${loaded:-no libhub_core.so}, not $beside" >&2
    exit 1
  }
  echo "hub: $PELKO_BENCH_HUB with $beside"
fi
