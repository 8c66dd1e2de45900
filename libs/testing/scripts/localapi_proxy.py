"""A stand-in for the LocalAPI proxy of a mesh node, which Debian does not
package: it serves plain HTTP on 127.0.0.1 (or on the address given with
--bind) at a free port, prints "ready PORT", and answers every request from
the scenario file SCENARIO, read afresh for each request so that a test can
change it between reads. It prints "request HEX" with the bytes of each
request head it received.

The scenario is a JSON object:
  code     the status code (200)
  body     the body text, or body_file: a file holding it
  length   the Content-Length to announce (the body's own by default);
           none with "chunked": true
  chunk    bytes per write (all at once by default)
  pace     seconds to wait before each write after the first
  stall    true: send the head and the first chunk, then never more
"""

import json
import os
import socket
import sys
import threading
import time


def load(path):
    with open(path) as f:
        scenario = json.load(f)
    if "body_file" in scenario:
        with open(scenario["body_file"], "rb") as f:
            scenario["body"] = f.read()
    else:
        scenario["body"] = scenario.get("body", "").encode()
    return scenario


def serve(conn, scenario_path):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                return
            head += chunk
        print("request " + head.split(b"\r\n\r\n")[0].hex(), flush=True)
        s = load(scenario_path)
        body = s["body"]
        code = s.get("code", 200)
        lines = ["HTTP/1.1 %d X" % code, "Connection: close"]
        chunked = s.get("chunked", False)
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        else:
            lines.append("Content-Length: %d" % s.get("length", len(body)))
        if code == 302:
            lines.append("Location: http://127.0.0.1:1/")
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        size = s.get("chunk") or max(len(body), 1)
        pieces = [body[i:i + size] for i in range(0, len(body), size)]
        for n, piece in enumerate(pieces):
            if n > 0 and s.get("pace"):
                time.sleep(s["pace"])
            if chunked:
                piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
            conn.sendall(piece)
            if s.get("stall"):
                while conn.recv(65536):
                    pass
                return
        if chunked:
            conn.sendall(b"0\r\n\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    args = sys.argv[1:]
    scenario_path = args.pop(0)
    address = "127.0.0.1"
    if args and args[0] == "--bind":
        address = args[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, 0))
    server.listen(16)
    print("ready %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, scenario_path), daemon=True).start()


main()
