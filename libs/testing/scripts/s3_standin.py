#!/usr/bin/env python3
"""An S3-compatible bucket store for tests: path-style /<bucket>/<key> only.

Checks AWS Signature Version 4 as S3 does, with its own code: presigned
requests (query authentication, UNSIGNED-PAYLOAD, expiry, the signed headers
present) and header-signed GET, HEAD, PUT and DELETE. Objects live in memory
with a quoted MD5 ETag. Two control routes: GET /_standin/objects lists what
is stored, POST /_standin/faults {"count": N, "kind": "500"|"503"|"closed"|
"slow"} spoils the next N requests.

Usage: s3_standin.py --bucket B --access-key-id ID --secret-file PATH
       [--listen ADDR] [--port N] [--cert PEM --key PEM]
Prints "ready <port>" once it listens.
"""

import argparse
import datetime
import hashlib
import hmac
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
SLOW_SECONDS = 5

STATE = {"objects": {}, "faults": [], "lock": threading.Lock()}


def encode(text, keep_slash):
    out = []
    for b in text.encode("utf-8"):
        c = chr(b)
        if c in UNRESERVED or (keep_slash and c == "/"):
            out.append(c)
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def canonical_query(pairs):
    encoded = sorted((encode(k, False), encode(v, False)) for k, v in pairs)
    return "&".join("%s=%s" % kv for kv in encoded)


def squeeze(value):
    return " ".join(value.split())


def signing_key(secret, date, region, service):
    k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, service, "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


