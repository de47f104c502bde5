"""A pseudo-terminal pair over socat: what one end writes, the other reads.

    with PtyPair("/tmp/x/fc", "/tmp/x/peer") as pair:
        open(pair.b, ...)  # the test's end; the program under test opens pair.a

With a sandbox, socat runs inside it and the two links are sandbox paths (such as the
tty path that board.json names); `host_a` and `host_b` are where the machine sees them.
"""

import os
import subprocess
import time


class PtyPair:
    def __init__(self, a, b, sandbox=None):
        self.a = a
        self.b = b
        self.sandbox = sandbox
        self.proc = None

    def _host(self, path):
        if not self.sandbox:
            return path
        # The link points into the sandbox's own /dev/pts; seen from the machine its
        # absolute target would name the machine's, so it is resolved inside.
        link = self.sandbox.host_path(path)
        if os.path.islink(link):
            target = os.readlink(link)
            if os.path.isabs(target):
                return self.sandbox.host_path(target)
        return link

    @property
    def host_a(self):
        return self._host(self.a)

    @property
    def host_b(self):
        return self._host(self.b)

    def start(self, wait=30):
        argv = ["socat", "-d", "-d", "pty,raw,echo=0,link=" + self.a,
                "pty,raw,echo=0,link=" + self.b]
        for link in (self.a, self.b):
            where = self.sandbox.host_path(link) if self.sandbox else link
            os.makedirs(os.path.dirname(where), exist_ok=True)
        if self.sandbox:
            self.proc = self.sandbox.start(argv, name="socat-%s" % os.path.basename(self.a))
        else:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + wait
        while time.monotonic() < end:
            if all(os.path.exists(self._host(p)) for p in (self.a, self.b)):
                return self
            if self.proc.poll() is not None:
                raise RuntimeError("socat ended with %s" % self.proc.returncode)
            time.sleep(0.02)
        raise RuntimeError("socat made no pty pair within %s s" % wait)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def read_for(fd, seconds, step=0.002):
    """(arrival time, bytes) chunks read from a non-blocking fd for about `seconds`."""
    got = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(step)
            continue
        got.append((time.monotonic(), chunk))
    return got
