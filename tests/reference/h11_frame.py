#!/usr/bin/python3
"""Frames connection bytes the way h11, the reference HTTP/1.1 parser, reads
them as a server: for each input, the requests it reads in turn (method,
target, decoded body) until it refuses one or waits for more bytes (the
connection stays open, as it does for the service).

Input on stdin: one case per line, the bytes in hex. Output on stdout: one
JSON object per line, {"requests": [{"method", "target", "body"}...],
"error": text or null}, with body in hex.
"""
import json
import sys

import h11


def frame(data):
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    requests = []
    current = None
    try:
        while True:
            event = conn.next_event()
            if isinstance(event, h11.Request):
                current = {"method": event.method.decode("latin-1"),
                           "target": event.target.decode("latin-1"), "body": b""}
            elif isinstance(event, h11.Data):
                current["body"] += event.data
            elif isinstance(event, h11.EndOfMessage):
                current["body"] = current["body"].hex()
                requests.append(current)
                current = None
                conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
                conn.send(h11.EndOfMessage())
                if conn.our_state is not h11.DONE or conn.their_state is not h11.DONE:
                    break
                conn.start_next_cycle()
            elif event is h11.NEED_DATA or event is h11.PAUSED:
                break
    except h11.RemoteProtocolError as e:
        return {"requests": requests, "error": str(e) or "refused"}
    return {"requests": requests, "error": None}


def main():
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(json.dumps(frame(bytes.fromhex(line))), flush=True)


if __name__ == "__main__":
    main()
