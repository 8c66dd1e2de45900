# Which pelko-hub a bench runs, sourced by the bench/run-hub-* scripts once
# they have set `root` and `build`: it sets `hub` to the build's program, or,
# when PELKO_BENCH_HUB names a copy (of an earlier build, to compare), to
# that copy.
# A copy is the program of one build, self-contained as the build makes it:
#
#   mkdir /tmp/hub-before && cp build/main/hub/pelko-hub /tmp/hub-before/
#   PELKO_BENCH_HUB=/tmp/hub-before/pelko-hub bench/run-hub-http
#
# A program linked to libhub_core.so, as earlier builds made it, needs that
# build's library beside it and runs through bench/hub-copy: its run path
# names the build it came from, so a copy run as it is would load that
# build's current library, not its own.

if [ -z "${PELKO_BENCH_HUB:-}" ]; then
  hub=$build/hub/pelko-hub
else
  [ -x "$PELKO_BENCH_HUB" ] || { echo "$(basename "$0"): $PELKO_BENCH_HUB is missing" >&2; exit 1; }
  PELKO_BENCH_HUB=$(realpath "$PELKO_BENCH_HUB")
  export PELKO_BENCH_HUB
  if ! readelf -d "$PELKO_BENCH_HUB" | grep -q 'Shared library: \[libhub_core\.so\]'; then
    # A self-contained program (what the build makes beside the library)
    # runs as it is.
    hub=$PELKO_BENCH_HUB
    echo "hub: $PELKO_BENCH_HUB"
  else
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
fi

# The hub reaches the test hosts' networks alone (libs/testing/probe-deny.list),
# as the tests' hubs do, unless the caller gives a deny list of its own.
PELKO_PROBE_DENY=${PELKO_PROBE_DENY:-$(cat "$root/libs/testing/probe-deny.list")}
export PELKO_PROBE_DENY
