#!/usr/bin/env python3
"""An RDP server stand-in for the gateway's tests: on the loopback port it
prints, every connection gets the behaviour its mode names; each connection
request read is appended, in hex, to the file given as argv[2].

  close        accepts and closes at once
  garbage      reads the request, answers as a web server would and closes
  not-confirm  reads the request and answers a TPKT that is no confirm
  tls-silence  confirms TLS, completes the TLS handshake with the
               certificate and key of argv[3] and argv[4], then says nothing
"""
import socket
import ssl
import sys
import threading
import time

MODE = sys.argv[1]
RECORD = sys.argv[2]
CONFIRM_TLS = bytes.fromhex("030000130ed000001234000200080001000000")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            break
        data += more
    return data


def read_request(conn):
    header = read_exact(conn, 4)
    if len(header) < 4:
        return header
    rest = read_exact(conn, max(0, (header[2] << 8 | header[3]) - 4))
    with open(RECORD, "a") as f:
        f.write((header + rest).hex() + "\n")
    return header + rest


def serve(conn):
    try:
        if MODE == "close":
            return
        read_request(conn)
        if MODE == "garbage":
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")
        elif MODE == "not-confirm":
            conn.sendall(bytes.fromhex("0300000b06e00000000000"))
            time.sleep(600)
        elif MODE == "tls-silence":
            conn.sendall(CONFIRM_TLS)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[3], sys.argv[4])
            tls = context.wrap_socket(conn, server_side=True)
            time.sleep(600)
            tls.close()
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen()
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
