#!/usr/bin/env bash
# The call-quality benchmark: the demo's two-party call (two engines in two JVMs through the
# loopback media service, the OpenSL ES stand-in saying and recording WAV files in real time) run
# once per condition, one table row each; then the cost of a party for 2, 4 and 8 talkers in one
# room beside the bare components it runs, and its resident size over a long call and across
# join/leave cycles.
#   bench/call_quality_bench.sh   KIV_BENCH_SECONDS per call (default 16), KIV_BENCH_LONG_SECONDS for
#                                 the long call (default 300), KIV_BENCH_ROWS a regex picking quality
#                                 rows by "rate|what|down|up|fec", KIV_BENCH_PARTS among
#                                 "quality cost memory" (default all)
# Run it inside a network namespace of its own: it binds 127.0.27.1 and 127.0.28.1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KIV_BUILD_DIR:-$root/build/release}"
seconds="${KIV_BENCH_SECONDS:-16}"
long_seconds="${KIV_BENCH_LONG_SECONDS:-300}"
rows="${KIV_BENCH_ROWS:-.}"
sections="${KIV_BENCH_PARTS:-quality cost memory}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "${KIV_JOBS:-4}" KivAudio kiv_opensles kivaudio_sdk android_stubs kiv_demo \
  kiv_channel_loopback call_components_bench >/dev/null

work="$build/bench/call-quality"
mkdir -p "$work"
export KIV_ANDROID_LOG_PATH="$work/android.log"
export KIV_DEMO_LOOPBACK="$build/tests/native/channel_engine/kiv_channel_loopback"

# The recordings: espeak-ng's speech, and a plucked-string tune for music quality whose notes do
# not repeat in a pattern, so that its cross-correlation has one clear peak.
for rate in 16000 48000; do
  "$root/scripts/demo_speech.sh" "$work/speech-$rate.wav" "$rate"
  if [ ! -s "$work/music-$rate.wav" ]; then
    notes=(C4 A4 E3 G5 D4 B3 F4 C5 A3 E5 G3 D5 B4 F3 C3 A5 E4 G4 D3 B5 F5 C6 A2 E2 G2 D6 B2 F2 C2 A6 E6 G6)
    parts=()
    for i in "${!notes[@]}"; do
      sox -n -r "$rate" -b 16 -c 1 "$work/note-$i.wav" synth 0.375 pluck "${notes[$i]}" 2>/dev/null
      parts+=("$work/note-$i.wav")
    done
    sox "${parts[@]}" "$work/music-$rate.wav"
    rm -f "${parts[@]}"
  fi
done

call() {  # call <out dir> <demo options...>
  local out="$1"
  shift
  rm -rf "$out"
  java -Djava.library.path="$build/lib" \
    -cp "$build/java/kiv-demo.jar:$build/java/kivaudio-sdk.jar:$build/java/android-stubs.jar" \
    KivDemo --out "$out" "$@" "$out.log" 2 512 >"$out.terminal" 2>&1 || true
}
value() { sed -n "s/^$2=//p" "$1/summary.txt" 2>/dev/null | head -1; }

if [[ " $sections " == *" quality "* ]]; then
echo "Call quality: alice -> bob, $seconds s calls (turn of each side: $(( (seconds - 4) / 2 )) s)"
printf '%-7s %-6s %-14s %-4s | %8s %8s %8s | %6s %6s %7s %6s | %8s %7s\n' \
  rate what loss fec delay_ms median max active lost windows gap_ms segSNR LSD_dB
