#!/usr/bin/env python3
"""Launch of the real program to all rows in library.db: starts the binary
(under the X display it is given) with a data folder whose library.db
registers FOLDER, polls the database every 5 ms and prints the seconds until
it holds N tracks, then ends the program.
Usage: launch_import.py BINARY FOLDER N [RUNS]   (prints one line per run)"""
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time


def once(binary: str, folder: str, n: int) -> float:
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data", "tolvaren")
        os.makedirs(data)
        db_path = os.path.join(data, "library.db")
        db = sqlite3.connect(db_path)
        db.execute("CREATE TABLE folders (path TEXT PRIMARY KEY)")
        db.execute("INSERT INTO folders VALUES (?)", (folder,))
        db.commit()
        db.close()
        env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, "data"), SDL_AUDIODRIVER="disk",
                   SDL_DISKAUDIOFILE="/dev/null")
        start = time.monotonic()
        proc = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL)
        took = float("nan")
        try:
            db = None
            while time.monotonic() - start < 120:
                try:
                    if db is None:
                        db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=0.005)
                    count = db.execute("SELECT count(*) FROM tracks").fetchone()[0]
                    if count >= n:
                        took = time.monotonic() - start
                        break
                except sqlite3.Error:
                    pass  # the table is not there yet, or a write is under way
                time.sleep(0.005)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        return took


def main() -> int:
    binary, folder, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    for _ in range(runs):
        print(f"{once(binary, folder, n):.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