def signature(secret, method, raw_path, query_pairs, headers, signed, payload, amz_date, scope):
    # S3 signs the path as sent (already encoded once): decode, encode again.
    path = encode(urllib.parse.unquote(raw_path), True)
    block = "".join("%s:%s\n" % (name, squeeze(headers.get(name, ""))) for name in signed)
    canonical = "\n".join(
        [method, path, canonical_query(query_pairs), block, ";".join(signed), payload])
    to_sign = "\n".join(
        ["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    date, region, service = scope.split("/")[:3]
    key = signing_key(secret, date, region, service)
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def error_xml(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code>"
            "<Message>%s</Message></Error>" % (code, message)).encode()


class Refused(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def parse_amz_date(text):
    try:
        return datetime.datetime.strptime(text, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc)
    except ValueError:
        raise Refused(400, "AuthorizationQueryParametersError", "X-Amz-Date is not valid.")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "S3StandIn"

    def log_message(self, fmt, *args):
        pass

    # --- plumbing -------------------------------------------------------

    def headers_lower(self):
        out = {}
        for name, value in self.headers.items():
            out.setdefault(name.lower(), value)
        return out

    def body(self):
        length = self.headers.get("content-length")
        if length is None:
            return b""
        return self.rfile.read(int(length))

    def answer(self, status, body=b"", headers=None, head=False):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def refuse(self, refused, head=False):
        self.answer(refused.status, error_xml(refused.code, refused.message),
                    {"content-type": "application/xml"}, head)

    def fault(self):
        with STATE["lock"]:
            if not STATE["faults"]:
                return False
            kind = STATE["faults"].pop(0)
        if kind == "closed":
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return True
        if kind == "slow":
            time.sleep(SLOW_SECONDS)
            return False
        status = int(kind)
        self.body()
        self.answer(status, error_xml("InternalError" if status == 500 else "SlowDown",
                                      "A fault the test asked for."),
                    {"content-type": "application/xml"})
        return True

    # --- authentication -------------------------------------------------

    def check(self, method, payload_bytes):
        url = urllib.parse.urlsplit(self.path)
        pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        query = dict(pairs)
        headers = self.headers_lower()
        args = self.server.args
        now = datetime.datetime.now(datetime.timezone.utc)
        if "X-Amz-Signature" in query:
            if query.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
                raise Refused(400, "AuthorizationQueryParametersError",
                              "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"")
            credential = query.get("X-Amz-Credential", "").split("/")
            amz_date = query.get("X-Amz-Date", "")
            signed = query.get("X-Amz-SignedHeaders", "").split(";")
            given = query["X-Amz-Signature"]
            try:
                expires = int(query.get("X-Amz-Expires", ""))
            except ValueError:
                raise Refused(400, "AuthorizationQueryParametersError",
                              "X-Amz-Expires should be a number")
            at = parse_amz_date(amz_date)
            if at + datetime.timedelta(seconds=expires) < now:
                raise Refused(403, "AccessDenied", "Request has expired")
            if at - datetime.timedelta(minutes=15) > now:
                raise Refused(403, "AccessDenied", "Request is not valid yet")
            payload = "UNSIGNED-PAYLOAD"
            if "x-amz-content-sha256" in headers:
                payload = headers["x-amz-content-sha256"]
            rest = [(k, v) for k, v in pairs if k != "X-Amz-Signature"]
        else:
            auth = headers.get("authorization", "")
            if not auth.startswith("AWS4-HMAC-SHA256 "):
                raise Refused(403, "AccessDenied", "Access Denied")
            fields = {}
            for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
                name, _, value = part.strip().partition("=")
                fields[name] = value
            credential = fields.get("Credential", "").split("/")
            signed = fields.get("SignedHeaders", "").split(";")
            given = fields.get("Signature", "")
            amz_date = headers.get("x-amz-date", "")
            at = parse_amz_date(amz_date)
            if abs((now - at).total_seconds()) > 15 * 60:
                raise Refused(403, "RequestTimeTooSkewed",
                              "The difference between the request time and the current time "
                              "is too large.")
            payload = headers.get("x-amz-content-sha256")
            if payload is None:
                raise Refused(400, "InvalidRequest", "Missing required header for this "
                              "request: x-amz-content-sha256")
            if payload != "UNSIGNED-PAYLOAD" and \
                    payload != hashlib.sha256(payload_bytes).hexdigest():
                raise Refused(400, "XAmzContentSHA256Mismatch",
                              "The provided 'x-amz-content-sha256' header does not match what "
                              "was computed.")
            rest = pairs
        if len(credential) != 5 or credential[0] != args.access_key_id:
            raise Refused(403, "InvalidAccessKeyId",
                          "The AWS Access Key Id you provided does not exist in our records.")
        if credential[1] != amz_date[:8] or credential[2:] != ["auto", "s3", "aws4_request"]:
            raise Refused(403, "SignatureDoesNotMatch", "The credential scope is not valid.")
        if "host" not in signed:
            raise Refused(403, "AccessDenied", "The host header must be signed.")
        for name in signed:
            if name not in headers:
                raise Refused(403, "AccessDenied", "A signed header is missing: " + name)
        if "content-length" in headers and int(headers["content-length"]) != len(payload_bytes):
            raise Refused(400, "IncompleteBody",
                          "You did not provide the number of bytes specified by the "
                          "Content-Length HTTP header.")
        scope = "/".join(credential[1:])
        wanted = signature(args.secret, method, url.path, rest, headers, signed, payload,
                           amz_date, scope)
        if not hmac.compare_digest(wanted, given):
            raise Refused(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature "
                          "you provided. Check your key and signing method.")

    def key_of(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        prefix = "/" + self.server.args.bucket + "/"
        if not path.startswith(prefix) or len(path) == len(prefix):
            raise Refused(404, "NoSuchBucket", "The specified bucket does not exist")
        return path[len(prefix):]

    # --- methods --------------------------------------------------------

    def control(self, method):
        if method == "GET" and self.path == "/_standin/objects":
            with STATE["lock"]:
                listed = [{"key": k, "size": len(o["body"]), "etag": o["etag"],
                           "contentType": o["content-type"],
                           "cacheControl": o["cache-control"]}
                          for k, o in sorted(STATE["objects"].items())]
            self.answer(200, json.dumps(listed).encode(),
                        {"content-type": "application/json"})
            return True
        if method == "POST" and self.path == "/_standin/faults":
            asked = json.loads(self.body() or b"{}")
            with STATE["lock"]:
                STATE["faults"].extend([str(asked["kind"])] * int(asked["count"]))
            self.answer(204)
            return True
        return False

    def serve(self, method):
        if self.path.startswith("/_standin/"):
            if not self.control(method):
                self.answer(404)
            return
        if self.fault():
            return
        head = method == "HEAD"
        body = self.body() if method == "PUT" else b""
        try:
            key = self.key_of()
            self.check(method, body)
        except Refused as refused:
            self.refuse(refused, head)
            return
        headers = self.headers_lower()
        if method == "PUT":
            obj = {"body": body, "etag": '"%s"' % hashlib.md5(body).hexdigest(),
                   "content-type": headers.get("content-type", "binary/octet-stream"),
                   "cache-control": headers.get("cache-control", "")}
            with STATE["lock"]:
                STATE["objects"][key] = obj
            self.answer(200, b"", {"etag": obj["etag"]})
            return
        with STATE["lock"]:
            obj = STATE["objects"].get(key)
            if method == "DELETE":
                STATE["objects"].pop(key, None)
        if method == "DELETE":
            self.answer(204)
            return
        if obj is None:
            self.refuse(Refused(404, "NoSuchKey", "The specified key does not exist."), head)
            return
        out = {"etag": obj["etag"], "content-type": obj["content-type"]}
        if obj["cache-control"]:
            out["cache-control"] = obj["cache-control"]
        if head:
            self.send_response(200)
            for name, value in out.items():
                self.send_header(name, value)
            self.send_header("content-length", str(len(obj["body"])))
            self.end_headers()
            return
        self.answer(200, obj["body"], out)

    def do_GET(self):
        self.serve("GET")

    def do_HEAD(self):
        self.serve("HEAD")

    def do_PUT(self):
        self.serve("PUT")

    def do_POST(self):
        self.serve("POST")

    def do_DELETE(self):
        self.serve("DELETE")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bucket", required=True)
    parser.add_argument("--access-key-id", required=True)
    parser.add_argument("--secret-file", required=True)
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.secret_file) as f:
        args.secret = f.read().strip()
    server = ThreadingHTTPServer((args.listen, args.port), Handler)
    server.daemon_threads = True
    server.args = args
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
