#!/usr/bin/env python3
"""Drives `pelko mcp` over standard input and output: malformed lines,
unknown methods, calls before initialize, the levels read anew from
config.json at each list and call, elicitation and the API key limit."""

import json
import os
import subprocess
import sys
import tempfile

PELKO = sys.argv[1]
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


class Server:
    def __init__(self, env, args=("--hub", "https://hub.lan")):
        self.p = subprocess.Popen([PELKO, "mcp", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env, text=True)

    def line(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def send(self, message):
        self.line(json.dumps(message))

    def read(self):
        return json.loads(self.p.stdout.readline())

    def request(self, id, method, params=None):
        m = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            m["params"] = params
        self.send(m)
        return self.read()

    def close(self):
        self.p.stdin.close()
        return self.p.wait(timeout=30)


def write_config(folder, mcp):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"contexts": {}, "mcp": {"https://hub.lan": mcp}}, f)


def initialize(s, capabilities):
    r = s.request(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": capabilities,
                                    "clientInfo": {"name": "test", "version": "1"}})
    s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    return r


with tempfile.TemporaryDirectory() as home:
    env = dict(os.environ, XDG_CONFIG_HOME=home)
    env.pop("PELKO_TOKEN", None)
    folder = os.path.join(home, "pelko")

    s = Server(env)
    s.line("not json")
    r = s.read()
    check("malformed line", r.get("error", {}).get("code") == -32700 and r["id"] is None)
    s.line('{"id": 3, "method": "ping"}')
    check("no jsonrpc member", s.read().get("error", {}).get("code") == -32600)
    r = s.request(2, "tools/list")
    check("list before initialize", r.get("error", {}).get("code") == -32002)
    check("ping before initialize", s.request(4, "ping") == {"jsonrpc": "2.0", "id": 4, "result": {}})
    r = initialize(s, {})
    check("initialize", r["result"]["protocolVersion"] == "2025-06-18" and "tools" in r["result"]["capabilities"])
    r = s.request(5, "resources/list")
    check("unknown method", r.get("error", {}).get("code") == -32601)
    tools = s.request(6, "tools/list")["result"]["tools"]
    check("fresh config lists the 33 read tools",
          len(tools) == 33 and all(t["annotations"]["readOnlyHint"] for t in tools))
    check("listed with output schema", all("outputSchema" in t and "inputSchema" in t for t in tools))
    r = s.request(7, "tools/call", {"name": "pelko_device_delete", "arguments": {"device": "a", "confirm": "a"}})
    check("off tool by name", r.get("error", {}).get("code") == -32602)
    r = s.request(8, "tools/call", {"name": "pelko_device_get", "arguments": {"deviceId": "x"}})
    check("arguments outside the schema", r["result"]["isError"] and "do not fit" in r["result"]["content"][0]["text"])

    # A level changed while the server runs applies to the next list and call.
    write_config(folder, {"read": "off", "tools": {"pelko_site_create": "ask"}})
    tools = s.request(9, "tools/list")["result"]["tools"]
    check("changed levels", [t["name"] for t in tools] == ["pelko_site_create"])
    r = s.request(10, "tools/call", {"name": "pelko_site_create", "arguments": {"name": "n", "subnet": "10.0.0.0/24"}})
    check("ask without elicitation is refused", r["result"]["isError"] and "cannot ask" in r["result"]["content"][0]["text"])
    check("exit", s.close() == 0)

    # A client that can elicit, declining.
    s = Server(env)
    initialize(s, {"elicitation": {}})
    s.send({"jsonrpc": "2.0", "id": 11, "method": "tools/call",
            "params": {"name": "pelko_site_create", "arguments": {"name": "n", "subnet": "10.0.0.0/24"}}})
    asked = s.read()
    check("elicitation asked", asked.get("method") == "elicitation/create" and "pelko_site_create" in asked["params"]["message"])
    check("ping while asking", s.request(12, "ping")["result"] == {})
    s.send({"jsonrpc": "2.0", "id": asked["id"], "result": {"action": "decline"}})
    r = s.read()
    check("declined is refused", r["id"] == 11 and r["result"]["isError"] and "did not allow" in r["result"]["content"][0]["text"])
    s.close()

    # An API key never sees the tools that need sign-in, even allowed.
    write_config(folder, {"read": "allow", "change": "allow"})
    s = Server(dict(env, PELKO_TOKEN="pelko_key"))
    initialize(s, {})
    tools = s.request(13, "tools/list")["result"]["tools"]
    names = {t["name"] for t in tools}
    check("api key listing", len(tools) == 57 and "pelko_device_delete" not in names and "pelko_site_create" in names)
    s.close()
    s = Server(env, ("--hub", "https://hub.lan", "--read-only"))
    initialize(s, {})
    check("read only", len(s.request(14, "tools/list")["result"]["tools"]) == 33)
    s.close()

    # Saved levels that do not load stop it before it serves.
    write_config(folder, {"read": "Allow"})
    p = subprocess.run([PELKO, "mcp", "--hub", "https://hub.lan"], input="", capture_output=True, text=True, env=env)
    check("invalid levels exit 1", p.returncode == 1 and "pelko mcp permissions reset" in p.stderr)
    p = subprocess.run([PELKO, "mcp", "--hub", "http://hub.lan"], input="", capture_output=True, text=True, env=env)
    check("refused hub exits 1", p.returncode == 1)

sys.exit(1 if failures else 0)