# rate|what|downlink loss|uplink loss|fec; "voice3" is voice in audio mode 3 (48 kHz capture, gain control)
conditions=(
  "16000|voice|0|0|on"
  "16000|voice|5|0|on"
  "16000|voice|20|0|on"
  "16000|voice|20|0|off"
  "16000|voice|20:5|0|on"
  "16000|voice|0|5|on"
  "16000|voice|0|20|on"
  "16000|voice|0|20:5|on"
  "48000|voice|0|0|on"
  "48000|voice|20|0|on"
  "48000|voice3|0|0|on"
  "16000|music|0|0|on"
  "16000|music|5|0|on"
  "16000|music|20|0|on"
  "16000|music|20|0|off"
  "16000|music|20:5|0|on"
  "48000|music|0|0|on"
  "48000|music|20|0|on"
  "48000|music|20|0|off"
)
n=0
for c in "${conditions[@]}"; do
  IFS='|' read -r rate what down up fec <<<"$c"
  n=$((n + 1))
  [[ "$c" =~ $rows ]] || continue
  out="$work/condition-$n"
  options=(--rate "$rate" --seconds "$seconds" --speech "$work/speech-$rate.wav" --loss "$down" --uplink-loss "$up" --fec "$fec")
  [ "$what" = music ] && options+=(--music "$work/music-$rate.wav")
  [ "$what" = voice3 ] && options+=(--audio-mode 3)
  call "$out" "${options[@]}"
  d='alice->bob'
  loss="down $down"
  [ "$up" != 0 ] && loss="up $up"
  [ "$down" = 0 ] && [ "$up" = 0 ] && loss="none"
  if [ -s "$out/summary.txt" ]; then
    printf '%-7s %-6s %-14s %-4s | %8.0f %8.0f %8.0f | %6s %6s %3s/%-3s %6s | %8.1f %7.1f\n' "$rate" "$what" "$loss" "$fec" \
      "$(value "$out" "$d.delay_ms")" "$(value "$out" "$d.delay_median_ms")" "$(value "$out" "$d.delay_max_ms")" \
      "$(value "$out" "$d.active_frames")" "$(value "$out" "$d.missing_frames")" \
      "$(value "$out" "$d.windows_matching")" "$(value "$out" "$d.windows")" "$(value "$out" "$d.longest_gap_ms")" \
      "$(value "$out" "$d.segmental_snr_db")" "$(value "$out" "$d.lsd_db")"
  else
    printf '%-7s %-6s %-14s %-4s | call failed, see %s\n' "$rate" "$what" "$loss" "$fec" "$out.terminal"
  fi
done
echo "(delay_ms: mouth-to-ear at the cross-correlation peak of the whole turn; median/max over 200 ms blocks;"
echo " lost: active 10 ms frames lost, concealed or not matching; windows: one-second windows that match;"
echo " gap_ms: the longest run of lost active frames)"
fi

if [[ " $sections " == *" cost "* ]]; then
echo
echo "Cost of a party (16 kHz voice, $seconds s calls), mean over the room's parties"
printf '%-8s | %16s %8s %16s %10s\n' talkers cpu_s_per_call_s threads switches_per_s rss_kb
for talkers in 2 4 8; do
  out="$work/talkers-$talkers"
  call "$out" --rate 16000 --seconds "$seconds" --speech "$work/speech-16000.wav" --talkers "$talkers"
  awk -F= '
    /\.cpu=/ { cpu += $2; n++ } /\.wall=/ { wall += $2 } /\.threads=/ { thr += $2 }
    /\.switches=/ { sw += $2 } /\.rss_kb=/ { rss += $2 }
    END { if (n) printf "%-8s | %16.3f %8.0f %16.0f %10.0f\n", '"$talkers"', cpu / wall, thr / n, sw / wall, rss / n;
          else print "'"$talkers"'        | call failed" }' "$out/summary.txt" 2>/dev/null || echo "$talkers        | call failed"
done
echo
echo "Bare components on the same frames, driven directly (one party's work per call second):"
"$build/bench/call_components_bench" "$work/speech-16000.wav"

fi

if [[ " $sections " == *" memory "* ]]; then
echo
echo "Resident memory: a ${long_seconds} s call, and 50 join/leave cycles of one engine"
out="$work/long"
call "$out" --rate 16000 --seconds "$long_seconds" --speech "$work/speech-16000.wav"
printf 'long call: alice %s kB at the start, %s kB at the end; bob %s kB -> %s kB\n' \
  "$(value "$out" alice.rss_start_kb)" "$(value "$out" alice.rss_kb)" "$(value "$out" bob.rss_start_kb)" "$(value "$out" bob.rss_kb)"
out="$work/cycles"
call "$out" --rate 16000 --seconds 8 --speech "$work/speech-16000.wav" --cycles 50
printf 'join/leave: alice %s kB after the first cycle, %s kB after the 50th\n' \
  "$(value "$out" alice.rss_first_kb)" "$(value "$out" alice.rss_last_kb)"
fi
