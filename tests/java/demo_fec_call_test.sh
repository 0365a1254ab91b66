#!/usr/bin/env bash
# The system's audio FEC end to end: two engines (the demo's parties, each in its own JVM) in a call
# through the loopback media service, alice mixing music in (music quality, so repair packets go
# with her audio), the service dropping a share of the audio and its repair packets in runs on the
# way to bob. The same call runs twice at once, FEC on and FEC off; with FEC the lost packets are
# rebuilt before they are due, so bob's speaker plays far fewer lost or concealed frames and a
# closer copy of the music than without it.
#   demo_fec_call_test.sh <java> <library dir> <class path> <loopback tool> <scratch dir> <repo root>
set -euo pipefail
java="$1" libdir="$2" classpath="$3" tool="$4" scratch="$5" root="$6"
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*"; exit 1; }
"$root/scripts/demo_speech.sh" "$scratch/speech.wav" 16000
# A plucked-string tune whose notes do not repeat in a pattern (one clear cross-correlation peak).
notes=(C4 A4 E3 G5 D4 B3 F4 C5 A3 E5 G3 D5 B4 F3 C3 A5)
parts=()
for i in "${!notes[@]}"; do
  sox -n -r 16000 -b 16 -c 1 "$scratch/note-$i.wav" synth 0.375 pluck "${notes[$i]}" 2>/dev/null
  parts+=("$scratch/note-$i.wav")
done
sox "${parts[@]}" "$scratch/music.wav"
export KIV_DEMO_LOOPBACK="$tool"
loss=20:2
call() {  # call <fec on|off>
  KIV_ANDROID_LOG_PATH="$scratch/$1-android.log" "$java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$classpath" \
    KivDemo --speech "$scratch/speech.wav" --music "$scratch/music.wav" --seconds 10 --loss "$loss" --fec "$1" \
    --out "$scratch/$1" "$scratch/$1-demo.log" 2 512 >"$scratch/$1-terminal.txt" 2>&1
}
set +e
call on & on_pid=$!
call off & off_pid=$!
wait "$on_pid"; on_status=$?
wait "$off_pid"; off_status=$?
set -e
for fec in on off; do echo "--- FEC $fec"; grep '^demo: bob heard' "$scratch/$fec-terminal.txt" || true; done
[ "$on_status" -eq 0 ] || fail "the call with FEC exited with $on_status (see $scratch/on-terminal.txt)"
[ "$off_status" -eq 0 ] || fail "the call without FEC exited with $off_status (see $scratch/off-terminal.txt)"
if grep -El 'WARNING in native method|FATAL ERROR in native method|WARNING: JNI local refs' "$scratch"/*/*-stderr.log; then
  fail "JNI misuse in a party"
fi
value() { sed -n "s/^alice->bob\.$2=//p" "$scratch/$1/summary.txt"; }
for fec in on off; do [ -s "$scratch/$fec/summary.txt" ] || fail "no summary with FEC $fec"; done
active=$(value on active_frames) on_missing=$(value on missing_frames) off_missing=$(value off missing_frames)
on_snr=$(value on segmental_snr_db) off_snr=$(value off segmental_snr_db)
echo "music frames $active: lost or concealed $on_missing with FEC, $off_missing without; segmental SNR $on_snr / $off_snr dB"
[ "$active" -ge 200 ] || fail "only $active active music frames"
[ "$(value on windows_matching)" -eq "$(value on windows)" ] || fail "with FEC not every window matches"
# Without FEC a fifth of the packets is gone; with it only what was lost before any repair could come.
awk -v a="$on_missing" -v b="$off_missing" 'BEGIN { exit !(b >= 1.5 * a && b - a >= 20) }' \
  || fail "FEC did not close the gaps: $on_missing lost or concealed frames with it, $off_missing without"
awk -v a="$on_snr" -v b="$off_snr" 'BEGIN { exit !(a > b + 1.0) }' \
  || fail "FEC did not bring the music closer: $on_snr dB with it, $off_snr dB without"
echo "PASS"
