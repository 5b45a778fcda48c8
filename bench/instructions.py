#!/usr/bin/env python3
"""User-space instructions per reply, counted by callgrind: a figure that the
machine's noise does not move, for weighing a change to the serving path
before the interleaved runs of `make bench` confirm it.

Each binary runs under `valgrind --tool=callgrind` on 4 CPUs and serves a
fixed number of keep-alive requests of each kind over 4 connections, after
50 unmeasured ones; the counters are zeroed before and dumped after, so a
figure is the instructions of every thread of the server (its writer thread
included) divided by the requests. The kernel's share is not counted.

    tests/system/box run BOX python3 bench/instructions.py build/tarnwick OTHER-BINARY
    ... --requests "GET /|GET /api/nothing" -n 5000

Needs valgrind (`apt-get install valgrind`); `make bench` does not run it.
"""
import argparse
import os
import re
import secrets
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import Tarnwick, spawn_pinned  # noqa: E402

DEFAULT_REQUESTS = "GET /|GET /api/nothing|POST /api/auth/verify"
CONNECTIONS = 4


def request_bytes(line, token):
    method, path = line.split(" ", 1)
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Authorization: Bearer {token}\r\nUser-Agent: instructions\r\n")
    if method == "POST":
        head += "Content-Length: 0\r\n"
    return (head + "\r\n").encode()


def read_reply(sock, pending):
    """Reads one reply of known length; returns the bytes after it."""
    while True:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            m = re.search(rb"\r\nContent-Length: (\d+)", pending[:end])
            size = end + 4 + (int(m.group(1)) if m else 0)
            if len(pending) >= size:
                return pending[size:]
        data = sock.recv(65536)
        if not data:
            raise SystemExit("the server closed the connection")
        pending += data


class Counted(Tarnwick):
    """The server under callgrind, its counts dumped to files named after `out`."""

    def launch(self):
        self.out = os.path.join(self.work, f"cg{self.port}")
        log = open(os.path.join(self.work, f"tarnwick-{self.port}.log"), "ab")
        return spawn_pinned(["valgrind", "--tool=callgrind", f"--callgrind-out-file={self.out}",
                             "--dump-line=no", self.binary, self.config], self.cpus,
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL)


def dumped_instructions(out, index):
    work, base = os.path.split(out)
    total = 0
    for name in os.listdir(work):
        if re.fullmatch(rf"{base}\.{index}(-\d+)?", name):
            with open(os.path.join(work, name)) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        total += int(line.split()[1])
                        break
    return total


def measure(binary, lines, n, work, token):
    server = Counted(work, {0, 1, 2, 3}, binary, token).start()
    pid = str(server.proc.pid)
    try:
        socks = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(CONNECTIONS)]
        results = []
        for index, line in enumerate(lines, start=1):
            wire = request_bytes(line, token)
            pending = [b""] * CONNECTIONS
            for k in range(50):
                s = socks[k % CONNECTIONS]
                s.sendall(wire)
                pending[k % CONNECTIONS] = read_reply(s, pending[k % CONNECTIONS])
            subprocess.run(["callgrind_control", "-z", pid], capture_output=True)
            for k in range(n):
                s = socks[k % CONNECTIONS]
                s.sendall(wire)
                pending[k % CONNECTIONS] = read_reply(s, pending[k % CONNECTIONS])
            subprocess.run(["callgrind_control", "-d", pid], capture_output=True)
            time.sleep(0.5)
            results.append((line, dumped_instructions(server.out, index) / n))
        for s in socks:
            s.close()
        return results
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("binaries", nargs="+")
    p.add_argument("--requests", default=DEFAULT_REQUESTS, help='"METHOD PATH", separated by "|"')
    p.add_argument("-n", type=int, default=3000, help="measured requests of each kind")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="tarnwick-instructions-")
    os.chmod(work, 0o755)
    token = secrets.token_urlsafe(18)
    lines = a.requests.split("|")
    for binary in a.binaries:
        for line, per in measure(os.path.abspath(binary), lines, a.n, work, token):
            print(f"{binary}  {line:28s} {per:9.0f} instructions per reply", flush=True)


if __name__ == "__main__":
    main()
