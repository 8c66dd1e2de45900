#!/usr/bin/env python3
"""A VNC server stand-in for the gateway's tests: one connection on the
loopback port it prints, then the behaviour its mode names.

  old        greets as RFB 3.3
  silent     accepts and says nothing
  types:N,M  offers these security types and waits
  apple      offers type 30 only; checks the Diffie-Hellman answer against
             the user name and password given as argv[2] and argv[3]
  weak:Y     offers type 30 only with the public key Y (1, p-1 or p), which
             fixes the shared secret; refuses any answer it gets
  frames     type 1; answers every update request with a changed picture
"""
import hashlib
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The 1024-bit MODP group of RFC 2409 (Oakley group 2).
PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)
KEY_LENGTH = 128


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def server_init(conn, width, height):
    pixel_format = struct.pack(">BBBBHHHBBB3x", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
    name = b"stand-in"
    conn.sendall(struct.pack(">HH", width, height) + pixel_format + struct.pack(">I", len(name)) + name)


def after_sign_in(conn, width=64, height=48, changing=False):
    read_exact(conn, 1)  # ClientInit
    server_init(conn, width, height)
    read_exact(conn, 20 + 24)  # SetPixelFormat, SetEncodings
    colour = 0
    while True:
        message = read_exact(conn, 1)
        if message[0] == 3:
            read_exact(conn, 9)
            colour = (colour + 1) % 256
            pixels = bytes([colour, 255 - colour, 7, 0]) * (width * height)
            conn.sendall(struct.pack(">BxH", 0, 1) +
                         struct.pack(">HHHHi", 0, 0, width, height, 0) + pixels)
            if not changing:
                # One picture; later requests stay unanswered.
                while True:
                    if not conn.recv(65536):
                        return
        elif message[0] == 4:
            read_exact(conn, 7)
        elif message[0] == 5:
            read_exact(conn, 5)
        elif message[0] == 6:
            read_exact(conn, 3)
            (length,) = struct.unpack(">I", read_exact(conn, 4))
            read_exact(conn, length)


def apple(conn, username, password):
    conn.sendall(b"RFB 003.008\n")
    read_exact(conn, 12)
    conn.sendall(bytes([1, 30]))
    assert read_exact(conn, 1) == bytes([30])
    private = int.from_bytes(os.urandom(64), "big")
    public = pow(2, private, PRIME)
    conn.sendall(struct.pack(">HH", 2, KEY_LENGTH) + PRIME.to_bytes(KEY_LENGTH, "big") +
                 public.to_bytes(KEY_LENGTH, "big"))
    answer = read_exact(conn, 128 + KEY_LENGTH)
    theirs = int.from_bytes(answer[128:], "big")
    shared = pow(theirs, private, PRIME).to_bytes(KEY_LENGTH, "big")
    key = hashlib.md5(shared).digest()
    decryptor = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    block = decryptor.update(answer[:128]) + decryptor.finalize()
    got_user = block[:64].split(b"\0", 1)[0]
    got_password = block[64:].split(b"\0", 1)[0]
    if got_user == username.encode() and got_password == password.encode():
        conn.sendall(struct.pack(">I", 0))
        after_sign_in(conn)
    else:
        reason = b"wrong credentials"
        conn.sendall(struct.pack(">II", 1, len(reason)) + reason)


def weak(conn, which):
    conn.sendall(b"RFB 003.008\n")
    read_exact(conn, 12)
    conn.sendall(bytes([1, 30]))
    assert read_exact(conn, 1) == bytes([30])
    public = {"1": 1, "p-1": PRIME - 1, "p": PRIME}[which]
    conn.sendall(struct.pack(">HH", 2, KEY_LENGTH) + PRIME.to_bytes(KEY_LENGTH, "big") +
                 public.to_bytes(KEY_LENGTH, "big"))
    # A client that answers gave its password away: the refusal tells.
    read_exact(conn, 128 + KEY_LENGTH)
    reason = b"answered a weak key"
    conn.sendall(struct.pack(">II", 1, len(reason)) + reason)


def main():
    mode = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    try:
        if mode == "old":
            conn.sendall(b"RFB 003.003\n")
            conn.recv(100)
        elif mode == "silent":
            conn.recv(100)
        elif mode.startswith("types:"):
            types = [int(t) for t in mode[6:].split(",")]
            conn.sendall(b"RFB 003.008\n")
            read_exact(conn, 12)
            conn.sendall(bytes([len(types)] + types))
            conn.recv(100)
        elif mode == "apple":
            apple(conn, sys.argv[2], sys.argv[3])
        elif mode.startswith("weak:"):
            weak(conn, mode[5:])
        elif mode == "frames":
            conn.sendall(b"RFB 003.008\n")
            read_exact(conn, 12)
            conn.sendall(bytes([1, 1]))
            assert read_exact(conn, 1) == bytes([1])
            conn.sendall(struct.pack(">I", 0))
            after_sign_in(conn, changing=True)
    except (EOFError, ConnectionError):
        pass
    conn.close()


main()
