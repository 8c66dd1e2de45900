"""An SFTP version 3 server that misbehaves on purpose, run by sshd as the
"sftp" subsystem for the hub's SFTP client tests. What it does depends on
the path asked for:

    REALPATH "/late"    answered after three seconds
    REALPATH other      the path itself
    OPENDIR "/lost"     status 7 (connection lost)
    OPENDIR "/odd"      status 8 (operation unsupported)
    OPENDIR "/silent"   no answer at all
    OPENDIR "/after"    a handle, whose directory is empty
    OPENDIR other       status 4 (failure)
    OPENDIR "/hush"     a handle, whose directory is empty; from then on REALPATH
                        is never answered
    STAT, FSTAT         a regular file of 100 bytes
    OPEN "/shrink"      a handle, whose READ answers the end of the file at once
    "/reversed"         a file of 300000 bytes (byte i is i % 251) for STAT, FSTAT
                        and OPEN, whose READs are held until four wait (or the
                        file's last byte is asked for) and then answered last
                        first: a client that waits for each answer before the
                        next request gets none
    "/scattered"        no such file for LSTAT; OPEN makes "scattered" in the
                        working folder, whose WRITEs land at their offsets and are
                        answered once four wait (or no more requests are waiting),
                        last first; CLOSE closes it
    "/paced"            a file of 1048576 bytes (byte i is i % 251) for STAT, FSTAT
                        and OPEN, whose READs are answered a quarter of the file at
                        a time: those of its first quarter at once, those of the
                        quarter k 2.5 s times k after the first READ came
"""

import select
import struct
import sys
import time

# Unbuffered, so that select tells whether a request is waiting.
IN = sys.stdin.buffer.raw
OUT = sys.stdout.buffer


def read_exactly(n):
    data = b""
    while len(data) < n:
        more = IN.read(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data


def send(kind, body):
    OUT.write(struct.pack(">IB", len(body) + 1, kind) + body)
    OUT.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def status(request_id, code):
    send(101, struct.pack(">II", request_id, code) + string(b"") + string(b""))


def attrs(request_id, size=100):
    send(105, struct.pack(">IIQI", request_id, 0x5, size, 0o100644))


REVERSED_SIZE = 300000
REVERSED = bytes(i % 251 for i in range(REVERSED_SIZE))
held = []
PACED_SIZE = 1 << 20
PACED = (bytes(range(251)) * (PACED_SIZE // 251 + 1))[:PACED_SIZE]
PACED_QUARTER = PACED_SIZE // 4
PACED_GAP = 2.5
# READs of "/paced" waiting for their time, in the order they came:
# (when, request id, offset, length).
paced = []
paced_from = None
scattered = None
held_writes = []


def answer_writes():
    global held_writes
    for rid in reversed(held_writes):
        status(rid, 0)
    held_writes = []


def answer_paced():
    while paced and paced[0][0] <= time.monotonic():
        _, rid, at, n = paced.pop(0)
        send(103, struct.pack(">I", rid) + string(PACED[at:at + n]))


hushed = False
while True:
    answer_paced()
    while paced and not select.select([IN], [], [], max(0, paced[0][0] - time.monotonic()))[0]:
        answer_paced()
    if held_writes and not select.select([IN], [], [], 0.05)[0]:
        answer_writes()
    length, kind = struct.unpack(">IB", read_exactly(5))
    body = read_exactly(length - 1)
    if kind == 1:
        send(2, struct.pack(">I", 3))
        continue
    request_id = struct.unpack(">I", body[:4])[0]
    size = struct.unpack(">I", body[4:8])[0]
    path = body[8:8 + size]
    if kind == 16:
        if hushed:
            continue
        if path == b"/late":
            time.sleep(3)
        send(104, struct.pack(">II", request_id, 1) + string(path) + string(path) +
             struct.pack(">I", 0))
    elif kind == 11:
        if path == b"/lost":
            status(request_id, 7)
        elif path == b"/odd":
            status(request_id, 8)
        elif path == b"/silent":
            pass
        elif path in (b"/after", b"/hush"):
            hushed = hushed or path == b"/hush"
            send(102, struct.pack(">I", request_id) + string(b"h"))
        else:
            status(request_id, 4)
    elif kind == 12:
        status(request_id, 1)
    elif kind == 4:
        if path == b"w" and scattered is not None:
            answer_writes()
            scattered.close()
            scattered = None
        status(request_id, 0)
    elif kind == 7 and path == b"/scattered":
        status(request_id, 2)
    elif kind == 3 and path == b"/scattered":
        scattered = open("scattered", "xb")
        send(102, struct.pack(">I", request_id) + string(b"w"))
    elif kind == 6 and path == b"w":
        offset, count = struct.unpack(">QI", body[8 + size:20 + size])
        scattered.seek(offset)
        scattered.write(body[20 + size:20 + size + count])
        held_writes.append(request_id)
        if len(held_writes) == 4:
            answer_writes()
    elif kind in (8, 17) and path in (b"p", b"/paced"):
        attrs(request_id, PACED_SIZE)
    elif kind in (8, 17):
        attrs(request_id, REVERSED_SIZE if path in (b"r", b"/reversed") else 100)
    elif kind == 3 and path == b"/shrink":
        send(102, struct.pack(">I", request_id) + string(b"s"))
    elif kind == 3 and path == b"/reversed":
        send(102, struct.pack(">I", request_id) + string(b"r"))
    elif kind == 3 and path == b"/paced":
        send(102, struct.pack(">I", request_id) + string(b"p"))
    elif kind == 5 and path == b"p":
        offset, want = struct.unpack(">QI", body[8 + size:20 + size])
        if paced_from is None:
            paced_from = time.monotonic()
        paced.append((paced_from + (offset // PACED_QUARTER) * PACED_GAP, request_id, offset, want))
    elif kind == 5 and path == b"r":
        offset, want = struct.unpack(">QI", body[8 + size:20 + size])
        held.append((request_id, offset, want))
        if len(held) == 4 or offset + want >= REVERSED_SIZE:
            for rid, at, n in reversed(held):
                send(103, struct.pack(">I", rid) + string(REVERSED[at:at + n]))
            held = []
    elif kind == 5:
        status(request_id, 1)
    else:
        status(request_id, 8)
