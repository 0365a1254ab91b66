#!/usr/bin/env bash
# The main job: builds what the demo needs in the release tree and runs it, a Java program that
# loads libKivAudio.so through System.loadLibrary, sets the log file and level and prints the
# version, then makes a two-party voice call on the embedded loopback media service: alice's
# microphone says a speech recording (made here with espeak-ng) while bob listens, then they swap;
# both speakers write WAV files, and the demo prints a line a second and a summary.
#   scripts/demo.sh [--seconds N] [--loss PERCENT[:BURST]] [--music FILE] [--rate 16000|48000]
#                   [log file [log level [log size in KB]]]
# Files go to build/release/demo (KIV_DEMO_OUT). Environment: KIV_BUILD_DIR (default build/release),
# KIV_JOBS (default 4), KIV_DEMO_CALL=0 to print the version only.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KIV_BUILD_DIR:-$root/build/release}"
jobs="${KIV_JOBS:-4}"

# Same tree and build type as the release test pass, so neither rebuilds the other's work.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The library, its OpenSL ES stand-in, the SDK, the platform jar and the demo; the call needs the
# loopback service tool.
ninja -C "$build" -j "$jobs" KivAudio kiv_opensles kivaudio_sdk android_stubs kiv_demo kiv_channel_loopback >/dev/null

out="${KIV_DEMO_OUT:-$build/demo}"
mkdir -p "$out"
# The platform's Android log goes to a file, so the terminal shows what the demo prints.
export KIV_ANDROID_LOG_PATH="${KIV_ANDROID_LOG_PATH:-$out/android.log}"

options=()
rate=16000
while [ $# -gt 0 ] && [[ "$1" == --* ]]; do
  [ $# -ge 2 ] || { echo "demo.sh: $1 needs a value" >&2; exit 2; }
  [ "$1" = "--rate" ] && rate="$2"
  options+=("$1" "$2")
  shift 2
done
if [ $# -eq 0 ]; then
  set -- "$out/kiv-demo.log" 2 512
fi

if [ "${KIV_DEMO_CALL:-1}" != "0" ]; then
  export KIV_DEMO_LOOPBACK="$build/tests/native/channel_engine/kiv_channel_loopback"
  export KIV_DEMO_SPEECH="$out/speech-$rate.wav"
  "$root/scripts/demo_speech.sh" "$KIV_DEMO_SPEECH" "$rate"
  options+=(--out "$out")
fi

exec java -Djava.library.path="$build/lib" \
  -cp "$build/java/kiv-demo.jar:$build/java/kivaudio-sdk.jar:$build/java/android-stubs.jar" \
  KivDemo "${options[@]}" "$@"
