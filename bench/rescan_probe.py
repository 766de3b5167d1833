#!/usr/bin/env python3
"""Watches one start of the real program (bench/rescan.sh runs it inside Xvfb):
   rescan_probe.py SECONDS BIN
Starts BIN (the environment chooses its data folder and preloads
first_frame_probe.so with FIRST_FRAME_PROBE_CONTINUE), samples its threads
every 2 ms and prints one line of figures, in ms since the process started:
  first_frame scan_end scanner_cpu process_cpu
scan_end: when the "scanner" thread was last seen (-1: never seen);
scanner_cpu: that thread's CPU time; process_cpu: the whole process's CPU
time after SECONDS."""
import os
import re
import signal
import subprocess
import sys
import time

seconds, binary = float(sys.argv[1]), sys.argv[2]
hz = os.sysconf("SC_CLK_TCK")


def boot_ms():
    return time.clock_gettime(time.CLOCK_BOOTTIME) * 1000.0


def stat_fields(path):
    with open(path) as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()  # fields from the third on


proc = subprocess.Popen([binary], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
start = None
while start is None:
    try:
        start = int(stat_fields(f"/proc/{proc.pid}/stat")[19]) * 1000.0 / hz
    except (OSError, IndexError):
        time.sleep(0.001)

scanner_tid, scan_end, scanner_cpu = None, -1.0, 0.0
while boot_ms() - start < seconds * 1000.0:
    seen = False
    try:
        tids = os.listdir(f"/proc/{proc.pid}/task")
    except OSError:
        break
    for tid in tids:
        try:
            with open(f"/proc/{proc.pid}/task/{tid}/comm") as f:
                if f.read().strip() != "scanner":
                    continue
            with open(f"/proc/{proc.pid}/task/{tid}/schedstat") as f:
                scanner_cpu = int(f.read().split()[0]) / 1e6
            seen = True
            scan_end = boot_ms() - start
        except OSError:
            pass
    time.sleep(0.002)

fields = stat_fields(f"/proc/{proc.pid}/stat")
process_cpu = (int(fields[11]) + int(fields[12])) * 1000.0 / hz
proc.send_signal(signal.SIGTERM)
try:
    _, err = proc.communicate(timeout=10)
except subprocess.TimeoutExpired:
    proc.kill()
    _, err = proc.communicate()
m = re.search(rb"first frame after (\d+) ms", err)
first = float(m.group(1)) if m else -1.0
print(f"{first:.0f} {scan_end:.0f} {scanner_cpu:.1f} {process_cpu:.0f}")
