#!/usr/bin/python3
# Round trips through a TCP echo: `latency.py pingpong HOST PORT N` sends one
# byte and waits for it N times on one connection; `latency.py connect HOST
# PORT N` makes N connections that each send one byte and read it back.
# Prints the p50 and p99 in microseconds.
import socket
import sys
import time


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


def main():
    mode, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    samples = []
    if mode == "pingpong":
        c = socket.create_connection((host, port), timeout=10)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(n):
            t = time.perf_counter_ns()
            c.sendall(b"x")
            if c.recv(1) != b"x":
                sys.exit("the echo did not answer")
            samples.append((time.perf_counter_ns() - t) / 1000)
        c.close()
    else:
        for _ in range(n):
            t = time.perf_counter_ns()
            c = socket.create_connection((host, port), timeout=10)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c.sendall(b"x")
            if c.recv(1) != b"x":
                sys.exit("the echo did not answer")
            c.close()
            samples.append((time.perf_counter_ns() - t) / 1000)
    print(f"{pct(samples, 50):.0f} {pct(samples, 99):.0f}")


main()
