#!/usr/bin/env bash
# The system's audio FEC end to end: two engines (the demo's parties, each in its own JVM) in a call
# through the loopback media service, alice mixing music in (music quality, so repair packets go
# with her audio), the service dropping a share of the audio and its repair packets in runs on the
# way to bob. The music is a tone that changes pitch every 20 ms (ToneSteps), so every step bob's
# speaker plays either carries its own pitch or was lost and concealed. The same call runs twice at
# once, FEC on and FEC off: with FEC the lost packets are rebuilt before they are due and bob hears
# every step; without it a share of the steps is gone.
#   demo_fec_call_test.sh <java> <library dir> <class path> <loopback tool> <scratch dir> <repo root>
#                         <test jar>
set -euo pipefail
java="$1" libdir="$2" classpath="$3" tool="$4" scratch="$5" root="$6" tests="$7"
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*"; exit 1; }
"$root/scripts/demo_speech.sh" "$scratch/speech.wav" 16000
# Alice's music turn of a 16 s call lasts 6 s; the music lasts 5 s. Its first second goes while the
# listener's buffer grows to the music delay (the playout stretches), and its last may not be played
# out before the mixing ends: the steps from 1.0 s to 3.4 s are judged.
"$java" -cp "$tests" com.kivaudio.sdk.test.ToneSteps write "$scratch/music.wav" 16000 5
export KIV_DEMO_LOOPBACK="$tool"
loss=20:2
call() {  # call <fec on|off>
  KIV_ANDROID_LOG_PATH="$scratch/$1-android.log" "$java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$classpath" \
    KivDemo --speech "$scratch/speech.wav" --music "$scratch/music.wav" --seconds 16 --loss "$loss" --fec "$1" \
    --out "$scratch/$1" "$scratch/$1-demo.log" 2 512 >"$scratch/$1-terminal.txt" 2>&1
}
heard() {  # heard <fec on|off>: "steps N matching M"
  "$java" -cp "$tests" com.kivaudio.sdk.test.ToneSteps count "$scratch/music.wav" "$scratch/$1/bob-speaker.wav" 50 170
}
# One pair of calls; a broken call fails at once, a judgement that does not hold returns 1.
attempt() {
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
  for fec in on off; do [ -s "$scratch/$fec/bob-speaker.wav" ] || fail "bob's speaker wrote nothing with FEC $fec"; done
  read -r _ steps _ on_heard <<<"$(heard on)"
  read -r _ _ _ off_heard <<<"$(heard off)"
  echo "steps of the music bob heard: $on_heard of $steps with FEC, $off_heard without"
  # Blocks lose far fewer packets than they have repair packets, so with FEC every step is there
  # but the few a loaded machine's playout stalls may cost.
  awk -v h="$on_heard" -v s="$steps" 'BEGIN { exit !(h >= 0.92 * s) }' || { why="with FEC bob heard $on_heard of $steps steps"; return 1; }
  # Without it the lost packets' steps are gone (about a tenth of them, less what the codec's own
  # concealment saves).
  awk -v h="$off_heard" -v s="$steps" -v a="$on_heard" 'BEGIN { exit !(a - h >= 0.04 * s) }' \
    || { why="without FEC bob still heard $off_heard of $steps steps ($on_heard with FEC)"; return 1; }
}
# Real-time calls on a shared machine: a stall can cost a run, so the judgement gets three runs; a
# receiver that does not rebuild fails every one of them.
why=""
for run in 1 2 3; do
  if attempt; then echo "PASS"; exit 0; fi
  echo "run $run not judged good: $why"
done
fail "$why"
