#!/usr/bin/env bash
# The main job: builds the release tree and runs the demo, a Java program that loads
# libKivAudio.so through System.loadLibrary, sets the log file and level and prints the version,
# then makes a call on the embedded loopback media service and prints what happens.
#   scripts/demo.sh [log file [log level [log size in KB]]]
# Environment: KIV_BUILD_DIR (default build/release), KIV_JOBS (default 8), KIV_DEMO_CALL=0 to print
# the version only.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KIV_BUILD_DIR:-$root/build/release}"
jobs="${KIV_JOBS:-8}"

# Same tree and build type as the release test pass, so neither rebuilds the other's work.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" -j "$jobs" KivAudio kiv_demo

# The call needs the loopback tool (built with the tests).
if [ "${KIV_DEMO_CALL:-1}" != "0" ] && ninja -C "$build" -t targets all | grep -q '^kiv_channel_loopback:'; then
  ninja -C "$build" -j "$jobs" kiv_channel_loopback
  export KIV_DEMO_LOOPBACK="$build/tests/native/channel_engine/kiv_channel_loopback"
fi

# The platform's Android log goes to a file, so the terminal shows what the demo prints.
mkdir -p "$build/demo"
export KIV_ANDROID_LOG_PATH="${KIV_ANDROID_LOG_PATH:-$build/demo/android.log}"

if [ $# -eq 0 ]; then
  set -- "$build/demo/kiv-demo.log" 2 512
fi

exec java -Djava.library.path="$build/lib" \
  -cp "$build/java/kiv-demo.jar:$build/java/kivaudio-sdk.jar" \
  KivDemo "$@"
