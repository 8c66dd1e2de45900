#!/usr/bin/env python3
"""A crowd of signed-out clients at a server's page file, with the server's
resident memory sampled throughout: run by bench/run-hub-pages, once against
the hub and once against nginx, with the same crowd.

  crowd.py --port P --path /_app/x --size BYTES --pids PID[,PID] [--tls]
           [--clients 1500] [--addresses 1100] [--seconds 60]
           [--pipelined 0] [--logins 100] [--unread 100] [--halves 100]

Each fetching client connects from one of --addresses loopback addresses
(127.1.0.1 on) and asks for the file; with --pipelined 0 it reads the answer
slowly (16 KiB every 100 ms) and asks again once it has it all (on a new
connection when the server ended the last between answers); with
--pipelined N it sends N requests at once and never reads. Beside them:
clients signing in with a wrong password again and again, WebSocket upgrades
whose answer is never read, and half request heads. The memory printed is
the sum of VmRSS over the pids (nginx's master and workers) and their
children: the quiet figure before the crowd, the highest while it runs.
"""

import argparse
import asyncio
import os
import ssl
import sys
import time


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return out


def memory_kib(pids):
    total = 0
    for pid in pids:
        total += rss_kib(pid)
        for child in children(pid):
            total += rss_kib(child)
    return total


class Counts:
    def __init__(self):
        self.connections = 0  # connections made (a client makes another when one ends)
        self.refused = 0      # connections or handshakes that failed
        self.whole = 0        # whole answers with the file's length
        self.cut = 0          # answers that ended before their length
        self.between = 0      # connections the server ended between answers
        self.wrong = 0        # a status or length other than the file's
        self.bytes = 0


def address(k):
    return f"127.1.{k // 250}.{1 + k % 250}"


async def connect(args, k, context):
    return await asyncio.open_connection(
        "127.0.0.1", args.port, local_addr=(address(k % args.addresses), 0),
        ssl=context, server_hostname="127.0.0.1" if context else None, limit=16384)


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return lines[0], length


async def fetcher(args, k, context, counts, until):
    """One client: a connection at a time, another when the server ends one
    (as a browser does), until the time is up."""
    while time.monotonic() < until:
        try:
            reader, writer = await connect(args, k, context)
        except (OSError, ssl.SSLError):
            counts.refused += 1
            await asyncio.sleep(0.5)
            continue
        counts.connections += 1
        try:
            if args.pipelined:
                writer.write(request(args.path) * args.pipelined)
                await writer.drain()
                await asyncio.sleep(max(0.0, until - time.monotonic()))
                return
            while time.monotonic() < until:
                writer.write(request(args.path))
                await writer.drain()
                try:
                    status, length = await read_head(reader)
                except asyncio.IncompleteReadError as e:
                    if not e.partial:
                        counts.between += 1
                        break
                    raise
                if not status.startswith("HTTP/1.1 200") or length != args.size:
                    counts.wrong += 1
                    return
                got = 0
                while got < length and time.monotonic() < until:
                    piece = await reader.read(min(16384, length - got))
                    if not piece:
                        break
                    got += len(piece)
                    counts.bytes += len(piece)
                    await asyncio.sleep(0.1)
                if got == length:
                    counts.whole += 1
                elif time.monotonic() < until:
                    counts.cut += 1
                    break
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError):
            counts.cut += 1
        finally:
            writer.transport.abort()


def login():
    query = ('{"query":"mutation { login(input: {username: \\"nobody\\", password: '
             '\\"not the password\\"}) { token } }"}')
    return (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(query)}\r\n\r\n{query}").encode()


UPGRADE = (b"GET /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: graphql-transport-ws\r\n\r\n")
HALF = b"GET /_app/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "


async def beside(args, k, context, kind, until):
    """One connection of the crowds beside the fetchers."""
    while time.monotonic() < until:
        try:
            reader, writer = await connect(args, k, context)
        except OSError:
            await asyncio.sleep(0.5)
            continue
        try:
            if kind == "login":
                while time.monotonic() < until:
                    writer.write(login())
                    await writer.drain()
                    _, length = await read_head(reader)
                    await reader.readexactly(length or 0)
                    await asyncio.sleep(0.2)
            else:
                writer.write(UPGRADE if kind == "unread" else HALF)
                await writer.drain()
                # Never read: held to the end, whatever the server does.
                await asyncio.sleep(max(0.0, until - time.monotonic()))
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ssl.SSLError):
            pass
        finally:
            writer.transport.abort()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--pids", required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--clients", type=int, default=1500)
    parser.add_argument("--addresses", type=int, default=1100)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--pipelined", type=int, default=0)
    parser.add_argument("--logins", type=int, default=100)
    parser.add_argument("--unread", type=int, default=100)
    parser.add_argument("--halves", type=int, default=100)
    parser.add_argument("--name", default="server")
    args = parser.parse_args()
    pids = [int(p) for p in args.pids.split(",")]
    context = None
    if args.tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE

    quiet = memory_kib(pids)
    counts = Counts()
    until = time.monotonic() + args.seconds
    tasks = []
    for k in range(args.clients):
        tasks.append(asyncio.create_task(fetcher(args, k, context, counts, until)))
    for n, kind in ((args.logins, "login"), (args.unread, "unread"), (args.halves, "half")):
        for i in range(n):
            tasks.append(asyncio.create_task(beside(args, len(tasks), context, kind, until)))
    peak = quiet
    while time.monotonic() < until:
        await asyncio.sleep(0.5)
        peak = max(peak, memory_kib(pids))
    # What still waits on a server at the end is let go of.
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"{args.name}: quiet {quiet / 1024:.0f} MiB, highest {peak / 1024:.0f} MiB, "
          f"growth {(peak - quiet) / 1024:.0f} MiB; {counts.connections} connections, "
          f"{counts.refused} refused, {counts.whole} whole answers, {counts.cut} cut short, "
          f"{counts.between} ended between answers, {counts.wrong} wrong, "
          f"{counts.bytes / 1048576:.0f} MiB read")
    sys.stdout.flush()
    # The figure the script compares: the growth in KiB.
    print(f"growth_kib {peak - quiet}")


if __name__ == "__main__":
    asyncio.run(main())
