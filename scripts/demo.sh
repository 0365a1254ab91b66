#!/usr/bin/env bash
# The main job: builds the release tree and runs the demo, a Java program that loads
# libKivAudio.so through System.loadLibrary, sets the log file and level and prints the version.
#   scripts/demo.sh [log file [log level [log size in KB]]]
# Environment: KIV_BUILD_DIR (default build/release), KIV_JOBS (default 8).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KIV_BUILD_DIR:-$root/build/release}"
jobs="${KIV_JOBS:-8}"

# Same tree and build type as the release test pass, so neither rebuilds the other's work.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" -j "$jobs" KivAudio kiv_demo

if [ $# -eq 0 ]; then
  mkdir -p "$build/demo"
  set -- "$build/demo/kiv-demo.log" 2 512
fi

exec java -Djava.library.path="$build/lib" \
  -cp "$build/java/kiv-demo.jar:$build/java/kivaudio-sdk.jar" \
  KivDemo "$@"
