#!/usr/bin/env bash
# Decoding chunked bodies: the CPU the service spends on POST /repos with a
# body of 1 MiB sent as one-byte chunks against the same body as one chunk
# (RUNS requests each, default 5, each on its own connection, written in
# 64 KiB pieces); the figure is the CPU of the first over the second (goal
# <= 5). The body is JSON the route refuses ("name required") after reading
# it whole, so both pay the same handler.
#
#   BUILD=build bash bench/tiny_chunks.sh
source "$(dirname "$0")/lib.sh"
RUNS="${RUNS:-5}"

start_service
python3 - "$service_url" "$service_pid" "$RUNS" <<'PY'
import os, socket, sys, time
url, pid, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
host, port = url.split("//")[1].split(":")
body = b'{"name":""}' + b" " * (1024 * 1024 - 11)
head = b"POST /repos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
one = head + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
tiny = head + b"".join(b"1\r\n" + body[i:i + 1] + b"\r\n" for i in range(len(body))) + b"0\r\n\r\n"

def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def send(request):
    with socket.create_connection((host, int(port))) as s:
        for at in range(0, len(request), 65536):
            s.sendall(request[at:at + 65536])
        reply = b""
        while b"name required" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("no reply: %r" % reply[:200])
            reply += chunk

def measure(request):
    send(request)  # warm
    before, start = cpu_seconds(), time.monotonic()
    for _ in range(runs):
        send(request)
    return cpu_seconds() - before, time.monotonic() - start

one_cpu, one_wall = measure(one)
tiny_cpu, tiny_wall = measure(tiny)
print(f"1 MiB body, {runs} requests: one chunk {one_cpu * 1000 / runs:.1f} ms CPU each "
      f"({one_wall * 1000 / runs:.1f} ms), one-byte chunks {tiny_cpu * 1000 / runs:.1f} ms CPU each "
      f"({tiny_wall * 1000 / runs:.1f} ms)")
print(f"ratio tiny_chunks: {tiny_cpu / max(one_cpu, 0.001):.2f} (goal <= 5)")
PY
