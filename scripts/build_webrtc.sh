#!/usr/bin/env bash
# Builds WebRTC as production builds are (NDEBUG: debug checks off, position-independent code) from
# the Debian source package of the very version the machine has, and installs it under
# build/webrtc/install, where every build tree of this checkout finds it. The prebuilt archive of
# libtgowt-dev keeps WebRTC's debug checks live, and a packet from a peer could reach one of them.
#   scripts/build_webrtc.sh            builds it once; later calls see the stamp and return
# Environment: KIV_WEBRTC_DIR (install prefix, default build/webrtc/install), KIV_JOBS (default:
# cores, at most 12).
# The machine's apt configuration is left as it is: the deb-src entries are derived from its own
# sources into a scratch folder handed to apt through its Dir:: options.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$root/build/webrtc"
prefix="${KIV_WEBRTC_DIR:-$work/install}"
cores=$(nproc)
jobs="${KIV_JOBS:-$(( cores < 12 ? cores : 12 ))}"

version=$(dpkg-query -W -f='${Version}' libtgowt-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "build_webrtc: libtgowt-dev is not installed (run scripts/setup.sh)"; exit 1; }
stamp="$prefix/.kiv-webrtc-$version"
if [ -f "$stamp" ]; then
  echo "build_webrtc: release WebRTC $version present in $prefix"
  exit 0
fi

echo "build_webrtc: building release WebRTC $version (once per checkout)"
mkdir -p "$work"
apt_dir="$work/apt"
rm -rf "$apt_dir" && mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial"

# deb822 sources: the same entries with type deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources/$(basename "$f")"
done
# One-line sources: the same lines with deb-src.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
    > "$apt_dir/sources/$(basename "$f").list" || true
done

apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
          -o Dir::State::Lists="$apt_dir/lists" -o APT::Get::List-Cleanup=false)
apt-get "${apt_opts[@]}" update -q > "$work/apt-update.log" 2>&1 \
  || { cat "$work/apt-update.log"; exit 1; }

src="$work/src"
rm -rf "$src" && mkdir -p "$src"
(cd "$src" && apt-get "${apt_opts[@]}" source --download-only -q "libtgowt=$version") \
  > "$work/apt-source.log" 2>&1 || { cat "$work/apt-source.log"; exit 1; }
dsc=$(ls "$src"/*.dsc | head -n 1)
# dpkg-source applies Debian's patches.
(cd "$src" && dpkg-source --no-check -x "$dsc" tree) > "$work/dpkg-source.log" 2>&1 \
  || { cat "$work/dpkg-source.log"; exit 1; }

obj="$work/obj"
rm -rf "$obj"
cmake -S "$src/tree" -B "$obj" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DTG_OWT_USE_PROTOBUF=ON \
  -DTG_OWT_DLOPEN_PIPEWIRE=ON \
  -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" > "$work/configure.log" 2>&1 \
  || { tail -50 "$work/configure.log"; exit 1; }
start=$(date +%s)
ninja -C "$obj" -j "$jobs" > "$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
rm -rf "$prefix"
ninja -C "$obj" install > "$work/install.log" 2>&1 || { tail -50 "$work/install.log"; exit 1; }
echo "build_webrtc: built in $(( $(date +%s) - start )) s"
touch "$stamp"
