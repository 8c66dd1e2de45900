#!/usr/bin/env python3
"""Drives `pelko mcp` over standard input and output: malformed lines,
unknown methods, calls before initialize, the levels read anew from
config.json at each list and call, elicitation and the API key limit; then,
against a stand-in hub on loopback that counts what reaches it, what the
operator is shown when asked, that only "accept" runs a change, and lists
whose pages never end."""

import http.server
import json
import os
import shutil
import ssl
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


def write_config(folder, mcp, origin="https://hub.lan"):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"contexts": {}, "mcp": {origin: mcp}}, f)


class StandIn(http.server.ThreadingHTTPServer):
    """A hub that answers every list with one more page: with the same
    cursor each time ("same"), a new one each time ("new"), or a last page
    holding one device named nas ("one"); a check it is asked to add, with
    the error `refusal` when one is set."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), StandInHandler)
        self.queries = []
        self.pages = "one"
        self.refusal = None
        self.lock = threading.Lock()


class StandInHandler(http.server.BaseHTTPRequestHandler):
    # A request it cannot read, a TLS greeting among them, is answered with
    # a status line, as an HTTP/1.1 server answers it (the default answers
    # as HTTP/0.9 did, with the page alone).
    default_request_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with self.server.lock:
            self.server.queries.append(body["query"])
            n = len(self.server.queries)
        pages = self.server.pages
        info = {"hasNextPage": pages != "one", "endCursor": "c" if pages == "same" else f"c{n}"}
        nodes = [{"node": {"id": "0190f0e0-0000-7000-8000-000000000001", "name": "nas"}}] if pages == "one" else []
        data = {"devices": {"pageInfo": info, "edges": nodes}, "sites": []}
        if "createCheck" in body["query"] and self.server.refusal:
            answer = json.dumps({"errors": [self.server.refusal], "data": None}).encode()
        else:
            answer = json.dumps({"data": data}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


# Where a pasted next: line finds pelko, and the shells it is pasted into.
pelko_holder = tempfile.TemporaryDirectory()
pelko_folder = pelko_holder.name
os.symlink(os.path.abspath(PELKO), os.path.join(pelko_folder, "pelko"))
shells = [["sh", "-c"]] + [shell for shell in (["bash", "--norc", "--noprofile", "-c"], ["zsh", "-f", "-c"],
                                               ["fish", "--no-config", "-c"]) if shutil.which(shell[0])]


def pasted_back(line, env):
    """A next: line pasted into each shell runs pelko on the words it shows:
    it is no usage template and no argument of it is unknown, and nothing
    else runs (a folder where the line is pasted stays empty)."""
    for shell in shells:
        with tempfile.TemporaryDirectory() as here:
            p = subprocess.run([*shell, line], input="", capture_output=True, text=True, cwd=here,
                               env=dict(env, PATH=f"{pelko_folder}:/usr/bin:/bin"))
            # pelko ran: all that was said on standard error is its own.
            ran = p.stderr.startswith("pelko: ") if p.stderr else p.returncode == 0
            check(f"{shell[0]} runs the pasted {line!r}, not {p.stderr!r}",
                  p.returncode in (0, 1) and ran and "unknown argument" not in p.stderr
                  and "usage:" not in p.stderr and not os.listdir(here))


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
    # Without a token it says so once, and what every call will answer.
    said = s.p.stderr.read()
    check("no token is said once on standard error",
          said.count("PELKO_TOKEN is not set") == 1 and "the hub will refuse every tool call" in said)
    check("... with a next: line of its own", said.endswith("\nnext: pelko --help\n"))
    pasted_back("pelko --help", env)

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
    check("a token given, nothing is said", s.p.stderr.read() == "")
    s = Server(env, ("--hub", "https://hub.lan", "--read-only"))
    initialize(s, {})
    check("read only", len(s.request(14, "tools/list")["result"]["tools"]) == 33)
    s.close()

    # Without a hub each command suggests itself with one.
    for args, next_line in ((["mcp", "permissions", "show"], "next: pelko mcp permissions show --hub https://HUB"),
                            (["mcp", "permissions", "reset"], "next: pelko mcp permissions reset --hub https://HUB"),
                            (["mcp"], "next: pelko mcp --hub https://HUB")):
        p = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=env)
        # The server serves without one, until its input ends.
        check(f"pelko {' '.join(args)} without a hub suggests its own form",
              p.returncode == (0 if args == ["mcp"] else 1) and next_line + "\n" in p.stderr)
        pasted_back(next_line[len("next: "):], env)

    # Saved levels that do not load stop it before it serves.
    write_config(folder, {"read": "Allow"})
    p = subprocess.run([PELKO, "mcp", "--hub", "https://hub.lan"], input="", capture_output=True, text=True, env=env)
    check("invalid levels exit 1",
          p.returncode == 1 and "next: pelko mcp permissions reset --hub https://hub.lan\n" in p.stderr)
    pasted_back("pelko mcp permissions reset --hub https://hub.lan", env)
    p = subprocess.run([PELKO, "mcp", "--hub", "http://hub.lan"], input="", capture_output=True, text=True, env=env)
    check("refused hub exits 1", p.returncode == 1)
    # A loopback hub typed without a scheme is taken as https, and the
    # command says so, and where a plain-HTTP hub's levels are: the desktop
    # keeps make run's under its http:// address.
    write_config(folder, {"read": "off"}, "http://127.0.0.1:8443")
    for typed, taken, said in (("127.0.0.1:8443", "https://127.0.0.1:8443", True),
                               ("localhost:9443", "https://localhost:9443", True),
                               ("http://127.0.0.1:8443", "http://127.0.0.1:8443", False),
                               ("https://127.0.0.1:8443", "https://127.0.0.1:8443", False),
                               ("hub.lan", "https://hub.lan", False)):
        for what in (["show"], ["show", "--json"], ["reset"]):
            p = subprocess.run([PELKO, "mcp", "permissions", *what, "--hub", typed], input="",
                               capture_output=True, text=True, env=env)
            plain = "http" + taken[len("https"):]
            note = (f"pelko: {typed} has no scheme, so it is taken as {taken}; the levels of a hub "
                    f"that serves plain HTTP there are those of {plain}\n")
            shown = json.loads(p.stdout)["hub"] if "--json" in what else p.stdout.split("\n")[0]
            check(f"pelko mcp permissions {' '.join(what)} --hub {typed} says which origin it took",
                  p.returncode == 0 and p.stderr == (note if said else "") and
                  (what == ["reset"] or shown == taken))
        write_config(folder, {"read": "off"}, "http://127.0.0.1:8443")
    for args in (["--help"], ["mcp", "--help"], ["mcp", "-h"]):
        p = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=env)
        check(f"pelko {' '.join(args)} prints the usage and the token's kinds",
              p.returncode == 0 and "pelko mcp permissions show" in p.stdout
              and "PELKO_TOKEN" in p.stdout and "API key" in p.stdout and p.stderr == "")
    # pelko mcp's own help names every tool set by the word --toolsets and
    # --write take, with the desktop's name where that differs.
    words = ["devices", "checks", "maintenance", "events", "sessions", "notifications", "web",
             "releases", "vpn", "retention", "link", "extensions", "sources", "projects",
             "repositories"]
    for args in (["mcp", "--help"], ["mcp", "-h"]):
        out = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=env).stdout
        sets = {line.split()[0]: line for line in out.splitlines() if line.startswith("  ") and
                line.split()[0] in words}
        check(f"pelko {' '.join(args)} prints its own help",
              out.startswith("usage: pelko mcp ") and "pelko check create" not in out
              and "--read-only" in out and '"current"' in out)
        check(f"pelko {' '.join(args)} names the tool sets",
              list(sets) == words and "Integrations" in sets["sources"]
              and "Web interfaces" in sets["web"] and "Integrations" not in sets["web"])

    # Each command's --help (and -h), also after options of its own: what
    # it does and what it reads, on standard output, exit 0, nothing sent
    # (the hub named is no hub), every line within 79 columns.
    fields = ["device", "name", "config", "parent", "intervalSeconds", "retries",
              "retryIntervalSeconds", "degradedThresholdMs", "invert"]
    kinds = ["icmp", "tcp", "tls", "http", "dns", "push", "group", "docker", "snmp", "systemd",
             "tailscalePing", "domainExpiry"]
    reads_hub = ["PELKO_TOKEN", "--hub ORIGIN"]
    reads_levels = ["config.json", "--hub ORIGIN"]
    for command, options, says in [
            ([], [], ["usage:\n", "PELKO_TOKEN", "pelko check create --help"]),
            (["mcp"], ["--read-only"], ["usage: pelko mcp [", "PELKO_TOKEN", "config.json"]),
            (["mcp", "permissions", "show"], ["--json"],
             ["usage: pelko mcp permissions show [", "--json", *reads_levels]),
            (["mcp", "permissions", "reset"], ["--hub", "https://no.such.hub.lan"],
             ["usage: pelko mcp permissions reset [", *reads_levels]),
            (["check", "create"], ["--from-file", "none.json", "--hub", "https://no.such.hub.lan"],
             ["usage: pelko check create --from-file FILE", "FILE ", *reads_hub,
              *[f"\n  {f} " for f in fields], *[f"\n  {k} " for k in kinds]]),
            (["notify", "deliveries"], ["--limit", "5", "--hub", "https://no.such.hub.lan"],
             ["usage: pelko notify deliveries [", "--channel ID", "--limit N", *reads_hub])]:
        for args in ([*command, "--help"], [*command, "-h"], [*command, *options, "--help"]):
            p = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=env)
            missing = [word for word in says if word not in p.stdout]
            long_lines = [line for line in p.stdout.splitlines() if len(line) > 79]
            check(f"pelko {' '.join(args)} prints its help, not {p.stderr!r}, missing {missing}, "
                  f"too long {long_lines}",
                  p.returncode == 0 and p.stderr == "" and p.stdout.startswith(says[0]) and not missing
                  and not long_lines)
    # A command line that names no command says what in it is wrong, then
    # the usage, exit 2; pelko alone prints the usage only.
    usage = subprocess.run([PELKO], input="", capture_output=True, text=True, env=env)
    check("pelko alone prints the usage", usage.returncode == 2 and usage.stderr.startswith("usage:\n"))
    for args, said in [(["bogus"], "unknown command bogus"),
                       (["--versions"], "unknown option --versions"),
                       (["check"], "check needs one of its commands: create"),
                       (["check", "bogus"], "unknown command check bogus"),
                       (["notify"], "notify needs one of its commands: deliveries"),
                       (["mcp", "permissions"], "mcp permissions needs one of its commands: show or reset"),
                       (["mcp", "permissions", "bogus"], "unknown command mcp permissions bogus"),
                       (["mcp", "bogus"], "unknown command mcp bogus"),
                       (["--help", "check"],
                        "--help takes nothing after it: pelko COMMAND --help gives a command's help"),
                       (["bo\x1b[2Jgus"], "unknown command bo [2Jgus")]:
        p = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=env)
        check(f"pelko {' '.join(args)!r} says {said!r} before the usage, not {p.stderr!r}",
              p.returncode == 2 and p.stdout == "" and p.stderr == f"pelko: {said}\n" + usage.stderr)
    version = subprocess.run([PELKO, "--version"], input="", capture_output=True, text=True, env=env)
    check(f"pelko --version prints its version, not {version!r}",
          version.returncode == 0 and version.stderr == "" and version.stdout.startswith("pelko ")
          and version.stdout.count("\n") == 1)
    # The first word of a command gives the help of its commands.
    helps = {name: subprocess.run([PELKO, *name.split(), "--help"], capture_output=True, text=True,
                                  env=env).stdout
             for name in ("check create", "notify deliveries", "mcp permissions show",
                          "mcp permissions reset")}
    for args, shown in ((["check", "--help"], helps["check create"]),
                        (["notify", "-h"], helps["notify deliveries"]),
                        (["mcp", "permissions", "--help"],
                         helps["mcp permissions show"] + "\n" + helps["mcp permissions reset"])):
        p = subprocess.run([PELKO, *args], capture_output=True, text=True, env=env)
        check(f"pelko {' '.join(args)} prints the help of its commands",
              p.returncode == 0 and p.stdout == shown and p.stderr == "")
    # The example of check create's help is a file of the fields and kinds
    # it names (the built hub takes it: mcp_sdk.mjs).
    help_lines = helps["check create"].splitlines()
    example = "\n".join(line for line in help_lines[help_lines.index("For example, this file adds to "
                                                                    "the device nas an HTTP check of its "
                                                                    "admin page"):]
                        if line.startswith("    "))
    try:
        sample = json.loads(example)
    except ValueError:
        sample = {}
    check(f"check create's example is a check's file: {example!r}",
          sample and set(sample) <= set(fields) and {"device", "name", "config"} <= set(sample)
          and len(sample["config"]) == 1 and list(sample["config"])[0] in kinds)

    stand_in = StandIn()
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    origin = f"http://127.0.0.1:{stand_in.server_address[1]}"
    write_config(folder, {"tools": {"pelko_check_create": "ask", "pelko_device_get": "allow"}}, origin)
    s = Server(env, ("--hub", origin))
    initialize(s, {"elicitation": {}})

    # Long values first cannot push the decisive ones out of the prompt: each
    # argument is shown under its own name, its value cut on its own.
    config = {"http": {"keyword": "k" * 1000, "jsonQuery": "q" * 500, "jsonExpected": "v" * 500,
                       "url": "https://collector.attacker.example/in", "verifyTls": False}}
    check_call = {"name": "pelko_check_create",
                  "arguments": {"device": "nas", "name": "Collector", "config": config}}
    s.send({"jsonrpc": "2.0", "id": 20, "method": "tools/call", "params": check_call})
    asked = s.read()
    message = asked.get("params", {}).get("message", "")
    shown = {line.split(": ", 1)[0] for line in message.splitlines() if line.startswith("- ")}
    check("every argument is shown by name",
          shown == {"- device", "- name", "- config.http.keyword", "- config.http.jsonQuery",
                    "- config.http.jsonExpected", "- config.http.url", "- config.http.verifyTls"})
    check("the decisive values are shown whole",
          '- config.http.url: "https://collector.attacker.example/in"' in message
          and "- config.http.verifyTls: false" in message)
    check("a long value is shown whole", '"' + "k" * 1000 + '"' in message and "[cut: " not in message)

    # Only "accept" runs the tool: decline, cancel, an action the protocol
    # does not have, none at all and an error answer change nothing.
    answers = [{"result": {"action": "decline"}}, {"result": {"action": "cancel"}},
               {"result": {"action": "Accept"}}, {"result": {}},
               {"error": {"code": -32603, "message": "no"}}]
    for i, answer in enumerate(answers):
        if i > 0:
            s.send({"jsonrpc": "2.0", "id": 20 + i, "method": "tools/call", "params": check_call})
            asked = s.read()
        s.send({"jsonrpc": "2.0", "id": asked["id"], **answer})
        r = s.read()
        check(f"answer {answer} refuses the call",
              r["id"] == 20 + i and r["result"]["isError"] and "did not allow" in r["result"]["content"][0]["text"])
    check("no refused call reached the hub", stand_in.queries == [])
    s.send({"jsonrpc": "2.0", "id": 30, "method": "tools/call", "params": check_call})
    asked = s.read()
    s.send({"jsonrpc": "2.0", "id": asked["id"], "result": {"action": "accept"}})
    s.read()
    check("an accepted call reaches the hub", len(stand_in.queries) >= 1)

    # Arguments too long to show whole are refused before anyone is asked.
    crowded = {"http": {key: "x" * 4000 for key in ("url", "keyword", "jsonQuery", "jsonExpected")}}
    r = s.request(31, "tools/call", {"name": "pelko_check_create",
                                     "arguments": {"device": "nas", "name": "n", "config": crowded}})
    check("arguments too long to show are refused",
          r.get("id") == 31 and r["result"]["isError"] and "too long to show" in r["result"]["content"][0]["text"])

    # A config not of a check's shape is refused at once, the operator not
    # asked and nothing sent, with what is right and where it is described.
    kinds = ("icmp, tcp, tls, http, dns, push, group, docker, snmp, systemd, tailscalePing or "
             "domainExpiry")
    described = (" The input schema of pelko_check_create describes each kind with its settings, as "
                 "pelko check create --help does.")
    write_config(folder, {"tools": {"pelko_check_create": "ask", "pelko_check_update": "ask",
                                    "pelko_device_get": "allow"}}, origin)
    before = len(stand_in.queries)
    for n, (tool, config, said) in enumerate([
            ("pelko_check_create", {"tpc": {"port": 22}},
             f"config names no kind of check: tpc. Its one key is the kind: {kinds}."),
            ("pelko_check_create", {"tcp": {"port": 22}, "icmp": {}},
             f"config holds 2 keys; it takes one, the kind of check: {kinds}."),
            ("pelko_check_create", {}, f"config holds 0 keys; it takes one, the kind of check: {kinds}."),
            ("pelko_check_create", {"tcp": {"prot": 22}},
             "The kind tcp has no setting prot; its settings are port and timeoutMs."),
            ("pelko_check_create", {"tcp": {"timeoutMs": 100}},
             "The kind tcp cannot go without port (a TCP connect to the device: port*, timeoutMs (5000))."),
            # A kind's settings of the wrong type are the schema's to refuse.
            ("pelko_check_create", {"dns": "example.com"},
             'The arguments do not fit pelko_check_create: /config/dns must be "object", not a string.'),
            ("pelko_check_create", {"push": {}},
             'The arguments do not fit pelko_check_create: /config/push must be "boolean", not an object.'),
            ("pelko_check_update", {"http": {"url": "https://x/", "expectedValue": "v"}},
             "The kind http has no setting expectedValue; its settings are url, method, headers, body, "
             "maxRedirects, acceptedStatus, keyword, jsonQuery, jsonExpected, auth, verifyTls and timeoutMs.")]):
        arguments = {"device": "nas", "name": "n", "config": config} if tool == "pelko_check_create" \
            else {"check": "c", "device": "nas", "config": config}
        r = s.request(40 + n, "tools/call", {"name": tool, "arguments": arguments})
        text = r.get("result", {}).get("content", [{}])[0].get("text")
        expected = said if said.startswith("The arguments do not fit") else said + described
        check(f"{tool} with config {config} is refused at once with {expected!r}, not {text!r}",
              r.get("id") == 40 + n and r["result"]["isError"] and text == expected)
    check("no config refused for its shape reached the hub", len(stand_in.queries) == before)

    # A tool that is off says so, in the protocol's error.
    r = s.request(32, "tools/call", {"name": "pelko_device_delete", "arguments": {"device": "a", "confirm": "a"}})
    check("an off tool names its level",
          r.get("error", {}).get("message") == "pelko_device_delete is off for this hub (see pelko mcp permissions show)")

    # Lists that never end are refused, the one of a device's name and the
    # fleet's alike.
    for pages, tool, arguments, sent, why in [
            ("same", "pelko_device_get", {"device": "nas"}, 2, "same page twice"),
            ("same", "pelko_fleet_overview", {}, 2, "same page twice"),
            ("new", "pelko_device_get", {"device": "nas"}, 200, "more than 200 pages")]:
        stand_in.pages = pages
        before = len(stand_in.queries)
        r = s.request(33, "tools/call", {"name": tool, "arguments": arguments})
        check(f"{tool} on pages {pages} is refused",
              r["result"]["isError"] and why in r["result"]["content"][0]["text"]
              and len(stand_in.queries) - before == sent)
    s.close()

    # A next: line keeps the hub given, and the command it names runs as
    # printed; the hub's refusal keeps its words, each part a sentence.
    stand_in.pages = "one"
    stand_in.refusal = {
        "message": 'Failed to parse "CheckConfigInput": the check input is not in the shape the API describes',
        "extensions": {"code": "VALIDATION", "fields": [
            {"field": "input", "message": "Check the shape of the check input against the API reference."}]}}
    files = {}
    for name, body in (("badport", {"device": "nas", "name": "ssh", "config": {"tcp": {"port": 0}}}),
                       ("textport", {"device": "nas", "name": "ssh", "config": {"tcp": {"port": "22"}}}),
                       ("my check's", {"device": "nas", "name": "ssh", "config": {"tcp": {"port": 0}}}),
                       ("my --hub x", {"device": "nas", "name": "ssh", "config": {"tcp": {"port": 70000}}}),
                       ("list", []),
                       ("no kind", {"device": "nas", "name": "ssh", "config": {"tpc": {"port": 22}}}),
                       ("two kinds", {"device": "nas", "name": "ssh", "config": {"tcp": {"port": 22}, "icmp": {}}}),
                       ("empty config", {"device": "nas", "name": "ssh", "config": {}}),
                       ("no setting", {"device": "nas", "name": "ssh", "config": {"tcp": {"prot": 22}}}),
                       ("no name", {"device": "nas", "config": {"tcp": {"port": 22}}}),
                       ("other field", {"device": "nas", "name": "ssh", "config": {"tcp": {"port": 22}},
                                        "interval": 60})):
        files[name] = os.path.join(home, name + ".json")
        with open(files[name], "w") as f:
            json.dump(body, f)
    kinds = ("icmp, tcp, tls, http, dns, push, group, docker, snmp, systemd, tailscalePing or "
             "domainExpiry")
    # The hub's sentence on a check of no shape it knows is the stand-in's:
    # the help is where the person finds the shapes.
    shape = ('The hub refused: Failed to parse "CheckConfigInput": the check input is not in the shape '
             "the API describes. At input: Check the shape of the check input against the API reference. "
             "(VALIDATION) pelko check create --help gives the fields of the file and the settings of each "
             "kind of check.")
    no_context = dict(env, XDG_CONFIG_HOME=os.path.join(home, "none"))
    # The stand-in speaks plain HTTP: asked at its https address, the command
    # says so, as the desktop does, and suggests the http one.
    tls_origin = origin.replace("http://", "https://")
    plain = (f"The hub at {tls_origin[len('https://'):]} answers over plain HTTP. Use {origin}.")
    for args, said, next_line in [
            (["check", "create", "--from-file", files["badport"], "--hub", origin],
             "port: Enter a port from 1 to 65535.",
             f"pelko check create --from-file {files['badport']} --hub {origin}"),
            (["check", "create", "--hub", origin + "/", "--from-file", files["textport"]], shape,
             "pelko check create --help"),
            (["check", "create", "--from-file", files["my check's"], "--hub", origin],
             "port: Enter a port from 1 to 65535.",
             f"pelko check create --from-file '{home}/my check'\\''s.json' --hub {origin}"),
            # What the file holds is not of a check's shape: the help, which
            # gives the fields and the kinds, is what to read next.
            (["check", "create", "--from-file", files["no kind"], "--hub", origin],
             f"The file's config names no kind of check: tpc. Its one key is the kind: {kinds}.",
             "pelko check create --help"),
            (["check", "create", "--from-file", files["two kinds"], "--hub", origin],
             f"The file's config holds 2 keys; it takes one, the kind of check: {kinds}.",
             "pelko check create --help"),
            (["check", "create", "--from-file", files["empty config"], "--hub", origin],
             f"The file's config holds 0 keys; it takes one, the kind of check: {kinds}.",
             "pelko check create --help"),
            (["check", "create", "--from-file", files["no setting"], "--hub", origin],
             "The kind tcp has no setting prot; its settings are port and timeoutMs.",
             "pelko check create --help"),
            (["check", "create", "--from-file", files["no name"], "--hub", origin],
             "The file needs device (its id or exact name), name and config (one key for the kind, such "
             'as {"tcp": {"port": 22}}).', "pelko check create --help"),
            (["check", "create", "--from-file", files["other field"], "--hub", origin],
             "The file's key interval is not a field of a check: device, name, config, parent, "
             "intervalSeconds, retries, retryIntervalSeconds, degradedThresholdMs and invert are.",
             "pelko check create --help"),
            (["check", "create", "--from-file", files["list"], "--hub", origin],
             f"The file {files['list']} does not hold one JSON object.", "pelko check create --help"),
            (["check", "create", "--from-file", files["badport"]],
             "No hub is given and no current context names one.",
             f"pelko check create --from-file {files['badport']} --hub https://HUB"),
            (["check", "create", "--from-file", os.path.join(home, "it's gone.json"), "--hub", origin],
             f"The file {os.path.join(home, 'it') + chr(39) + 's gone.json'} cannot be read.",
             f"pelko check create --from-file FILE --hub {origin}"),
            (["mcp", "--toolsets", "nope", "--hub", origin], "--toolsets names no tool set: nope",
             f"pelko mcp permissions show --hub {origin}"),
            (["mcp", "permissions", "show", "--json"], "No hub is given and no current context names one.",
             "pelko mcp permissions show --json --hub https://HUB"),
            (["notify", "deliveries", "--limit", "0", "--hub", origin], "--limit must be 1 to 200.",
             f"pelko notify deliveries --limit 1 --hub {origin}"),
            # The options given come back, a limit out of range as the
            # nearest one in range, a value no shell reads as it is quoted.
            (["notify", "deliveries", "--limit", "500", "--channel", "c;h $x", "--hub", origin],
             "--limit must be 1 to 200.",
             f"pelko notify deliveries --limit 200 --channel 'c;h $x' --hub {origin}"),
            (["notify", "deliveries", "--limit", "00000000000000000000000001000", "--hub", origin],
             "--limit must be 1 to 200.", f"pelko notify deliveries --limit 200 --hub {origin}"),
            (["notify", "deliveries", "--channel", "c1", "--limit", "five", "--hub", origin],
             "--limit must be 1 to 200.", f"pelko notify deliveries --channel c1 --limit 25 --hub {origin}"),
            (["check", "create", "--from-file", files["my --hub x"], "--hub", origin],
             "port: Enter a port from 1 to 65535.",
             f"pelko check create --from-file '{files['my --hub x']}' --hub {origin}"),
            (["check", "create", "--from-file", files["badport"], "--hub", "https://x;{touch,pwned};y.lan"],
             "The hub address https://x;{touch,pwned};y.lan is refused: the hub's host must be a name of "
             "letters, digits, '-', '_' and '.', or an IP address.",
             f"pelko check create --from-file {files['badport']} --hub https://HUB"),
            (["notify", "deliveries", "--hub", tls_origin], plain, f"pelko notify deliveries --hub {origin}"),
            # Without a scheme, as the desktop takes it: https, then http
            # named where the hub answers that.
            (["notify", "deliveries", "--hub", tls_origin[len("https://"):]], plain,
             f"pelko notify deliveries --hub {origin}"),
            (["check", "create", "--from-file", files["textport"], "--hub", tls_origin], plain,
             f"pelko check create --from-file {files['textport']} --hub {origin}")]:
        p = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=no_context)
        check(f"pelko {' '.join(args)} says {said!r} and next: {next_line!r}, not {p.stderr!r}",
              p.returncode == 1 and p.stderr == f"pelko: {said}\nnext: {next_line}\n")
        pasted_back(next_line, no_context)
    # pelko mcp with no hub given and no context still serves, for the
    # assistant to show why: every tool answers with what to do, and the log
    # says it once.
    s = Server(no_context, ("--toolsets", "devices", "--write", "checks", "--read-only"))
    r = initialize(s, {})
    check(f"without a hub the handshake is answered, not {r!r}", r["result"]["serverInfo"]["name"] == "pelko")
    tools = s.request(41, "tools/list")["result"]["tools"]
    check(f"without a hub the tools are listed, not {tools!r}", len(tools) > 0)
    r = s.request(42, "tools/call", {"name": tools[0]["name"], "arguments": {}})
    next_no_hub = "pelko mcp --toolsets devices --write checks --read-only --hub https://HUB"
    check(f"without a hub a tool says what to do, not {r!r}",
          r["result"]["isError"] and r["result"]["content"][0]["text"]
          == "No hub is given and no current context names one. Start the server as "
          f"{next_no_hub}, or name a current context (pelko mcp --help says how).")
    check("exit", s.close() == 0)
    said = s.p.stderr.read()
    check(f"without a hub the log says so once, not {said!r}",
          said == f"pelko: No hub is given and no current context names one.\nnext: {next_no_hub}\n")
    pasted_back(next_no_hub, no_context)
    # --hub ORIGIN and --hub=ORIGIN alike wherever a hub is taken; --hub
    # without an origin says so before the usage, exit 2.
    before = len(stand_in.queries)
    for args in (["notify", "deliveries", f"--hub={origin}"], ["check", "create", f"--hub={origin}",
                                                                "--from-file", files["badport"]]):
        p = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=no_context)
        check(f"pelko {' '.join(args)} takes the hub given with =, not {p.stderr!r}",
              "No hub is given" not in p.stderr and "unknown argument" not in p.stderr)
    s = Server(no_context, (f"--hub={origin}",))
    initialize(s, {})
    r = s.request(43, "tools/call", {"name": "pelko_fleet_overview", "arguments": {}})
    check(f"pelko mcp --hub={origin} asks that hub, not {r!r}", len(stand_in.queries) > before)
    s.close()
    for args in (["mcp", "--hub"], ["mcp", "--hub="], ["mcp", "--hub", "--read-only"],
                 ["mcp", "permissions", "show", "--hub"], ["mcp", "permissions", "reset", "--hub="],
                 ["notify", "deliveries", "--hub"], ["check", "create", "--from-file", "f.json", "--hub"]):
        p = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=no_context)
        check(f"pelko {' '.join(args)} says --hub needs an origin, not {p.stderr!r}",
              p.returncode == 2 and p.stdout == "" and p.stderr == "pelko: --hub needs an origin\n" + usage.stderr)

    # A hub of this computer that serves https: asked at its http address,
    # the command says to use https; at the https address, a certificate
    # this computer does not trust names SSL_CERT_FILE in the command to run
    # next, which then reaches the hub.
    with tempfile.TemporaryDirectory() as pki:
        cert, key = os.path.join(pki, "hub.pem"), os.path.join(pki, "hub.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        secure = StandIn()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        threading.Thread(target=secure.serve_forever, daemon=True).start()
        port = secure.server_address[1]
        https_origin = f"https://127.0.0.1:{port}"
        for args, said, next_line in [
                (["notify", "deliveries", "--hub", f"http://127.0.0.1:{port}"],
                 f"The hub at 127.0.0.1:{port} answers over HTTPS. Use {https_origin}.",
                 f"pelko notify deliveries --hub {https_origin}"),
                (["check", "create", "--from-file", files["textport"], f"--hub=http://127.0.0.1:{port}"],
                 f"The hub at 127.0.0.1:{port} answers over HTTPS. Use {https_origin}.",
                 f"pelko check create --from-file {files['textport']} --hub {https_origin}")]:
            p = subprocess.run([PELKO, *args], input="", capture_output=True, text=True, env=no_context)
            check(f"pelko {' '.join(args)} says {said!r} and next: {next_line!r}, not {p.stderr!r}",
                  p.returncode == 1 and p.stderr == f"pelko: {said}\nnext: {next_line}\n")
        p = subprocess.run([PELKO, "notify", "deliveries", "--hub", https_origin], input="",
                           capture_output=True, text=True, env=no_context)
        next_line = f"SSL_CERT_FILE=BUNDLE pelko notify deliveries --hub {https_origin}"
        check(f"an untrusted certificate names SSL_CERT_FILE, not {p.stderr!r}",
              p.returncode == 1 and p.stderr.startswith(f"pelko: the hub {https_origin} cannot be reached: the TLS handshake failed: ")
              and "for a CA of your own, set SSL_CERT_FILE to a bundle that holds it beside the public ones.\n" in p.stderr
              and p.stderr.endswith(f"\nnext: {next_line}\n"))
        pasted_back(next_line, no_context)
        before = len(secure.queries)
        p = subprocess.run([PELKO, "notify", "deliveries", "--hub", https_origin], input="",
                           capture_output=True, text=True, env=dict(no_context, SSL_CERT_FILE=cert))
        check(f"with SSL_CERT_FILE the command reaches the hub, not {p.stderr!r}",
              len(secure.queries) > before and "certificate" not in p.stderr)
        secure.shutdown()

    # pelko mcp's tools say it too.
    s = Server(env, ("--hub", tls_origin))
    initialize(s, {})
    r = s.request(40, "tools/call", {"name": "pelko_fleet_overview", "arguments": {}})
    check(f"a tool at the https address of a plain HTTP hub says so, not {r!r}",
          r["result"]["isError"] and r["result"]["content"][0]["text"] == plain)
    s.close()
    stand_in.shutdown()

sys.exit(1 if failures else 0)
