"""A stand-in for the link agent's control verbs, for the hub's API tests: it
serves SOCKET in a private folder, keeps the devices of DEVICES (a JSON list
as devices.list gives it) and the invites it makes in memory, and prints one
line "request JSON" for every request line it reads. With --silent VERB it
never answers that verb; with --invite-expires TEXT its invites expire then
(and invites.list gives them with --listed-expires TEXT, if set)."""

import json
import os
import secrets
import socket
import sys
import threading
from datetime import datetime, timedelta, timezone


def refusal(code, message):
    return {"ok": False, "error": {"code": code, "message": message}}


def done(result):
    return {"ok": True, "result": result}


class Agent:
    def __init__(self, devices, silent, invite_expires, listed_expires):
        self.devices = devices
        self.invites = []
        self.silent = silent
        self.invite_expires = invite_expires
        self.listed_expires = listed_expires
        self.lock = threading.Lock()

    def answer(self, request):
        verb = request.get("verb", "")
        args = request.get("args")
        if verb == "devices.list":
            return done(self.devices)
        if verb == "devices.revoke":
            for d in self.devices:
                if d["key"] == args["key"]:
                    self.devices.remove(d)
                    return done({"streamsClosed": d["streams"]})
            return refusal("device_unknown", "this key is not in the list of permitted devices")
        if verb == "invites.make":
            name = args["name"]
            if name.strip() != name or not 1 <= len(name) <= 64:
                return refusal("bad_name", "a device needs a name of 1 to 64 visible characters")
            expires = self.invite_expires or (
                datetime.now(timezone.utc) + timedelta(minutes=15)
            ).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
            invite = "pelko-invite:" + secrets.token_hex(16)
            self.invites.append(
                {"id": secrets.token_hex(4), "name": name,
                 "expires": self.listed_expires or expires})
            return done({"invite": invite, "expires": expires})
        if verb == "invites.list":
            return done(self.invites)
        if verb == "invites.cancel":
            for i in self.invites:
                if i["id"] == args["id"]:
                    self.invites.remove(i)
                    return done(None)
            return refusal("invite_not_open", "no open invite has this key")
        return refusal("unknown_verb", "no such verb")

    def serve(self, conn):
        got = b""
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                got += chunk
                while b"\n" in got:
                    line, got = got.split(b"\n", 1)
                    request = json.loads(line)
                    print("request " + json.dumps(request, sort_keys=True), flush=True)
                    if request.get("verb") in self.silent:
                        continue
                    with self.lock:
                        reply = self.answer(request)
                    conn.sendall(json.dumps(reply, separators=(",", ":")).encode() + b"\n")


def main():
    args = sys.argv[1:]
    path = args.pop(0)
    with open(args.pop(0)) as f:
        devices = json.load(f)
    silent = set()
    invite_expires = None
    listed_expires = None
    while args:
        flag = args.pop(0)
        if flag == "--silent":
            silent.add(args.pop(0))
        elif flag == "--invite-expires":
            invite_expires = args.pop(0)
        elif flag == "--listed-expires":
            listed_expires = args.pop(0)
    agent = Agent(devices, silent, invite_expires, listed_expires)
    if os.path.lexists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=agent.serve, args=(conn,), daemon=True).start()


main()
