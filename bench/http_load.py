#!/usr/bin/env python3
"""HTTP clients that the benchmarks need and curl or wrk do not give.

Each sub-command prints one JSON object on its last line of output.

  hold       SLOW clients downloading URL at RATE bytes/s each and STALLED
             clients that send the request and never read, for SECONDS;
             meanwhile, when --probe is given, a GET of PROBE every
             --probe-interval s (each on a new connection, --probe-timeout at
             most) whose latencies are reported, and when --big is given,
             --big-runs whole downloads of BIG at full speed, one after the
             other (the bytes per second of the fastest).
  slow-read  one client reading URL at RATE bytes/s for SECONDS, then the
             rest at full speed: were all the bytes of the reply received,
             or was it cut (and when the server, PID or any process but this
             one, closed its end, read with ss)?
  stall      one client that sends a GET of URL and never reads: how long
             until the server (the process PID, or any process but this one)
             no longer holds its end of the connection (read with ss).
  chunked    one POST of BYTES body bytes to URL in chunks of CHUNK bytes,
             REPEAT times; the CPU the server (PID and its threads) spent.

Every client sets a small receive buffer (--rcvbuf, default 16 KiB) before
connecting, so that a client that reads slowly or not at all is felt by the
server within a few hundred KiB, as a real one across a network is.
"""

import argparse
import json
import os
import selectors
import socket
import subprocess
import sys
import threading
import time
import urllib.parse


def target(url):
    u = urllib.parse.urlsplit(url)
    path = u.path or "/"
    if u.query:
        path += "?" + u.query
    return u.hostname, u.port or 80, path


