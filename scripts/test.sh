#!/usr/bin/env bash
# Builds and runs every test: the release tree (native, peer and JVM tests), then the native tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded ones under ThreadSanitizer,
# then (with clang) bounded libFuzzer runs of the fuzz targets under ASan/UBSan.
#   scripts/test.sh            all four passes
#   KIV_TEST_PASSES="release" scripts/test.sh   only some of them (release, asan, tsan, fuzz)
# Environment: KIV_JOBS (default: the number of cores, at most 12).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores=$(nproc)
jobs="${KIV_JOBS:-$(( cores < 12 ? cores : 12 ))}"
passes="${KIV_TEST_PASSES:-release asan tsan fuzz}"
status=0

run_pass() {
  local name="$1" build="$root/build/$1"; shift
  local ctest_args=("$@")
  echo "=== test pass: $name"
  cmake -S "$root" -B "$build" -G Ninja "${CMAKE_ARGS[@]}" > "$root/build/$name-configure.log" \
    || { cat "$root/build/$name-configure.log"; return 1; }
  # shellcheck disable=SC2086
  # Called as `run_pass ... || status=1`, so errexit is off in here: a failed build must end the
  # pass, or ctest would run the binaries of an earlier build.
  ninja -C "$build" -j "$jobs" ${BUILD_TARGETS:-} || return 1
  (cd "$build" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}")
}

mkdir -p "$root/build"
for pass in $passes; do
  case "$pass" in
    release)
      CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
      run_pass release || status=1 ;;
    asan)
      CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZER=address,undefined -DKIV_BUILD_BENCHMARKS=OFF)
      run_pass asan -L native || status=1 ;;
    tsan)
      CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZER=thread -DKIV_BUILD_BENCHMARKS=OFF)
      run_pass tsan -L threaded || status=1 ;;
    fuzz)
      # Only the fuzz targets are built with clang; without clang the replay runs of the other passes stand.
      if command -v clang++ > /dev/null; then
        CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                    -DKIV_SANITIZER=address,undefined -DKIV_BUILD_BENCHMARKS=OFF)
        BUILD_TARGETS=kiv_fuzz_targets run_pass fuzz -L fuzz || status=1
      else
        echo "=== test pass: fuzz skipped (no clang++)"
      fi ;;
    *) echo "unknown test pass: $pass"; exit 2 ;;
  esac
done
exit $status
