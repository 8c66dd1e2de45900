"""A TCP server that answers every connection the same way, for the hub's
connection test probes: it stands in for an RDP server's X.224 reply, a VNC
banner or a server that never says anything.

    answering_server.py ADDRESS PORT MODE REPLY_HEX RECORD [CERT KEY]

MODE is "after-request" (read the 19-byte connection request, append its hex
to RECORD, then send the reply and, with CERT and KEY, complete a TLS
handshake as the server), "first" (send the reply at once) or "silent".
"""

import socket
import ssl
import sys
import threading
import time

ADDRESS, PORT, MODE, REPLY, RECORD = sys.argv[1], int(sys.argv[2]), sys.argv[3], bytes.fromhex(
    sys.argv[4]), sys.argv[5]
CERT = sys.argv[6] if len(sys.argv) > 7 else None
KEY = sys.argv[7] if len(sys.argv) > 7 else None


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            break
        data += more
    return data


def serve(conn):
    try:
        if MODE == "silent":
            time.sleep(600)
            return
        if MODE == "after-request":
            request = read_exactly(conn, 19)
            with open(RECORD, "a") as f:
                f.write(request.hex() + "\n")
        conn.sendall(REPLY)
        if CERT:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(CERT, KEY)
            tls = context.wrap_socket(conn, server_side=True)
            tls.recv(1)
        time.sleep(1)
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((ADDRESS, PORT))
listener.listen()
open(RECORD + ".ready", "w").close()
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
