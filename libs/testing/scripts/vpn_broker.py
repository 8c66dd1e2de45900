"""A stand-in for the VPN broker, which Debian does not package: it serves
the Unix socket SOCKET (mode 0600), reads one request line per connection,
prints "received HEX" with the bytes it got, and answers by the request's
verb from the scenario file SCENARIO (read afresh for each connection).

The scenario maps a verb to how it is answered:
  reply_hex  the reply bytes, in hexadecimal (none: nothing is sent)
  delay      seconds to wait before answering
  wait_file  answer only once this file exists
  then       "close" (the default) or "open": keep the connection open
             after the reply until the hub closes it
A verb not in the scenario is answered by closing at once. With --drop UID
the stand-in listens as UID after making its socket.
"""

import json
import os
import socket
import sys
import threading
import time


def serve(conn, scenario_path):
    try:
        got = b""
        while b"\n" not in got:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
        print("received " + got.hex(), flush=True)
        try:
            verb = json.loads(got.split(b"\n")[0]).get("verb")
        except ValueError:
            verb = None
        with open(scenario_path) as f:
            scenario = json.load(f)
        answer = scenario.get(verb)
        if answer is None:
            return
        while answer.get("wait_file") and not os.path.exists(answer["wait_file"]):
            time.sleep(0.01)
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if answer.get("reply_hex") is not None:
            conn.sendall(bytes.fromhex(answer["reply_hex"]))
        if answer.get("then") == "open":
            while conn.recv(65536):
                pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    args = sys.argv[1:]
    path = args.pop(0)
    scenario_path = args.pop(0)
    drop = None
    if args and args[0] == "--drop":
        drop = int(args[1])
    if os.path.lexists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    if drop is not None:
        os.setgroups([])
        os.setresgid(drop, drop, drop)
        os.setresuid(drop, drop, drop)
    server.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, scenario_path), daemon=True).start()


main()