def open_get(url, rcvbuf, extra=""):
    host, port, path = target(url)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect((host, port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n{extra}\r\n".encode())
    return s


def read_head(sock, deadline):
    """Reads a reply head; returns (status, content_length, body bytes read past the head)."""
    data = b""
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        piece = sock.recv(65536)
        if not piece:
            raise ConnectionError("closed before the reply head")
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return status, length, rest


def fetch(url, timeout):
    """One GET on a new connection, whole reply read; seconds taken, or None past timeout."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        s = open_get(url, 1 << 20, "Connection: close\r\n")
        with s:
            _, length, rest = read_head(s, deadline)
            got = len(rest)
            while length is None or got < length:
                s.settimeout(max(0.001, deadline - time.monotonic()))
                piece = s.recv(1 << 20)
                if not piece:
                    break
                got += len(piece)
        return time.monotonic() - start
    except (OSError, ConnectionError):
        return None


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return None
    index = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[index]


def cmd_hold(a):
    slow, stalled = [], []
    for _ in range(a.slow):
        s = open_get(a.url, a.rcvbuf)
        s.setblocking(False)
        slow.append([s, 0, True])  # socket, bytes read, open
    for _ in range(a.stalled):
        stalled.append(open_get(a.url, a.rcvbuf))
    connected = time.monotonic()
    time.sleep(a.settle)

    probes, probe_threads = [], []
    big = {}

    def probe_once():
        probes.append(fetch(a.probe, a.probe_timeout))

    def big_download():
        # --big-runs downloads one after the other: the fastest counts, as
        # the best of the idle ones does, unless one of them was cut or
        # failed, which then counts instead.
        runs = []
        for _ in range(a.big_runs):
            out = subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "--max-time", str(a.big_timeout),
                 "-w", "%{http_code} %{size_download} %{time_total}", a.big],
                capture_output=True, text=True)
            code, size, seconds = out.stdout.split()
            runs.append(dict(status=int(code), bytes=int(size), seconds=float(seconds),
                             bytes_per_s=int(size) / max(float(seconds), 1e-9)))
        most = max(r["bytes"] for r in runs)
        failed = [r for r in runs if r["status"] != 200 or r["bytes"] < most]
        big.update(failed[0] if failed else max(runs, key=lambda r: r["bytes_per_s"]))
        big["runs"] = len(runs)

    big_thread = None
    if a.big:
        big_thread = threading.Thread(target=big_download)
        big_thread.start()
    start = time.monotonic()
    end = start + a.seconds
    next_probe = start
    tick = 0.02
    last_tick, credit_left = start, 0.0
    while True:
        now = time.monotonic()
        if a.probe and now >= next_probe and now < start + a.probe_seconds:
            t = threading.Thread(target=probe_once)
            t.start()
            probe_threads.append(t)
            next_probe += a.probe_interval
        busy = any(t.is_alive() for t in probe_threads) or (big_thread and big_thread.is_alive())
        if now >= end and not busy:
            break
        # Each slow client may read what its rate allows since its last read
        # (a credit that stays below a tenth of a second's worth).
        credit = min(a.rate * 0.1, a.rate * (now - last_tick) + credit_left)
        last_tick = now
        spent = 0
        for entry in slow:
            if not entry[2] or credit < 1:
                continue
            try:
                piece = entry[0].recv(int(credit))
                if piece:
                    entry[1] += len(piece)
                    spent = max(spent, len(piece))
                else:
                    entry[2] = False
            except BlockingIOError:
                pass
            except OSError:
                entry[2] = False
        credit_left = credit - spent
        time.sleep(max(0.0, tick - (time.monotonic() - now)))
    reading = time.monotonic() - start
    held = time.monotonic() - connected
    for t in probe_threads:
        t.join()
    if big_thread:
        big_thread.join()
    for entry in slow:
        entry[0].close()
    for s in stalled:
        s.close()
    answered = [p for p in probes if p is not None]
    result = {
        "held_seconds": round(held, 1),
        "slow_clients": a.slow,
        "slow_closed_early": sum(1 for e in slow if not e[2]),
        "slow_mean_bytes_per_s": round(sum(e[1] for e in slow) / max(1, a.slow) / reading),
        "stalled_clients": a.stalled,
    }
    if a.probe:
        result.update(
            probes=len(probes), probes_timed_out=len(probes) - len(answered),
            probe_timeout_s=a.probe_timeout,
            # A probe that timed out counts as taking the whole time-out.
            p50_ms=round(1e3 * percentile([p if p is not None else a.probe_timeout for p in probes], 50), 2),
            p99_ms=round(1e3 * percentile([p if p is not None else a.probe_timeout for p in probes], 99), 2),
            max_ms=round(1e3 * max(p if p is not None else a.probe_timeout for p in probes), 2))
    if a.big:
        result["big"] = big
    print(json.dumps(result))


def cmd_slow_read(a):
    start = time.monotonic()
    s = open_get(a.url, a.rcvbuf, "Connection: close\r\n")
    status, length, rest = read_head(s, start + 60)
    got = len(rest)
    slow_end = start + a.seconds
    cut_after = None
    # The server may close its end while bytes it sent are still buffered on
    # the way; ss tells when it let go, about once a second.
    _, server_port, _ = target(a.url)
    client_port = s.getsockname()[1]
    released_after, next_look = None, start
    s.setblocking(False)
    tick = 0.05
    while time.monotonic() < slow_end and (length is None or got < length):
        now = time.monotonic()
        if released_after is None and now >= next_look:
            next_look = now + 1
            if not server_holds(server_port, client_port, a.pid):
                released_after = now - start
        try:
            piece = s.recv(int(a.rate * tick))
            if not piece:
                cut_after = now - start
                break
            got += len(piece)
        except BlockingIOError:
            pass
        except OSError:
            cut_after = now - start
            break
        time.sleep(max(0.0, tick - (time.monotonic() - now)))
    slow_bytes = got
    if cut_after is None:
        s.setblocking(True)
        s.settimeout(a.rest_timeout)
        try:
            while length is None or got < length:
                piece = s.recv(1 << 20)
                if not piece:
                    break
                got += len(piece)
        except OSError:
            pass
        if length is not None and got < length:
            cut_after = time.monotonic() - start
    s.close()
    print(json.dumps({
        "status": status, "length": length, "received": got, "slow_bytes": slow_bytes,
        "slow_seconds": a.seconds, "complete": length is not None and got == length,
        "cut_after_s": None if cut_after is None else round(cut_after, 2),
        "server_closed_after_s": None if released_after is None else round(released_after, 1)}))


def server_holds(server_port, client_port, pid):
    """Whether a process (pid, or any other than this one when pid is 0) holds the server's end."""
    out = subprocess.run(
        ["ss", "-Htnp", "state", "all", f"( sport = :{server_port} and dport = :{client_port} )"],
        capture_output=True, text=True).stdout
    if "users:(" not in out:
        return False
    if pid:
        return f"pid={pid}," in out
    return f"pid={os.getpid()}," not in out


def cmd_stall(a):
    host, port, _ = target(a.url)
    start = time.monotonic()
    s = open_get(a.url, a.rcvbuf)
    client_port = s.getsockname()[1]
    closed_after = None
    while time.monotonic() - start < a.max_seconds:
        if not server_holds(port, client_port, a.pid):
            closed_after = time.monotonic() - start
            break
        time.sleep(a.poll)
    s.close()
    print(json.dumps({"closed_after_s": None if closed_after is None else round(closed_after, 2),
                      "max_seconds": a.max_seconds}))


def cpu_seconds(pid):
    """On-CPU time of every thread of process pid (and of its child processes), in seconds."""
    total = 0
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            pids += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
        except OSError:
            pass
    for p in pids:
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                total += int(open(f"/proc/{p}/task/{task}/schedstat").read().split()[0])
            except (OSError, ValueError):
                pass
    return total / 1e9


def cmd_chunked(a):
    host, port, path = target(a.url)
    piece = b"x" * a.chunk
    body = (b"%x\r\n" % a.chunk + piece + b"\r\n") * (a.bytes // a.chunk)
    if a.bytes % a.chunk:
        body += b"%x\r\n" % (a.bytes % a.chunk) + b"x" * (a.bytes % a.chunk) + b"\r\n"
    body += b"0\r\n\r\n"
    head = (f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
            f"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode()
    statuses = []
    before = cpu_seconds(a.pid)
    start = time.monotonic()
    for _ in range(a.repeat):
        with socket.create_connection((host, port)) as s:
            s.sendall(head + body)
            status, _, _ = read_head(s, time.monotonic() + 120)
            statuses.append(status)
    wall = time.monotonic() - start
    cpu = cpu_seconds(a.pid) - before
    print(json.dumps({"chunk": a.chunk, "bytes": a.bytes, "wire_bytes": len(body), "repeat": a.repeat,
                      "statuses": sorted(set(statuses)), "cpu_s_per_body": cpu / a.repeat,
                      "wall_s_per_body": wall / a.repeat}))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rcvbuf", type=int, default=16384)
    sub = p.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("hold")
    h.add_argument("--url", required=True)
    h.add_argument("--slow", type=int, default=0)
    h.add_argument("--rate", type=float, default=100 * 1024)
    h.add_argument("--stalled", type=int, default=0)
    h.add_argument("--seconds", type=float, default=10)
    h.add_argument("--settle", type=float, default=2, help="seconds between connecting and measuring")
    h.add_argument("--probe")
    h.add_argument("--probe-seconds", type=float, default=10)
    h.add_argument("--probe-interval", type=float, default=0.1)
    h.add_argument("--probe-timeout", type=float, default=60)
    h.add_argument("--big")
    h.add_argument("--big-timeout", type=float, default=120)
    h.add_argument("--big-runs", type=int, default=1)
    r = sub.add_parser("slow-read")
    r.add_argument("--url", required=True)
    r.add_argument("--rate", type=float, default=4096)
    r.add_argument("--seconds", type=float, default=300)
    r.add_argument("--rest-timeout", type=float, default=30)
    r.add_argument("--pid", type=int, default=0, help="the server process (0: any but this one)")
    st = sub.add_parser("stall")
    st.add_argument("--url", required=True)
    st.add_argument("--pid", type=int, default=0)
    st.add_argument("--max-seconds", type=float, default=150)
    st.add_argument("--poll", type=float, default=0.25)
    c = sub.add_parser("chunked")
    c.add_argument("--url", required=True)
    c.add_argument("--pid", type=int, required=True)
    c.add_argument("--bytes", type=int, default=1 << 20)
    c.add_argument("--chunk", type=int, default=1)
    c.add_argument("--repeat", type=int, default=1)
    a = p.parse_args()
    {"hold": cmd_hold, "slow-read": cmd_slow_read, "stall": cmd_stall, "chunked": cmd_chunked}[a.cmd](a)


if __name__ == "__main__":
    main()
