#!/usr/bin/env bash
# The demo's call end to end, short: both parties must hear the other's speech (checked against
# the microphone recordings), the terminal must show the live lines and the summary, and neither
# WebRTC's own log lines nor missing platform classes may show. Options after the sixth argument go
# to the demo (`--rate 48000 --audio-mode 3`); with them no run of lost speech frames may be longer
# than 200 ms, nor may more than a fifth of the speech frames be lost or fail to match (the codec
# alone leaves some voiced frames below the analysis' waveform match).
#   demo_call_test.sh <java> <library dir> <class path> <loopback tool> <scratch dir> <repo root> [demo options]
set -euo pipefail
java="$1" libdir="$2" classpath="$3" tool="$4" scratch="$5" root="$6"
shift 6
options=("$@")
rate=16000
for ((i = 0; i + 1 < ${#options[@]}; i++)); do [ "${options[$i]}" = --rate ] && rate="${options[$((i + 1))]}"; done
rm -rf "$scratch"
mkdir -p "$scratch"
"$root/scripts/demo_speech.sh" "$scratch/speech.wav" "$rate"
export KIV_DEMO_LOOPBACK="$tool" KIV_ANDROID_LOG_PATH="$scratch/android.log"
set +e
"$java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$classpath" KivDemo --speech "$scratch/speech.wav" \
  ${options[@]+"${options[@]}"} --seconds 10 --out "$scratch/call" "$scratch/kiv-demo.log" 2 512 >"$scratch/terminal.txt" 2>&1
status=$?
set -e
cat "$scratch/terminal.txt"
fail() { echo "FAIL: $*"; exit 1; }
[ "$status" -eq 0 ] || fail "the demo exited with $status"
grep -q '^V_VIDEO_' "$scratch/terminal.txt" || fail "no version line"
grep -Eq '^ *[0-9]+ s \| alice: quality tx .* packets sent [0-9]+ received [0-9]+ lost [0-9]+' "$scratch/terminal.txt" \
  || fail "no live line"
grep -q '^demo: bob heard ' "$scratch/terminal.txt" || fail "no summary"
# WebRTC's lines carry their source file ("(rnn.cc:98): ..."); the engine's own log goes to files.
if grep -Eq '\([a-z0-9_]+\.(cc|h):[0-9]+\)|Noise cancellation|jni class not found|kiv_debug' "$scratch/terminal.txt"; then
  fail "log lines reached the terminal"
fi
# The parties run with the demo's class path: the platform jar must be on it, and JNI stay clean.
if grep -l 'jni class not found' "$scratch"/call/*-android.log; then fail "platform classes missing"; fi
if grep -El 'WARNING in native method|FATAL ERROR in native method|WARNING: JNI local refs' \
    "$scratch"/call/*-stderr.log; then
  fail "JNI misuse in a party"
fi
for f in alice-speaker.wav bob-speaker.wav; do [ -s "$scratch/call/$f" ] || fail "no $f"; done
# Each direction: most of the speech arrived, every second of it matching what was said, with a
# plausible delay.
summary="$scratch/call/summary.txt"
value() { sed -n "s/^$1=//p" "$summary"; }
for dir in 'alice->bob' 'bob->alice'; do
  sent=$(value "$dir.sent_s") heard=$(value "$dir.heard_s") delay=$(value "$dir.delay_ms")
  windows=$(value "$dir.windows") matching=$(value "$dir.windows_matching")
  awk -v s="$sent" -v h="$heard" 'BEGIN { exit !(s >= 2.0 && h >= 0.7 * s) }' || fail "$dir heard $heard of $sent s"
  [ "$windows" -ge 2 ] && [ "$matching" -eq "$windows" ] || fail "$dir: $matching of $windows windows match"
  awk -v d="$delay" 'BEGIN { exit !(d >= 10 && d <= 500) }' || fail "$dir mouth-to-ear $delay ms"
  if [ ${#options[@]} -gt 0 ]; then
    active=$(value "$dir.active_frames") missing=$(value "$dir.missing_frames") gap=$(value "$dir.longest_gap_ms")
    awk -v a="$active" -v m="$missing" 'BEGIN { exit !(a > 0 && m <= 0.2 * a) }' \
      || fail "$dir lost $missing of $active active frames"
    [ "$gap" -le 200 ] || fail "$dir lost $gap ms of speech in a row"
  fi
done
echo "PASS"
