"""A stand-in for the link agent's control socket, for the replies the agent
never sends: it serves SOCKET, answers every connection with the bytes of
REPLY (or nothing with --silent) and then closes, and prints one line
"closed HEX" with the bytes it received once each connection has ended.
With --drop UID it binds as itself and listens as UID, as a process that
gave up its rights after making its socket would."""

import os
import socket
import sys


def main():
    args = sys.argv[1:]
    path = args.pop(0)
    reply = None
    silent = False
    drop = None
    while args:
        flag = args.pop(0)
        if flag == "--reply":
            with open(args.pop(0), "rb") as f:
                reply = f.read()
        elif flag == "--silent":
            silent = True
        elif flag == "--drop":
            drop = int(args.pop(0))
    if os.path.lexists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    if drop is not None:
        os.setgroups([])
        os.setresgid(drop, drop, drop)
        os.setresuid(drop, drop, drop)
    server.listen(8)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        got = b""
        try:
            while b"\n" not in got:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            if silent:
                while conn.recv(65536):
                    pass
            elif reply is not None and b"\n" in got:
                conn.sendall(reply)
        except OSError:
            pass
        conn.close()
        print("closed " + got.hex(), flush=True)


main()
