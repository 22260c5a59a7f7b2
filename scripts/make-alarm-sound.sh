#!/usr/bin/env bash
# Makes src/check/alarm_sound.wav, the alarm the program plays when the product is in stock.
#
# The sound is our own: five rounds of a two-tone "ding-dong" chime (B5 then G5, each note a
# fundamental with two weaker overtones and a decaying tail), about 5.25 seconds in all, peaking
# just under full scale so it is noticed across a room. It is stored as Microsoft ADPCM, one
# channel, 22050 samples per second, in 512-byte blocks of 1012 samples, which keeps the image
# embedded in the program small (about 58 KB).
#
# Needs sox (scripts/install-deps.sh installs it). The output is reproducible: no dither is added.
set -euo pipefail
cd "$(dirname "$0")/.."

out=src/check/alarm_sound.wav
rate=22050
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

calc() { awk "BEGIN { print $1 }"; }

# note FILE FREQUENCY SECONDS: one chime stroke, a 3 ms attack and a logarithmic decay.
note() {
  local file=$1 freq=$2 length=$3
  sox -n -r "$rate" -c 3 -b 32 "$file" \
    synth "$length" sine "$freq" sine "$(calc "$freq * 2")" sine "$(calc "$freq * 3")" \
    remix 1v0.60,2v0.25,3v0.12 \
    fade l 0.003 "$length" "$(calc "$length - 0.003")"
}

note "$work/high.wav" 988 0.55
note "$work/low.wav" 784 0.70

# One round of 1.05 s: the high stroke, then the low one 0.35 s later over its tail.
sox "$work/low.wav" "$work/low-late.wav" pad 0.35
sox -m "$work/high.wav" "$work/low-late.wav" "$work/round.wav"

# Five rounds, normalised to -1 dBFS, then encoded.
sox "$work/round.wav" "$work/rounds.wav" repeat 4 gain -n -1
sox -D "$work/rounds.wav" -r "$rate" -c 1 -e ms-adpcm "$out"

# Check the header the program relies on: walk the RIFF chunks and read the "fmt " fields.
u16() { od -An -t u2 -j "$2" -N 2 "$1" | tr -d ' '; }
u32() { od -An -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
tag() { dd if="$1" bs=1 skip="$2" count=4 status=none; }

fail() { echo "make-alarm-sound: $out: $*" >&2; exit 1; }
[ "$(tag "$out" 0)" = RIFF ] && [ "$(tag "$out" 8)" = WAVE ] || fail "not a RIFF/WAVE file"
size=$(stat -c %s "$out")
offset=12 fmt_offset= data_size=
while [ $((offset + 8)) -le "$size" ]; do
  id=$(tag "$out" "$offset")
  length=$(u32 "$out" $((offset + 4)))
  case "$id" in
    "fmt ") fmt_offset=$((offset + 8)) ;;
    data) data_size=$length ;;
  esac
  offset=$((offset + 8 + length + length % 2))
done
[ -n "$fmt_offset" ] || fail "no fmt chunk"
[ -n "$data_size" ] || fail "no data chunk"
format_tag=$(u16 "$out" "$fmt_offset")
channels=$(u16 "$out" $((fmt_offset + 2)))
samples_per_second=$(u32 "$out" $((fmt_offset + 4)))
block_align=$(u16 "$out" $((fmt_offset + 12)))
bits_per_sample=$(u16 "$out" $((fmt_offset + 14)))
samples_per_block=$(u16 "$out" $((fmt_offset + 18)))
[ "$format_tag" = 2 ] || fail "format tag $format_tag, expected 2 (Microsoft ADPCM)"
[ "$channels" = 1 ] || fail "$channels channels, expected 1"
[ "$samples_per_second" = "$rate" ] || fail "$samples_per_second samples/s, expected $rate"
[ "$block_align" = 512 ] || fail "block align $block_align, expected 512"
[ "$bits_per_sample" = 4 ] || fail "$bits_per_sample bits per sample, expected 4"
[ "$samples_per_block" = 1012 ] || fail "$samples_per_block samples per block, expected 1012"

echo "make-alarm-sound: wrote $out ($size bytes, $data_size bytes of sound," \
  "$(soxi -D "$out") s)"
