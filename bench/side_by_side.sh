#!/bin/sh
# The side-by-side benchmark, run by hand (never in the test run): the built tavlo-host against ffmpeg's
# x11grab + libx265 on a private dummy Xorg and against a GStreamer x265enc consumer of a virtual monitor
# on a private headless mutter, 0 and 4 busy loops, three interleaved repetitions; prints a table and the
# ratios host/peer. Arguments go to the program (tavlo-side-by-side --help lists them), for example
#   bench/side_by_side.sh --desktops x11 --heights 1080 --reps 1
# BUILD names the build folder (default: build).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
cmake --build "$build" --parallel 4 --target tavlo-side-by-side tavlo-host >/dev/null
exec "$build/bench/tavlo-side-by-side" "$@"
