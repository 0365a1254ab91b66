#!/usr/bin/env bash
# Makes the speech recording the demo's microphones say: espeak-ng's voice, mono 16-bit at the
# call's rate. Kept once made.
#   scripts/demo_speech.sh OUT.wav [rate]
set -euo pipefail
out="$1"
rate="${2:-16000}"
[ -s "$out" ] && exit 0
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
espeak-ng -s 150 -w "$tmp/voice.wav" \
  "Hello, this is a voice call on the loopback media service. One, two, three, four, five. Can you hear me clearly?"
sox -G "$tmp/voice.wav" -r "$rate" -c 1 -b 16 "$tmp/speech.wav"
mv "$tmp/speech.wav" "$out"
