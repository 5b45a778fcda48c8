#!/usr/bin/env python3
"""Tarnwick's benchmarks, each side by side with its reference.

Serving (wrk against Tarnwick and against nginx serving the same bytes with
the same headers), scaling over CPU counts, the status summary against a
synchronous sd-bus client making the same calls, memory and start time, many
summaries waiting on a stopped PackageKit, and the dashboard's load time in
Chromium on a throttled link. Both sides of a figure run interleaved (A B,
then B A, ...), the servers pinned to one CPU set and the load generator to
another. Prints one table and writes it as JSON.

Needs root, wrk, nginx, the pinned node (tools/node) with the dashboard's
packages, chromium and a running box (DBUS_SYSTEM_BUS_ADDRESS and TARNWICK_BOX
as `box run` sets them).
"""

import argparse
import datetime
import http.client
import json
import os
import re
import resource
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

SERVICES = [
    "tw-active.service", "tw-inactive.service", "tw-failing.service", "tw-slow.service",
    "tw-echo@one.service", "tw-logger.service", "tw-restart-target.service",
] + [f"tw-bench-absent-{i}.service" for i in range(1, 14)]
TIMERS = ["tw-calendar.timer", "tw-idle.timer"] + [f"tw-bench-absent-{i}.timer" for i in range(1, 9)]
PACKAGES = ["tw-pkg-alpha", "tw-pkg-beta", "tw-pkg-gamma", "tw-pkg+plus", "tw-bench-absent"]

# (figure key, label, method, path, expected status)
REQUESTS = [
    ("verify", "POST /api/auth/verify", "POST", "/api/auth/verify", 200),
    ("404", "GET /api/nothing (404)", "GET", "/api/nothing", 404),
    ("page", "GET / (the page)", "GET", "/", 200),
    ("script", "GET the dashboard script", "GET", None, 200),
]
# The mixed load of the memory benchmark: every kind of reply but the bus
# ones; the script as a range, since whole ones would make it a test of the
# link rather than of the server's bookkeeping.
MIXED = ["POST /api/auth/verify", "GET /api/nothing", "GET /", "GET /services",
         "GET SCRIPT Range: bytes=1000-1999", "GET /assets/missing.js", "OPTIONS /api/status"]


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


class Fail(Exception):
    pass


# ---------------------------------------------------------------- processes

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spawn_pinned(cmd, cpus, **kw):
    """Starts cmd with the given CPU affinity, without an extra exec in between."""
    old = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        return subprocess.Popen(cmd, **kw)
    finally:
        os.sched_setaffinity(0, old)


def first_reply(port, deadline):
    """Waits until the server answers one request; returns the moment it did."""
    req = b"GET /api/nothing HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"
    while time.perf_counter() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(req)
                if s.recv(16).startswith(b"HTTP/1."):
                    return time.perf_counter()
        except OSError:
            time.sleep(0.0002)
    raise Fail(f"no reply on port {port}")


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    stat = f.read()
                if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
                    out.append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    return out


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children(p):
            out.append(c)
            todo.append(c)
    return out


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


