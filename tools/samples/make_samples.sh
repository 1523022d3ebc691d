#!/usr/bin/env bash
# Speaks each line of sentences.txt into OUTDIR/sentenceN-16k.wav and
# sentenceN-8k.wav (16-bit PCM mono), and makes two files the demo host must
# refuse: a stereo one and one at 44.1 kHz.
set -euo pipefail
out=${1:?usage: make_samples.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
n=0
while IFS= read -r sentence; do
  [ -n "$sentence" ] || continue
  n=$((n + 1))
  espeak-ng -v en-us -w "$tmp/voice.wav" "$sentence"
  for rate in 16000 8000; do
    # -D: no dither, so the files are the same on every run.
    sox -D "$tmp/voice.wav" -r "$rate" -c 1 -b 16 -e signed-integer \
      "$out/sentence$n-$((rate / 1000))k.wav"
  done
done < "$here/sentences.txt"
sox -D "$out/sentence1-16k.wav" -c 2 "$out/stereo-16k.wav"
sox -D "$out/sentence1-16k.wav" -r 44100 "$out/mono-44k.wav"
