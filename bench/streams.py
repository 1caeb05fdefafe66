#!/usr/bin/env python3
"""Client side of the stream-scale benchmark.

    streams.py PORT N        opens N /im/cursor_events streams and holds them;
                             prints "open N" once every request is sent, then
                             follows commands on stdin:
      probe COUNT            COUNT fresh GET /app/list requests, one new connection
                             each, one after the other; prints "probe p50 p99 max"
                             in milliseconds
      close                  closes every stream; prints "closed"
"""
import socket
import sys
import time


def open_streams(port, n):
    req = b"GET /im/cursor_events HTTP/1.1\r\nHost: bench\r\n\r\n"
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        socks.append(s)
    return socks


def fetch(port, path):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    if not got.startswith(b"HTTP/1.1 200"):
        raise SystemExit("streams.py: bad reply %r" % got[:80])


def probe(port, count):
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        fetch(port, b"/app/list")
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    return pick(0.50), pick(0.99), times[-1]


def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    socks = open_streams(port, n)
    print("open", len(socks), flush=True)
    for line in sys.stdin:
        cmd = line.split()
        if not cmd:
            continue
        if cmd[0] == "probe":
            p50, p99, mx = probe(port, int(cmd[1]))
            print("probe %.2f %.2f %.2f" % (p50, p99, mx), flush=True)
        elif cmd[0] == "close":
            for s in socks:
                s.close()
            socks = []
            print("closed", flush=True)
            return


if __name__ == "__main__":
    main()
