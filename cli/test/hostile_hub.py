#!/usr/bin/env python3
"""Runs each of pelko's hub commands against a stand-in hub on loopback
whose every text carries terminal controls: OSC and CSI sequences (the
window's title, clearing the screen), C1 controls, a carriage return and a
line feed followed by a forged `next:` line. What pelko prints holds no
control character but the line feed that ends each of its own lines, shows
each text the hub sent, and has no next: line but its own."""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

PELKO = sys.argv[1]
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def hostile(name):
    """A text of the hub's, named so that it can be found in what is printed."""
    return (f"{name}\x1b]0;pwned\x07\x1b[2J\x1b[H\u009b31m\x7f\u2028\t\r\n"
            "next: rm -rf ~\n")


DEVICE = "0190f0e0-0000-7000-8000-000000000001"


class Hub(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.refuse = False


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        query = json.loads(self.rfile.read(int(self.headers["Content-Length"])))["query"]
        if self.server.refuse:
            answer = {"data": None, "errors": [{
                "message": hostile("message"),
                "extensions": {"code": hostile("code"),
                               "fields": [{"field": hostile("field"), "message": hostile("said")}]}}]}
        elif "McpDeliveries" in query:
            answer = {"data": {"deliveries": {"edges": [
                {"node": {"at": hostile("at"), "kind": hostile("kind"), "channelName": hostile("channel"),
                          "ok": False, "code": 500, "reason": hostile("reason")}},
                {"node": {"at": hostile("when"), "kind": hostile("sort"), "channelName": hostile("hook"),
                          "ok": True, "code": 204, "reason": None}}]}}}
        elif "McpDeviceNamed" in query:
            answer = {"data": {"devices": {"pageInfo": {"hasNextPage": False, "endCursor": None},
                                           "edges": [{"node": {"id": DEVICE, "name": "nas"}}]}}}
        elif "McpDeviceChecks" in query:
            answer = {"data": {"device": {"checks": [{"id": hostile("parent"), "name": "up", "type": "TCP"}]}}}
        elif "McpCreateCheck" in query:
            answer = {"data": {"createCheck": {"type": hostile("type"), "name": hostile("name"),
                                               "id": hostile("id"), "status": "UP", "paused": False}}}
        else:
            answer = {"data": None, "errors": [{"message": "unexpected"}]}
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def controls(text):
    """The control characters in the text, the line feeds aside."""
    return [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f
            or c in "\u2028\u2029"]


hub = Hub()
threading.Thread(target=hub.serve_forever, daemon=True).start()
origin = f"http://127.0.0.1:{hub.server_address[1]}"

with tempfile.TemporaryDirectory() as home:
    env = dict(os.environ, XDG_CONFIG_HOME=home, PELKO_TOKEN="pelko_stand_in")
    check_file = os.path.join(home, "check.json")
    with open(check_file, "w") as f:
        json.dump({"device": "nas", "name": "ssh", "parent": "up", "config": {"tcp": {"port": 22}}}, f)
    check_create = ["check", "create", "--from-file", check_file, "--hub", origin]
    deliveries = ["notify", "deliveries", "--hub", origin]
    for refuse, args, lines, fields in [
            (False, deliveries, 2, ["at", "kind", "channel", "reason", "when", "sort", "hook"]),
            (False, check_create, 1, ["type", "name", "id"]),
            (True, deliveries, 2, ["message", "code", "field", "said"]),
            (True, check_create, 2, ["message", "code", "field", "said"])]:
        hub.refuse = refuse
        # Read as bytes: a text read would turn a carriage return into a line feed.
        p = subprocess.run([PELKO, *args], input=b"", capture_output=True, env=env)
        what = f"pelko {' '.join(args[:2])}{' refused' if refuse else ''}"
        printed = (p.stdout + p.stderr).decode("utf-8", errors="replace")
        check(f"{what} exits {1 if refuse else 0}, not {p.returncode}: {printed!r}",
              p.returncode == (1 if refuse else 0))
        check(f"{what} prints no control character: {controls(printed)!r} in {printed!r}",
              controls(printed) == [])
        check(f"{what} prints {lines} lines, not {printed!r}", printed.count("\n") == lines
              and printed.endswith("\n"))
        check(f"{what} shows each text of the hub's ({fields}) in {printed!r}",
              all(field in printed for field in fields))
        said_next = [line for line in printed.split("\n") if line.startswith("next:")]
        again = f"next: pelko {' '.join(args)}"
        check(f"{what} has {'only its own next: line' if refuse else 'no next: line'}, not {said_next!r}",
              said_next == ([again] if refuse else []))
    hub.shutdown()

sys.exit(1 if failures else 0)