class Server:
    name = ""

    def __init__(self, work, cpus):
        self.work, self.cpus, self.port, self.proc = work, cpus, free_port(), None
        self.start_ms = None

    def rss_kib(self):
        return sum(proc_status(p, "VmRSS") for p in [self.proc.pid] + children(self.proc.pid))

    def threads(self):
        return proc_status(self.proc.pid, "Threads")

    def cpu_seconds(self):
        """User and system CPU time of the server and its workers so far."""
        total = 0
        for p in [self.proc.pid] + children(self.proc.pid):
            try:
                with open(f"/proc/{p}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def start(self):
        t0 = time.perf_counter()
        self.proc = self.launch()
        t1 = first_reply(self.port, t0 + 15)
        if self.proc.poll() is not None:
            raise Fail(f"{self.name} exited with {self.proc.returncode}")
        self.start_ms = (t1 - t0) * 1000
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class Tarnwick(Server):
    name = "tarnwick"

    def __init__(self, work, cpus, binary, token):
        super().__init__(work, cpus)
        self.binary, self.token = binary, token
        self.config = os.path.join(work, f"tarnwick-{self.port}.toml")
        lists = lambda xs: "[" + ", ".join(json.dumps(x) for x in xs) + "]"
        with open(self.config, "w") as f:
            f.write(f'[server]\nlisten = "127.0.0.1:{self.port}"\ntoken = "{token}"\n\n'
                    f"[packages]\nmanaged = {lists(PACKAGES)}\n\n"
                    f"[services]\nmanaged = {lists(SERVICES)}\n\n"
                    f"[timers]\nmanaged = {lists(TIMERS)}\n")

    def launch(self):
        # The request log goes to a file, as nginx's access log does.
        out = open(os.path.join(self.work, f"tarnwick-{self.port}.out"), "ab")
        err = open(os.path.join(self.work, f"tarnwick-{self.port}.err"), "ab")
        return spawn_pinned([self.binary, self.config], self.cpus, stdout=out, stderr=err,
                            stdin=subprocess.DEVNULL)


class Nginx(Server):
    name = "nginx"

    def __init__(self, work, cpus, replies):
        super().__init__(work, cpus)
        self.dir = os.path.join(work, f"nginx-{len(cpus)}")
        os.makedirs(os.path.join(self.dir, "root", "assets"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        os.chmod(work, 0o755)
        locations = []
        for path, r in replies.items():
            extra = "".join(f"    add_header {k} {json.dumps(v)} always;\n" for k, v in r["headers"])
            if r["method"] == "GET" and r["status"] == 200:
                name = "index.html" if path == "/" else path.lstrip("/")
                with open(os.path.join(self.dir, "root", name), "wb") as f:
                    f.write(r["body"])
                ctype = r["ctype"].split(";")[0]
                target = "/index.html" if path == "/" else path
                locations.append(f"  location = {path} {{\n    access_log off;\n"
                                 f"    default_type {json.dumps(ctype)};\n"
                                 f"    types {{ }}\n{extra}    try_files {target} =500;\n  }}\n")
            else:
                body = r["body"].decode()
                body = body.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n")
                locations.append(f"  location = {path} {{\n    access_log {self.dir}/access.log;\n"
                                 f"    default_type {json.dumps(r['ctype'])};\n"
                                 f"{extra}    return {r['status']} '{body}';\n  }}\n")
        conf = f"""worker_processes {len(cpus)};
user root;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  client_body_temp_path {self.dir}/tmp; proxy_temp_path {self.dir}/tmp;
  fastcgi_temp_path {self.dir}/tmp; uwsgi_temp_path {self.dir}/tmp; scgi_temp_path {self.dir}/tmp;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_requests 1000000000; keepalive_timeout 120s;
  open_file_cache max=64; server_tokens off;
  charset utf-8; charset_types text/html text/javascript text/css;
  server {{
    listen 127.0.0.1:{self.port} reuseport backlog=4096;
    root {self.dir}/root;
{''.join(locations)}  }}
}}
"""
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)

    def launch(self):
        err = open(os.path.join(self.dir, "stderr"), "ab")
        return spawn_pinned(["nginx", "-p", self.dir, "-c", self.conf, "-g", "daemon off;"],
                            self.cpus, stdout=err, stderr=err, stdin=subprocess.DEVNULL)

    def stop(self):
        # nginx's orderly stop is QUIT; TERM is its fast stop, also fine here.
        super().stop()


# ------------------------------------------------------------------ requests

def fetch(port, method, path, token=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    c.request(method, path, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, r.getheaders(), body


SKIP_HEADERS = {"date", "content-length", "content-type", "connection", "server", "keep-alive",
                "accept-ranges", "etag", "last-modified"}


def replies_of(tw):
    """The reply of each benchmarked request, as Tarnwick gives it."""
    status, _, page = fetch(tw.port, "GET", "/")
    m = re.search(rb'src="(/assets/[^"]+\.js)"', page)
    if status != 200 or not m:
        raise Fail("the page names no script")
    script = m.group(1).decode()
    out = {}
    for key, _, method, path, expect in REQUESTS:
        path = path or script
        status, headers, body = fetch(tw.port, method, path, tw.token)
        if status != expect:
            raise Fail(f"{method} {path}: status {status}, expected {expect}")
        h = dict((k.lower(), v) for k, v in headers)
        out[path] = {"key": key, "method": method, "status": status, "body": body,
                     "ctype": h.get("content-type", ""),
                     "headers": [(k, v) for k, v in headers if k.lower() not in SKIP_HEADERS]}
    return script, out


def check_same(tw, ng, replies):
    for path, r in replies.items():
        status, headers, body = fetch(ng.port, r["method"], path, tw.token)
        ctype = dict((k.lower(), v) for k, v in headers).get("content-type", "")
        if (status, body, ctype) != (r["status"], r["body"], r["ctype"]):
            raise Fail(f"nginx's {r['method']} {path} differs: {status} {ctype!r} {len(body)} bytes,"
                       f" Tarnwick's {r['status']} {r['ctype']!r} {len(r['body'])} bytes")


def wrk(server, request_lines, conns, seconds, cpus, token):
    """wrk against `server`; with the replies' count, the server's CPU time per
    request and the client's."""
    port = server.port
    threads = max(1, min(conns, len(cpus)))
    env = dict(os.environ, BENCH_REQUESTS="|".join(request_lines), BENCH_TOKEN=token)
    cmd = ["taskset", "-c", ",".join(map(str, sorted(cpus))), "wrk", "-t", str(threads), "-c",
           str(conns), "-d", f"{seconds}s", "--timeout", "10s", "-s", os.path.join(HERE, "wrk.lua"),
           f"http://127.0.0.1:{port}"]
    before, stolen = resource.getrusage(resource.RUSAGE_CHILDREN), steal_ticks()
    served = server.cpu_seconds()
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 60)
    served = server.cpu_seconds() - served
    after, stolen = resource.getrusage(resource.RUSAGE_CHILDREN), steal_ticks(stolen)
    m = re.search(r"^BENCH_JSON (.*)$", out.stdout, re.M)
    if not m:
        raise Fail(f"wrk gave no result: {out.stdout[-400:]} {out.stderr[-400:]}")
    r = json.loads(m.group(1))
    r["rps"] = r["requests"] / r["seconds"] if r["seconds"] > 0 else 0.0
    r["cpu_us"] = served * 1e6 / r["requests"] if r["requests"] else None
    # What receiving the replies cost the client: how the server's bytes
    # arrive (segments, wakeups) shows here, not in the server's own CPU.
    wrk_cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    r["client_cpu_us"] = wrk_cpu * 1e6 / r["requests"] if r["requests"] else None
    # How busy the load's CPUs were: near all of them, the client set the pace.
    r["load_busy"] = 100.0 * wrk_cpu / (r["seconds"] * len(cpus)) if r["seconds"] > 0 else None
    r["steal"] = stolen
    return r


def steal_ticks(since=None):
    """Per CPU, the (steal, total) ticks of /proc/stat; with `since`, the share
    of each CPU's time the hypervisor took away since then, in percent."""
    now = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                ticks = [int(x) for x in m.group(2).split()]
                now[int(m.group(1))] = (ticks[7] if len(ticks) > 7 else 0, sum(ticks[:8]))
    if since is None:
        return now
    return {cpu: 100.0 * (s - since[cpu][0]) / max(1, t - since[cpu][1])
            for cpu, (s, t) in now.items() if cpu in since}


# -------------------------------------------------------------------- figures

class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, unit, tw, ref, goal=None, better="higher", note="", bound=None):
        """tw and ref: lists of samples (ref may be None). goal: (op, value) on the
        Tarnwick value ('<', '<=') or on the ratio ('ratio>=', 'ratio<=').
        bound: which side's runs the load generator limited, if any."""
        def stat(xs):
            xs = [x for x in xs if x is not None] if xs is not None else []
            if not xs:
                return None
            return {"median": statistics.median(xs), "min": min(xs), "max": max(xs), "samples": xs}
        t, r = stat(tw), stat(ref)
        ratio = t["median"] / r["median"] if t and r and r["median"] else None
        met = None
        if goal and t:
            op, v = goal
            x = ratio if op.startswith("ratio") else t["median"]
            op = op.replace("ratio", "")
            if x is not None:
                met = {"<": x < v, "<=": x <= v, ">=": x >= v, ">": x > v}[op]
        self.rows.append({"figure": figure, "unit": unit, "tarnwick": t, "reference": r,
                          "ratio": ratio, "goal": goal_text(goal, unit), "met": met, "note": note,
                          "load_bound": bound})

    def print(self, out=sys.stdout):
        def fmt(s):
            if not s:
                return "—"
            if len(s["samples"]) == 1:
                return num(s["median"])
            return f"{num(s['median'])} [{num(s['min'])}–{num(s['max'])}]"
        head = ["figure", "Tarnwick", "reference", "ratio", "goal", "met?"]
        def met(r):
            text = {True: "yes", False: "NO", None: "—"}[r["met"]]
            return f"{text} (load-bound: {r['load_bound']})" if r["load_bound"] else text
        rows = [[f"{r['figure']} ({r['unit']})", fmt(r["tarnwick"]), fmt(r["reference"]),
                 f"{r['ratio']:.2f}" if r["ratio"] is not None else "—", r["goal"] or "—",
                 met(r)] for r in self.rows]
        w = [max(len(x[i]) for x in rows + [head]) for i in range(len(head))]
        line = lambda xs: "| " + " | ".join(x.ljust(w[i]) for i, x in enumerate(xs)) + " |"
        print(line(head), file=out)
        print("|" + "|".join("-" * (n + 2) for n in w) + "|", file=out)
        for r in rows:
            print(line(r), file=out)
        seen = set()
        for r in self.rows:
            if r["note"] and r["note"] not in seen:
                seen.add(r["note"])
                print(f"{r['figure']}: {r['note']}", file=out)


def num(x):
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


# A side whose runs kept the load's CPUs this busy (median, %) was limited by
# the client: its req/s says how fast wrk is, not the server.
LOAD_BOUND = 90.0


def load_bound(tw_runs, ref_runs):
    """Which side, if any, the load generator limited: "Tarnwick", "reference",
    "both" or None."""
    def bound(runs):
        xs = [r["load_busy"] for r in runs if r.get("load_busy") is not None]
        return bool(xs) and statistics.median(xs) >= LOAD_BOUND
    t, r = bound(tw_runs), bound(ref_runs)
    return {(True, True): "both", (True, False): "Tarnwick", (False, True): "reference"}.get((t, r))


def goal_text(goal, unit):
    if not goal:
        return None
    op, v = goal
    if op.startswith("ratio"):
        return f"ratio {op[5:]} {v}"
    return f"{op} {v} {unit.split()[-1]}"


# ----------------------------------------------------------------- benchmarks

def installed(binary, work, name):
    """A copy of the binary, written as an install writes it. The server sends
    large embedded files from its own file, so the page cache of that file
    counts: the linker leaves its output there in 4 KiB pages, a file written
    whole (an installed package, nginx's files here) lies in large folios.
    Sent from the linker's output, looking up its pages took 9 % of the
    server's CPU for the script."""
    dst = os.path.join(work, name)
    shutil.copyfile(binary, dst)
    shutil.copymode(binary, dst)
    return dst


class Bench:
    def __init__(self, args):
        self.args = args
        self.table = Table()
        self.errors = []
        allowed = sorted(os.sched_getaffinity(0))
        k = min(args.cpus, max(1, len(allowed) // 2))
        self.server_cpus = set(allowed[:k])
        # The load gets every CPU the servers do not use: a client with fewer
        # would set the figure itself (the script's 281 KB replies cost wrk
        # more CPU than either server spends sending them).
        self.load_cpus = set(allowed[k:] or allowed)
        self.allowed = allowed
        self.floor = os.path.join(args.build, "bench", "tarnwick_status_floor")
        self.work = tempfile.mkdtemp(prefix="tarnwick-bench-")
        os.chmod(self.work, 0o755)
        self.binary = installed(os.path.join(args.build, "tarnwick"), self.work, "tarnwick")
        self.baseline = args.baseline and installed(args.baseline, self.work, "baseline")
        self.token = secrets.token_urlsafe(18)
        self.running = []

    def tarnwick(self, cpus=None):
        s = Tarnwick(self.work, cpus or self.server_cpus, self.binary, self.token).start()
        s.role = "tarnwick"
        self.running.append(s)
        return s

    def reference(self, replies, cpus=None):
        """nginx, or with --baseline another Tarnwick binary (to measure a change)."""
        cpus = cpus or self.server_cpus
        if self.baseline:
            s = Tarnwick(self.work, cpus, self.baseline, self.token).start()
        else:
            s = Nginx(self.work, cpus, replies).start()
        s.role = "reference"
        self.running.append(s)
        return s

    def stop(self, *servers):
        for s in servers:
            s.stop()
            if s in self.running:
                self.running.remove(s)

    def order(self, rnd, a, b):
        return [a, b] if rnd % 2 == 0 else [b, a]

    def run(self, name, fn):
        log(f"{name} ...")
        t0 = time.time()
        try:
            fn()
        except (Fail, OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
            self.errors.append(f"{name}: {e}")
            log(f"{name} FAILED: {e}")
        finally:
            for s in list(self.running):
                self.stop(s)
        log(f"{name} done in {time.time() - t0:.0f} s")

    # Serving: each request at 1 and 64 connections, req/s and p99.
    def serving(self):
        a = self.args
        tw = self.tarnwick()
        self.script, replies = replies_of(tw)
        self.replies = replies
        ng = self.reference(replies)
        check_same(tw, ng, replies)
        results = {}
        for rnd in range(a.rounds):
            for key, label, method, path, expect in REQUESTS:
                request_line = f"{method} {path or self.script}"
                for conns in (1, 64):
                    for side in self.order(rnd, tw, ng):
                        r = wrk(side, [request_line], conns, a.duration, self.load_cpus, self.token)
                        bad = r["requests"] - r["status_errors"] if expect >= 400 else r["status_errors"]
                        if bad or r["socket_errors"]:
                            raise Fail(f"{side.name} {request_line} at {conns}: {bad} unexpected statuses,"
                                       f" {r['socket_errors']} socket errors")
                        results.setdefault((key, conns, side.role), []).append(r)
        n = len(self.server_cpus)
        for key, label, *_ in REQUESTS:
            for conns in (1, 64):
                t = results[(key, conns, "tarnwick")]
                g = results[(key, conns, "reference")]
                self.table.add(f"{label}, {conns} conn, {n} CPU", "req/s", [x["rps"] for x in t],
                               [x["rps"] for x in g], ("ratio>=", 1.0) if conns == 64 else None,
                               bound=load_bound(t, g) if conns == 64 else None)
                self.table.add(f"{label}, {conns} conn, {n} CPU", "p99 ms",
                               [x["p99_us"] / 1000 for x in t], [x["p99_us"] / 1000 for x in g],
                               ("<", 1.0) if conns == 1 else None)
                self.table.add(f"{label}, {conns} conn, {n} CPU", "server CPU µs per request",
                               [x["cpu_us"] for x in t], [x["cpu_us"] for x in g])
                self.table.add(f"{label}, {conns} conn, {n} CPU", "client CPU µs per request",
                               [x["client_cpu_us"] for x in t], [x["client_cpu_us"] for x in g])
                if conns == 64:
                    self.table.add(f"{label}, {conns} conn, {n} CPU", "load's CPUs busy %",
                                   [x["load_busy"] for x in t], [x["load_busy"] for x in g])
        # A request during which the hypervisor takes either side's CPU away
        # waits for it: the tail at one connection follows this figure.
        for cpus, who in ((self.server_cpus, "servers'"), (self.load_cpus, "load's")):
            def share(side, cpus=cpus):
                runs = [r["steal"] for (_, _, role), rs in results.items() if role == side
                        for r in rs]
                return [statistics.mean(s[c] for c in cpus if c in s) for s in runs
                        if any(c in s for c in cpus)]
            self.table.add(f"steal time on the {who} CPUs during the serving runs", "%",
                           share("tarnwick"), share("reference"))

    # Scaling: the page at 64 connections on 1, 2, 4, 8 CPUs. The load runs on
    # the same CPUs for every count, all those after the largest server set,
    # so that a larger server is not also measured with a larger client: with
    # a client that grows with the server, the client's limit shows as the
    # server's. The server's CPU per reply says whether the server itself
    # scales: flat means each CPU added does a whole CPU's work.
    def scaling(self):
        a = self.args
        counts = [k for k in a.scale if k + 1 <= len(self.allowed)]
        if not counts:
            return
        load = set(self.allowed[counts[-1]:])
        runs = {}
        of = lambda k, role, key: [r[key] for r in runs[(k, role)]]
        for k in counts:
            cpus = set(self.allowed[:k])
            tw = self.tarnwick(cpus)
            _, replies = replies_of(tw)
            ng = self.reference(replies, cpus)
            for rnd in range(a.rounds):
                for side in self.order(rnd, tw, ng):
                    r = wrk(side, ["GET /"], 64, a.duration, load, self.token)
                    if r["status_errors"] or r["socket_errors"]:
                        raise Fail(f"{side.name} on {k} CPUs: errors")
                    runs.setdefault((k, side.role), []).append(r)
            self.stop(tw, ng)
            self.table.add(f"GET /, 64 conn, {k} CPU", "req/s", of(k, "tarnwick", "rps"),
                           of(k, "reference", "rps"), ("ratio>=", 1.0),
                           bound=load_bound(runs[(k, "tarnwick")], runs[(k, "reference")]))
            self.table.add(f"GET /, 64 conn, {k} CPU", "server CPU µs per request",
                           of(k, "tarnwick", "cpu_us"), of(k, "reference", "cpu_us"))
            self.table.add(f"GET /, 64 conn, {k} CPU", "load's CPUs busy %",
                           of(k, "tarnwick", "load_busy"), of(k, "reference", "load_busy"))
        if len(counts) >= 2:
            lo, hi = counts[0], counts[-1]
            t = [h / l for h, l in zip(of(hi, "tarnwick", "rps"), of(lo, "tarnwick", "rps"))]
            g = [h / l for h, l in zip(of(hi, "reference", "rps"), of(lo, "reference", "rps"))]
            self.table.add(f"scaling GET / {lo}→{hi} CPU", "×", t, g, (">=", 0.75 * hi / lo),
                           bound=load_bound(runs[(hi, "tarnwick")], runs[(hi, "reference")]))

    # The status summary against the synchronous floor, cache warm.
    def status(self):
        a = self.args
        tw = self.tarnwick()
        status, _, body = fetch(tw.port, "GET", "/api/status", self.token)
        doc = json.loads(body)
        if status != 200 or [len(doc[k]) for k in ("packages", "services", "timers")] != [
                len(PACKAGES), len(SERVICES), len(TIMERS)]:
            raise Fail(f"unexpected summary: {status} {body[:200]!r}")
        if all(s["loadState"] == "not-found" and s["activeState"] == "" for s in doc["services"]):
            raise Fail("the summary reached no systemd (is this inside `box run`?)")
        box = os.environ.get("BOX_PID")
        if box and not a.smoke:
            # The box's systemd and bus away from both clients, as the notes on
            # this machine advise; a smoke run leaves the shared test box alone.
            load = ",".join(map(str, sorted(self.load_cpus)))
            for pid in [int(box)] + descendants(int(box)):
                subprocess.run(["taskset", "-a", "-p", "-c", load, str(pid)], capture_output=True)
        floor_cmd = [self.floor, str(a.status_iterations)]
        for s in SERVICES:
            floor_cmd += ["--service", s]
        for t in TIMERS:
            floor_cmd += ["--timer", t]
        tws, fls = [], []
        conn = http.client.HTTPConnection("127.0.0.1", tw.port, timeout=60)
        for rnd in range(a.rounds):
            for side in self.order(rnd, "tarnwick", "floor"):
                if side == "tarnwick":
                    ms = []
                    for _ in range(a.status_iterations):
                        t0 = time.perf_counter()
                        conn.request("GET", "/api/status", headers={"Authorization": f"Bearer {self.token}"})
                        r = conn.getresponse()
                        r.read()
                        ms.append((time.perf_counter() - t0) * 1000)
                        if r.status != 200:
                            raise Fail(f"summary status {r.status}")
                    tws.append(statistics.median(ms))
                else:
                    old = os.sched_getaffinity(0)
                    out = subprocess.run(floor_cmd, capture_output=True, text=True, timeout=300,
                                         preexec_fn=lambda: os.sched_setaffinity(0, self.server_cpus))
                    os.sched_setaffinity(0, old)
                    if out.returncode != 0:
                        raise Fail(f"floor failed: {out.stdout} {out.stderr}")
                    fls.append(statistics.median(json.loads(out.stdout)["ms"]))
        conn.close()
        self.table.add(f"status summary, {len(SERVICES)} services + {len(TIMERS)} timers + "
                       f"{len(PACKAGES)} packages (cache warm) vs sync sd-bus floor", "ms", tws, fls,
                       ("ratio<=", 0.5))

    # Memory after start, after a million mixed requests; start time.
    def memory(self):
        a = self.args
        probe = self.tarnwick()
        script, replies = replies_of(probe)
        self.stop(probe)
        request_lines = [s.replace("SCRIPT", script) for s in MIXED]
        rss0, rss1, start = {}, {}, {}
        for rnd in range(a.rounds):
            for side in self.order(rnd, "tarnwick", "reference"):
                s = self.tarnwick() if side == "tarnwick" else self.reference(replies)
                start.setdefault(side, []).append(s.start_ms)
                time.sleep(0.2)
                rss0.setdefault(side, []).append(s.rss_kib() / 1024)
                done = 0
                while done < a.mixed_requests:
                    r = wrk(s, request_lines, 16, max(1, min(a.duration, 10)), self.load_cpus,
                            self.token)
                    if r["socket_errors"]:
                        raise Fail(f"{side}: {r['socket_errors']} socket errors in the mixed load")
                    done += r["requests"]
                rss1.setdefault(side, []).append(s.rss_kib() / 1024)
                self.stop(s)
        grow = {k: [b - x for x, b in zip(rss0[k], rss1[k])] for k in rss0}
        self.table.add("RSS after start", "MiB", rss0["tarnwick"], rss0["reference"], ("<", 8))
        self.table.add(f"RSS growth after {a.mixed_requests:,} mixed requests", "MiB",
                       grow["tarnwick"], grow["reference"], ("<", 1))
        self.table.add("exec to first reply", "ms", start["tarnwick"], start["reference"], ("<", 10))

    # Many summaries waiting on a PackageKit that does not answer (stopped).
    def hung(self):
        a = self.args
        box = os.environ.get("BOX_PID")
        if not box:
            raise Fail("BOX_PID not set: run inside `tests/system/box run`")
        tw = self.tarnwick()
        fetch(tw.port, "GET", "/api/status?forceRefresh=true", self.token)  # PackageKit running
        pk = [p for p in descendants(int(box)) if comm(p) == "packagekitd"]
        if len(pk) != 1:
            raise Fail(f"packagekitd not found in the box ({pk})")
        rss_before, threads_before = tw.rss_kib() / 1024, tw.threads()
        socks = []
        os.kill(pk[0], signal.SIGSTOP)
        try:
            wire = (f"GET /api/status?forceRefresh=true HTTP/1.1\r\nHost: b\r\n"
                    f"Authorization: Bearer {self.token}\r\n\r\n").encode()
            for _ in range(a.hung_requests):
                s = socket.create_connection(("127.0.0.1", tw.port))
                s.sendall(wire)
                socks.append(s)
            time.sleep(2)
            rss, threads = tw.rss_kib() / 1024, tw.threads()
            answered = 0
            for s in socks:
                s.setblocking(False)
                try:
                    if s.recv(1):
                        answered += 1
                except BlockingIOError:
                    pass
        finally:
            os.kill(pk[0], signal.SIGCONT)
        # Let every waiting summary finish, so that PackageKit is idle afterwards.
        for s in socks:
            s.setblocking(True)
            s.settimeout(90)
            try:
                s.recv(1)
            except OSError:
                pass
            s.close()
        note = (f"{a.hung_requests} requests, {answered} answered while stopped;"
                f" before: {rss_before:.1f} MiB, {threads_before} threads")
        self.table.add(f"RSS with {a.hung_requests} summaries waiting on a stopped PackageKit", "MiB",
                       [rss], None, None, note=note)
        self.table.add(f"threads with {a.hung_requests} summaries waiting on a stopped PackageKit",
                       "threads", [threads], None, None, note=note)

    # Dashboard load in Chromium on a throttled link, cold and warm cache.
    def dashboard(self):
        a = self.args
        tw = self.tarnwick()
        node = os.path.join(ROOT, "tools", "node", "node_modules", ".bin", "node")
        out = subprocess.run([node, os.path.join(HERE, "dashboard_load.mjs"),
                              f"http://127.0.0.1:{tw.port}/", self.token, str(a.rounds)],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise Fail(f"dashboard load failed: {out.stderr[-600:]}")
        r = json.loads(out.stdout.strip().splitlines()[-1])
        self.table.add("dashboard to rows, 1.5 Mbit/s + 40 ms, cold cache", "ms", r["cold"], None,
                       ("<", 1000))
        self.table.add("dashboard to rows, 1.5 Mbit/s + 40 ms, warm cache", "ms", r["warm"], None,
                       ("<", 200))

    def all(self, save):
        steps = {"serving": self.serving, "scaling": self.scaling, "status": self.status,
                 "memory": self.memory, "hung": self.hung, "dashboard": self.dashboard}
        try:
            for name in self.args.only or steps:
                self.run(name, steps[name])
                save()
        finally:
            for s in list(self.running):
                self.stop(s)
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--smoke", action="store_true", help="one short round of each benchmark")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    p.add_argument("--cpus", type=int, default=4, help="CPUs for the servers under test")
    p.add_argument("--scale", type=lambda s: [int(x) for x in s.split(",")], default=[1, 2, 4, 8])
    p.add_argument("--status-iterations", type=int, default=20)
    p.add_argument("--mixed-requests", type=int, default=1_000_000)
    p.add_argument("--hung-requests", type=int, default=500)
    p.add_argument("--only", action="append", help="run only this benchmark (repeatable)")
    p.add_argument("--baseline", help="another tarnwick binary as the reference instead of nginx"
                   " (serving, scaling, memory): the effect of a change, interleaved")
    p.add_argument("--out", help="JSON file (default BUILD/bench/results.json)")
    a = p.parse_args()
    if a.smoke:
        a.rounds, a.duration, a.cpus, a.scale = 1, 1, 1, [1, 2]
        a.status_iterations, a.mixed_requests, a.hung_requests = 3, 2000, 20
    b = Bench(a)
    log(f"servers on CPUs {sorted(b.server_cpus)}, load on {sorted(b.load_cpus)}, "
        f"{a.rounds} rounds of {a.duration} s")
    out = a.out or os.path.join(a.build, "bench", "results.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)

    def save():
        doc = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
               "online_cpus": os.cpu_count(), "allowed_cpus": len(b.allowed),
               "server_cpus": sorted(b.server_cpus), "load_cpus": sorted(b.load_cpus),
               "rounds": a.rounds, "seconds_per_run": a.duration, "smoke": a.smoke,
               "figures": b.table.rows, "errors": b.errors}
        with open(out, "w") as f:
            json.dump(doc, f, indent=1)

    # A stop signal ends the run through the cleanup that stops the servers.
    def interrupted(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    b.all(save)
    b.table.print()
    for e in b.errors:
        print(f"FAILED {e}")
    print(f"written to {out}")
    missing = [r["figure"] for r in b.table.rows if r["tarnwick"] is None]
    return 1 if b.errors or missing else 0


if __name__ == "__main__":
    sys.exit(main())
