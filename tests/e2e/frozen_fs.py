#!/usr/bin/env python3
"""A read-only FUSE mirror of a folder that can be frozen on command, as a
network share whose server stops answering: while the file FLAG exists,
every operation on the mount waits (the caller hangs in the kernel), and
goes on once FLAG is removed; while FLAG.slow exists, each takes 20 ms more,
as over a slow link.  Nothing is cached by the kernel (no attribute
or entry cache, direct reads), so a frozen mount blocks every stat, listing
and read, including the reads of a file already open.

A freeze lasts a minute at most, and the mount goes when the process that
started this one ends, so that a test killed midway leaves nothing stuck
(`df` alone would hang on a frozen mount).

Usage: frozen_fs.py SOURCE MOUNTPOINT FLAG  (runs in the foreground until
the mount is unmounted).  Needs Debian's python3-fusepy."""
import errno
import os
import subprocess
import sys
import threading
import time

import fusepy


MAX_FREEZE_S = 60


class FrozenMirror(fusepy.Operations):
    def __init__(self, source: str, flag: str) -> None:
        self.source = source
        self.flag = flag

    def _frozen(self) -> bool:
        try:
            return time.time() - os.stat(self.flag).st_mtime < MAX_FREEZE_S
        except OSError:
            return False

    def _wait(self) -> None:
        while self._frozen():
            time.sleep(0.05)
        if os.path.exists(self.flag + ".slow"):
            time.sleep(0.02)

    def _real(self, path: str) -> str:
        return os.path.join(self.source, path.lstrip("/"))

    def __call__(self, op, *args):
        self._wait()
        return super().__call__(op, *args)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._real(path))
        except OSError as e:
            raise fusepy.FuseOSError(e.errno)
        keys = ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid", "st_atime", "st_mtime", "st_ctime")
        attrs = {k: getattr(st, k) for k in keys}
        attrs["st_ino"] = st.st_ino
        return attrs

    def access(self, path, amode):
        if not os.access(self._real(path), amode):
            raise fusepy.FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        try:
            return [".", ".."] + os.listdir(self._real(path))
        except OSError as e:
            raise fusepy.FuseOSError(e.errno)

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise fusepy.FuseOSError(errno.EROFS)
        try:
            return os.open(self._real(path), os.O_RDONLY)
        except OSError as e:
            raise fusepy.FuseOSError(e.errno)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0

    def statfs(self, path):
        st = os.statvfs(self.source)
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                "f_frsize", "f_namemax")
        return {k: getattr(st, k) for k in keys}


def unmount_when_orphaned(mountpoint: str) -> None:
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    for command in (["fusermount3", "-u", "-z"], ["fusermount", "-u", "-z"], ["umount", "-l"]):
        try:
            if subprocess.run(command + [mountpoint], stderr=subprocess.DEVNULL).returncode == 0:
                return
        except OSError:
            pass


def main() -> int:
    source, mountpoint, flag = sys.argv[1:4]
    threading.Thread(target=unmount_when_orphaned, args=(mountpoint,), daemon=True).start()
    fusepy.FUSE(FrozenMirror(os.path.abspath(source), flag), mountpoint, foreground=True, ro=True,
                direct_io=True, attr_timeout=0, entry_timeout=0, negative_timeout=0, fsname="frozen")
    return 0


if __name__ == "__main__":
    sys.exit(main())
