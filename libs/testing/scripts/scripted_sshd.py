"""An SSH server that misbehaves on purpose, for the hub's SSH client tests.

Run with Debian's python3 and python3-asyncssh. The scenario decides how it
signs users in and what its sessions do; everything it sees is written as
plain lines to standard output, which the test reads.

    scripted_sshd.py SCENARIO ADDRESS PORT HOST_KEY [AUTHORIZED_KEYS]

The scenario "table" answers commands from the JSON file named by the
environment's SCRIPTED_TABLE: a list of {"command", "output", "exit",
"delay", "drop"} (output as text, delay in seconds, drop ending the whole
connection); any other command exits 127.
"""

import asyncio
import json
import logging
import os
import sys

import asyncssh

SCENARIO, ADDRESS, PORT, HOST_KEY = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
AUTHORIZED = sys.argv[5] if len(sys.argv) > 5 else None
PASSWORD = "secret"


def table():
    # Read at every command, so that a test can change the answers between
    # collections.
    with open(os.environ["SCRIPTED_TABLE"], encoding="utf-8") as f:
        return {row["command"]: row for row in json.load(f)}


def say(*words):
    print(*words, flush=True)


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self.conn = conn
        self.rounds = 0
        say("connection")

    def connection_lost(self, exc):
        say("lost")

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return SCENARIO in ("commands", "refuse-session", "open-channel", "password-listed",
                            "table")

    def validate_password(self, username, password):
        ok = SCENARIO != "password-listed" and password == PASSWORD
        say("password", "accepted" if ok else "refused")
        return ok

    def kbdint_auth_supported(self):
        return SCENARIO in ("kbd-forever", "kbd-five-prompts", "kbd-abort", "password-listed")

    def get_kbdint_challenge(self, username, lang, submethods):
        say("kbdint requested")
        if SCENARIO == "kbd-five-prompts":
            return ("", "", "", [("Answer %d:" % i, False) for i in range(5)])
        return ("", "", "", [("Password:", False)])

    def validate_kbdint_response(self, username, responses):
        self.rounds += 1
        say("responses", self.rounds, len(responses))
        if SCENARIO == "kbd-forever":
            return ("", "", "", [("Again:", False)])
        if SCENARIO == "kbd-abort":
            # Gone in the middle of the prompts, without an answer.
            self.conn.abort()
            return asyncio.sleep(30)
        return False

    def public_key_auth_supported(self):
        return AUTHORIZED is not None

    def auth_completed(self):
        say("signed in")
        if SCENARIO == "open-channel":
            asyncio.ensure_future(self.open_towards_client())

    async def open_towards_client(self):
        try:
            await self.conn.create_connection(asyncssh.SSHTCPSession, "localhost", 8080)
            say("channel accepted")
        except asyncssh.ChannelOpenError as e:
            say("channel refused", e.code)

    def session_requested(self):
        if SCENARIO == "refuse-session":
            say("session refused")
            return False
        return Session()


class Session(asyncssh.SSHServerSession):
    def connection_made(self, chan):
        self.chan = chan

    def exec_requested(self, command):
        say("exec", command)
        self.command = command
        return command != "refuse"

    def subsystem_requested(self, subsystem):
        say("subsystem refused", subsystem)
        return False

    def session_started(self):
        if SCENARIO == "table":
            asyncio.ensure_future(self.answer())
        elif self.command == "close-without-status":
            self.chan.write("partial\n")
            self.chan.close()
        elif self.command == "exit-signal":
            self.chan.write("partial\n")
            self.chan.exit_with_signal("TERM")
        else:
            self.chan.write("ok\n")
            self.chan.exit(0)

    async def answer(self):
        row = table().get(self.command)
        if row is None:
            self.chan.exit(127)
            return
        if row.get("delay"):
            await asyncio.sleep(row["delay"])
        if row.get("drop"):
            # The whole connection goes, as when the device's network fails.
            self.chan.get_extra_info("connection").abort()
            return
        try:
            self.chan.write(row.get("output", ""))
            self.chan.exit(row.get("exit", 0))
        except (asyncssh.Error, OSError, BrokenPipeError):
            pass


async def main():
    if SCENARIO == "no-ext-info":
        # Leaves the client without the server's list of signature algorithms.
        asyncssh.connection.SSHConnection._send_ext_info = lambda self: None
    options = {}
    if SCENARIO == "rsa-sha2-256":
        options["signature_algs"] = ["rsa-sha2-256"]
    elif SCENARIO == "no-ext-info":
        options["signature_algs"] = ["ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"]
    server = await asyncssh.create_server(
        Server, ADDRESS, PORT, server_host_keys=[HOST_KEY],
        authorized_client_keys=AUTHORIZED, **options)
    say("listening")
    await server.wait_closed()


logging.basicConfig(stream=sys.stderr, level=logging.DEBUG)
asyncssh.set_debug_level(1)
asyncio.get_event_loop().run_until_complete(main())
