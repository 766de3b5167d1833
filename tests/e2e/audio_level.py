#!/usr/bin/env python3
"""Level and pitch of the last moments of SDL's disk audio output (raw
interleaved 32-bit float, stereo, 48 kHz).  Usage: audio_level.py FILE [SECONDS]
Prints "<rms> <frequency in Hz>" of the left channel."""
import array
import math
import os
import sys

RATE, CHANNELS = 48000, 2


def main() -> int:
    path = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 0.2
    frames = int(RATE * seconds)
    size = os.path.getsize(path)
    want = frames * CHANNELS * 4
    start = max(0, (size - want) // (CHANNELS * 4) * (CHANNELS * 4))
    samples = array.array("f")
    with open(path, "rb") as f:
        f.seek(start)
        data = f.read(want)
    samples.frombytes(data[: len(data) // 4 * 4])
    left = samples[0::CHANNELS]
    if not left:
        print("0 0")
        return 0
    rms = math.sqrt(sum(x * x for x in left) / len(left))
    rising = sum(1 for a, b in zip(left, left[1:]) if a < 0.0 <= b)
    print(f"{rms:.5f} {rising * RATE / len(left):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
