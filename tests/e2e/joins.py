#!/usr/bin/env python3
"""Checks that SDL's disk audio output (raw interleaved 32-bit float, stereo,
48 kHz) holds one continuous tone where consecutive files were played.
Usage: joins.py FILE LENGTH_TOLERANCE_FRAMES STEP_TOLERANCE PART_FRAMES...
PART_FRAMES are the parts' lengths at 48 kHz. Prints the length error, the
longest run of silence inside the sound, and at each join the largest
sample-to-sample step there against the signal's own on either side (10 ms);
exits 1 when the length is off by more than the tolerance (a negative
tolerance: not checked, the sound ran on) or a join's step exceeds the
signal's own by more than STEP_TOLERANCE."""
import array
import sys

RATE, CHANNELS = 48000, 2
QUIET = 1e-4


def main() -> int:
    path, length_tol, step_tol = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    parts = [int(a) for a in sys.argv[4:]]
    expected = sum(parts)
    samples = array.array("f")
    with open(path, "rb") as f:
        data = f.read()
    samples.frombytes(data[: len(data) // (4 * CHANNELS) * (4 * CHANNELS)])
    left = samples[0::CHANNELS]
    loud = [i for i in range(len(left)) if abs(left[i]) > QUIET]
    if not loud:
        print("FAIL: no sound in the output")
        return 1
    start, end = loud[0], loud[-1] + 1
    sound = left[start:end]
    length = len(sound)
    step = lambda i: abs(sound[i] - sound[i - 1]) if 0 < i < length else 0.0
    gap = run = 0
    for x in sound:
        run = run + 1 if abs(x) < 1e-3 else 0
        gap = max(gap, run)
    error = length - expected
    print(f"length {length} frames, expected {expected}: error {error} frames ({error * 1000 / RATE:.3f} ms); "
          f"longest silence inside {gap} frames ({gap * 1000 / RATE:.2f} ms)")
    ok = True
    join = 0
    worst_excess = 0.0
    for part in parts[:-1]:
        join += part
        # The join lies within a millisecond of where the parts' lengths put it.
        at = max(step(i) for i in range(join - 48, join + 49))
        around = [step(i) for i in list(range(join - 528, join - 48)) + list(range(join + 49, join + 529))]
        own = max(around)
        worst_excess = max(worst_excess, at - own)
        print(f"  join at {join * 1000 / RATE:.1f} ms: step {at:.4f}, the signal's own {own:.4f}")
        if at > own + step_tol:
            print(f"FAIL: a step of {at:.4f} at the join where the signal's own is {own:.4f} (tolerance {step_tol})")
            ok = False
    if length_tol >= 0 and abs(error) > length_tol:
        print(f"FAIL: the length is off by {error} frames (tolerance {length_tol})")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
