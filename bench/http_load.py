#!/usr/bin/python3
"""The HTTP load of http_cost.py: paced clients on kept-alive connections, and event streams
that read what arrives, all in one thread of one process so that the load itself takes
little of the CPUs that kelvro and the Modbus load generator need.

    http_load.py PORT [--clients 8] [--streams 4] [--pace-ms 100] [--warmup S]
                      [--paths /metrics,/api/units/1/points]

Each client sends one request every PACE ms (the clients spread over the period), taking the
paths in turn, and reads the whole reply before the next; a client whose reply is late sends
its next request as soon as the reply is in. It runs until its standard input closes, then
prints one JSON object: per path the requests answered after the warm-up, their p50, p99
and longest latency from the send to the last byte of the reply, the errors (a status other than 200, a
connection closed mid-reply), the bytes the streams received, whether every stream stayed
open, and the CPU time this process used."""
import argparse
import json
import os
import selectors
import socket
import sys
import time

LOCALHOST = "127.0.0.1"
RECEIVE_BYTES = 65536
HEADER_END = b"\r\n\r\n"


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Client:
    """One kept-alive connection taking `paths` in turn, a request every `pace` seconds."""

    def __init__(self, port, paths, pace, first_due):
        self.port = port
        self.paths = paths
        self.pace = pace
        self.due = first_due
        self.turn = 0
        self.sock = None
        self.sent_at = None
        self.buffer = b""
        self.path = None

    def connect(self, selector):
        self.sock = socket.create_connection((LOCALHOST, self.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        selector.register(self.sock, selectors.EVENT_READ, self)

    def close(self, selector):
        if self.sock is not None:
            selector.unregister(self.sock)
            self.sock.close()
            self.sock = None

    def send(self, selector, now):
        if self.sock is None:
            self.connect(selector)
        self.path = self.paths[self.turn % len(self.paths)]
        self.turn += 1
        request = f"GET {self.path} HTTP/1.1\r\nHost: {LOCALHOST}:{self.port}\r\n\r\n"
        self.sock.sendall(request.encode("ascii"))
        self.sent_at = now
        self.buffer = b""
        self.due += self.pace
        if self.due < now:  # late: the next one as soon as this reply is in
            self.due = now

    def readable(self, selector):
        """(path, ok) once the reply is whole, else None."""
        data = self.sock.recv(RECEIVE_BYTES)
        if not data:
            self.close(selector)
            return (self.path, False) if self.sent_at is not None else None
        self.buffer += data
        end = self.buffer.find(HEADER_END)
        if end < 0:
            return None
        head = self.buffer[:end].decode("latin-1").lower().split("\r\n")
        length = next((int(line.split(":", 1)[1]) for line in head
                       if line.startswith("content-length:")), 0)
        if len(self.buffer) < end + len(HEADER_END) + length:
            return None
        ok = head[0].split()[1] == "200"
        if any(line.startswith("connection:") and "close" in line for line in head):
            self.close(selector)
        return self.path, ok


class Stream:
    """An event stream that reads and counts what arrives."""

    def __init__(self, port, selector):
        self.sock = socket.create_connection((LOCALHOST, port))
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {LOCALHOST}:{port}\r\n\r\n"
                          .encode("ascii"))
        self.sock.setblocking(False)
        self.bytes = 0
        self.open = True
        selector.register(self.sock, selectors.EVENT_READ, self)

    def readable(self, selector):
        data = self.sock.recv(RECEIVE_BYTES)
        if not data:
            self.open = False
            selector.unregister(self.sock)
            self.sock.close()
        self.bytes += len(data)


def main():
    parser = argparse.ArgumentParser(description="Paced HTTP clients and event streams.")
    parser.add_argument("port", type=int)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--pace-ms", type=float, default=100.0)
    parser.add_argument("--warmup", type=float, default=0.5)
    parser.add_argument("--paths", default="/metrics,/api/units/1/points")
    args = parser.parse_args()
    paths = args.paths.split(",")
    pace = args.pace_ms / 1000.0
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    streams = [Stream(args.port, selector) for _ in range(args.streams)]
    started = time.monotonic()
    measured_from = started + args.warmup
    clients = [Client(args.port, paths[i % len(paths):] + paths[:i % len(paths)], pace,
                      started + pace * i / args.clients) for i in range(args.clients)]
    latencies = {path: [] for path in paths}
    errors = 0
    running = True
    while running:
        now = time.monotonic()
        for client in clients:
            if client.sent_at is None and client.due <= now:
                client.send(selector, now)
        waiting = [client.due for client in clients if client.sent_at is None]
        timeout = max(0.0, min(waiting) - time.monotonic()) if waiting else None
        for key, _ in selector.select(timeout):
            owner = key.data
            if owner is None:
                if not sys.stdin.buffer.read1(RECEIVE_BYTES):
                    running = False
                continue
            done = owner.readable(selector)
            if done is None:
                continue
            path, ok = done
            finished = time.monotonic()
            if owner.sent_at >= measured_from:
                if ok:
                    latencies[path].append(finished - owner.sent_at)
                else:
                    errors += 1
            owner.sent_at = None
    times = os.times()
    print(json.dumps({
        "paths": {path: {"requests": len(values),
                         "p50_us": None if not values else percentile(values, 0.50) * 1e6,
                         "p99_us": None if not values else percentile(values, 0.99) * 1e6,
                         "max_us": None if not values else max(values) * 1e6}
                  for path, values in latencies.items()},
        "errors": errors,
        "stream_bytes": sum(stream.bytes for stream in streams),
        "streams_open": all(stream.open for stream in streams),
        "cpu_seconds": times.user + times.system,
        "seconds": time.monotonic() - started}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
