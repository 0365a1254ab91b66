#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  openjdk-17-jdk-headless junit4 libhamcrest-java
  libtgowt-dev
  libopus-dev libspeexdsp-dev libsoundtouch-dev liblz4-dev libc-ares-dev libssl-dev
  libasio-dev librtmp-dev libisal-dev nlohmann-json3-dev libconcurrentqueue-dev libcpp-httplib-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx libnginx-mod-rtmp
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
