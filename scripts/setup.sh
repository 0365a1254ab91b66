#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, then builds the release
# WebRTC archive once for this checkout (scripts/build_webrtc.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  openjdk-17-jdk-headless junit4 libhamcrest-java
  libtgowt-dev dpkg-dev
  # What the release WebRTC build needs beyond the runtime libraries.
  libasound2-dev libdrm-dev libgbm-dev libpipewire-0.3-dev libpulse-dev protobuf-compiler yasm
  libopus-dev libspeexdsp-dev libsoundtouch-dev liblz4-dev libc-ares-dev libssl-dev
  libasio-dev librtmp-dev libisal-dev nlohmann-json3-dev libconcurrentqueue-dev libcpp-httplib-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  libgtest-dev libgmock-dev libbenchmark-dev
  libavformat-dev libavcodec-dev libavutil-dev
  nginx libnginx-mod-rtmp
  # Test material and fuzzing: real speech, sound measurement, clang's libFuzzer.
  espeak-ng sox clang libclang-rt-14-dev
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

"$root/scripts/build_webrtc.sh"
