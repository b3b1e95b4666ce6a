#!/usr/bin/python3
"""A TCP relay that behaves like a long link, for the WAN benchmarks.

The kernel here has no netem, so the delay comes from user space: the relay
accepts on 127.0.0.1 and forwards each connection to a loopback target. Every
chunk read from one side is sent on at

    departure = max(arrival, end of the previous departure)
    end of departure = departure + size / bandwidth
    delivery = end of departure + one-way delay

in each direction separately, so a link of the given bandwidth and round trip
(twice the one-way delay) is what both ends see. Up to one bandwidth-delay
product (at least 256 KiB) may wait for departure; beyond that the relay stops
reading, so the sender feels the bottleneck through TCP as on a real link
(the loopback legs' own buffers add to that queue). Standard library only;
run with /usr/bin/python3.

    wan_relay.py --target PORT (--profile wan50|wan200 | --delay-ms MS --mbit N)
                 [--port P] [--lifetime S]
    wan_relay.py --selftest --profile wan50|wan200

Prints "PORT n" once listening; exits by itself after --lifetime seconds
(default 900) or on SIGTERM. --selftest measures what the relay adds: the
round trip of a small message (ping-pong, median of 20) and the throughput of
a one-way bulk transfer, and prints both beside the profile's figures.
"""

import argparse
import collections
import os
import signal
import socket
import statistics
import sys
import threading
import time

PROFILES = {
    # name: (one-way delay in seconds, bandwidth in bits per second)
    "wan50": (0.025, 100e6),
    "wan200": (0.100, 20e6),
}
CHUNK = 64 * 1024


class Direction:
    """One direction of one connection: a reader and a writer thread."""

    def __init__(self, src, dst, delay, rate, on_done):
        self.src, self.dst = src, dst
        self.delay, self.rate = delay, rate  # seconds, bytes per second
        self.limit = max(256 * 1024, int(rate * 2 * delay))
        self.queue = collections.deque()  # (delivery time, bytes)
        self.last_departure_end = 0.0
        self.eof = False
        self.cond = threading.Condition()
        self.on_done = on_done
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _read(self):
        try:
            while True:
                # Bytes still waiting to depart, from the departure schedule.
                backlog = (self.last_departure_end - time.monotonic()) * self.rate
                if backlog > self.limit:
                    time.sleep((backlog - self.limit) / self.rate)
                    continue
                data = self.src.recv(CHUNK)
                if not data:
                    break
                now = time.monotonic()
                start = max(now, self.last_departure_end)
                self.last_departure_end = start + len(data) / self.rate
                with self.cond:
                    self.queue.append((self.last_departure_end + self.delay, data))
                    self.cond.notify_all()
        except OSError:
            pass
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def _write(self):
        try:
            while True:
                with self.cond:
                    while not self.queue and not self.eof:
                        self.cond.wait()
                    if not self.queue:
                        break
                    deliver, data = self.queue.popleft()
                pause = deliver - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                self.dst.sendall(data)
        except OSError:
            pass
        try:
            self.dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.on_done()


def serve_connection(client, target_port, delay, rate):
    try:
        server = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    remaining = [2]
    lock = threading.Lock()

    def done():
        with lock:
            remaining[0] -= 1
            if remaining[0] == 0:
                client.close()
                server.close()

    Direction(client, server, delay, rate, done)
    Direction(server, client, delay, rate, done)


def listen(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(64)
    return sock


def run_relay(sock, target_port, delay, rate):
    while True:
        client, _ = sock.accept()
        serve_connection(client, target_port, delay, rate)


def start_relay_thread(target_port, delay, rate):
    sock = listen(0)
    threading.Thread(target=run_relay, args=(sock, target_port, delay, rate), daemon=True).start()
    return sock.getsockname()[1]


def selftest(delay, rate):
    # A peer that echoes small messages and swallows bulk data.
    peer = listen(0)

    def peer_loop():
        while True:
            conn, _ = peer.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def handle(c):
                mode = c.recv(1)
                if mode == b"e":
                    while True:
                        data = c.recv(64)
                        if not data:
                            break
                        c.sendall(data)
                else:
                    total = 0
                    while True:
                        data = c.recv(1 << 20)
                        if not data:
                            break
                        total += len(data)
                    c.sendall(str(total).encode())
                c.close()

            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=peer_loop, daemon=True).start()
    port = start_relay_thread(peer.getsockname()[1], delay, rate)

    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.sendall(b"e")
    trips = []
    for _ in range(20):
        t0 = time.monotonic()
        c.sendall(b"x" * 32)
        got = b""
        while len(got) < 32:
            got += c.recv(64)
        trips.append(time.monotonic() - t0)
    c.close()

    size = int(rate * 4)  # about four seconds of the link
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    block = b"y" * CHUNK
    t0 = time.monotonic()
    c.sendall(b"b")
    sent = 0
    while sent < size:
        c.sendall(block)
        sent += len(block)
    c.shutdown(socket.SHUT_WR)
    reply = c.recv(64)
    elapsed = time.monotonic() - t0
    c.close()
    # The answer comes back after one more one-way delay; the data took the
    # rest (plus the first one-way delay).
    mbit = sent * 8 / (elapsed - 2 * delay) / 1e6
    print("round trip: median %.1f ms, min %.1f ms, max %.1f ms (profile %.0f ms)" % (
        statistics.median(trips) * 1e3, min(trips) * 1e3, max(trips) * 1e3, 2 * delay * 1e3))
    print("bulk: %d bytes (peer got %s) in %.2f s: %.1f Mbit/s (profile %.0f Mbit/s)" % (
        sent, reply.decode(), elapsed, mbit, rate * 8 / 1e6))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, help="loopback port to forward to")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--profile", choices=sorted(PROFILES))
    parser.add_argument("--delay-ms", type=float, help="one-way delay")
    parser.add_argument("--mbit", type=float, help="bandwidth in Mbit/s")
    parser.add_argument("--lifetime", type=float, default=900)
    parser.add_argument("--selftest", action="store_true")
    args = parser.parse_args()

    if args.profile:
        delay, bits = PROFILES[args.profile]
    elif args.delay_ms is not None and args.mbit:
        delay, bits = args.delay_ms / 1e3, args.mbit * 1e6
    else:
        parser.error("give --profile or both --delay-ms and --mbit")
    rate = bits / 8

    # Threads hand chunks to each other: switch between them promptly (the
    # default 5 ms would show up in every round trip).
    sys.setswitchinterval(0.0002)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    if args.selftest:
        selftest(delay, rate)
        sys.stdout.flush()
        os._exit(0)
    if not args.target:
        parser.error("--target is needed")
    sock = listen(args.port)
    print("PORT %d" % sock.getsockname()[1], flush=True)
    run_relay(sock, args.target, delay, rate)


if __name__ == "__main__":
    main()
