#!/usr/bin/env python3
"""Records and examines what a PulseAudio sink played: raw interleaved 32-bit
float, stereo, 44.1 kHz.

  tone.py record FILE   runs parec on the sink "out"'s monitor into FILE until
                        SIGTERM or SIGINT; writes to FILE.first the wall-clock
                        time (ns since the epoch, as `date +%s%N`) at which the
                        first sounding frame reached the sink (as soon as it is
                        heard, and more exactly once the recording ends).
  tone.py gaps FILE [MIN_MS]
                        the tone in FILE: where it starts and ends (its first
                        and last sounding frames), its pitch, and every silence
                        longer than MIN_MS (3 by default) between the two.
                        Prints "tone START END HZ", "gaps COUNT TOTAL_MS" and
                        one "gap AT_S MS" line per silence.

A silence is a run of frames whose samples are all near zero in both channels
(below one part in ten thousand, about three steps of 16-bit sound): a tone's
own zero crossings last a frame or two.
"""
import array
import os
import signal
import subprocess
import sys
import time

RATE, CHANNELS, FRAME_BYTES = 44100, 2, 8
QUIET = 1e-4


def sounding_frame(samples: array.array) -> int:
    """Index of the first frame with a sample above QUIET, or -1."""
    for i, x in enumerate(samples):
        if x > QUIET or x < -QUIET:
            return i // CHANNELS
    return -1


def write_first(path: str, start: int, frame: int) -> None:
    with open(path + ".first.tmp", "w") as mark:
        mark.write(f"{start + frame * 1_000_000_000 // RATE}\n")
    os.replace(path + ".first.tmp", path + ".first")


def record(path: str) -> int:
    parec = subprocess.Popen(
        ["parec", "-d", "out.monitor", "--raw", "--format=float32le", f"--rate={RATE}",
         f"--channels={CHANNELS}", "--latency-msec=10"],
        stdout=subprocess.PIPE)
    stop = False

    def on_signal(_sig, _frame):
        nonlocal stop
        stop = True
        parec.terminate()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    # The sink plays in real time: frame i of the recording reached it at
    # start + i / RATE. A block read at time t ends at frame `total`, so
    # start <= t - total / RATE, with equality for a block read at once;
    # the smallest such bound over the recording is the start, however
    # late some blocks were read on a busy machine.
    start = None
    total = 0
    first = -1
    rest = b""
    with open(path, "wb") as out:
        while True:
            try:
                block = os.read(parec.stdout.fileno(), 4096)
            except InterruptedError:
                continue
            now = time.time_ns()
            if not block:
                break
            out.write(block)
            data = rest + block
            whole = len(data) // FRAME_BYTES * FRAME_BYTES
            rest = data[whole:]
            bound = now - (total + whole // FRAME_BYTES) * 1_000_000_000 // RATE
            start = bound if start is None else min(start, bound)
            if first < 0:
                samples = array.array("f")
                samples.frombytes(data[:whole])
                found = sounding_frame(samples)
                if found >= 0:
                    first = total + found
                    write_first(path, start, first)
            total += whole // FRAME_BYTES
    if first >= 0:
        write_first(path, start, first)
    parec.wait()
    return 0 if stop or parec.returncode == 0 else 1


def gaps(path: str, min_ms: float) -> int:
    samples = array.array("f")
    with open(path, "rb") as f:
        data = f.read()
    samples.frombytes(data[: len(data) // FRAME_BYTES * FRAME_BYTES])
    frames = len(samples) // CHANNELS
    left, right = samples[0::CHANNELS], samples[1::CHANNELS]
    loud = [abs(a) > QUIET or abs(b) > QUIET for a, b in zip(left, right)]
    try:
        start = loud.index(True)
    except ValueError:
        print("tone none")
        print("gaps 0 0.0")
        return 1
    end = frames - 1 - loud[::-1].index(True)
    min_frames = min_ms * RATE / 1000
    found = []
    run = 0
    for i in range(start, end + 1):
        if loud[i]:
            if run > min_frames:
                found.append((i - run, run))
            run = 0
        else:
            run += 1
    rising = sum(1 for a, b in zip(left[start:end], left[start + 1:end + 1]) if a < 0.0 <= b)
    hz = rising * RATE / max(1, end - start)
    print(f"tone {start / RATE:.3f} {end / RATE:.3f} {hz:.1f}")
    print(f"gaps {len(found)} {sum(n for _, n in found) * 1000 / RATE:.1f}")
    for at, n in found:
        print(f"gap {at / RATE:.3f} {n * 1000 / RATE:.1f}")
    return 0


def main() -> int:
    if len(sys.argv) >= 3 and sys.argv[1] == "record":
        return record(sys.argv[2])
    if len(sys.argv) >= 3 and sys.argv[1] == "gaps":
        return gaps(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 3.0)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
