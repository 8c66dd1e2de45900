#!/usr/bin/env python3
# A self-signed certificate over an existing key, with the validity and name
# a test asks for: make_certificate.py KEY OUT CN FROM_DAYS TO_DAYS (days
# from now, negative for the past).
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

key_path, out_path, cn, start, end = sys.argv[1:6]
with open(key_path, "rb") as f:
    key = serialization.load_pem_private_key(f.read(), password=None)
now = datetime.datetime.now(datetime.timezone.utc)
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
cert = (
    x509.CertificateBuilder()
    .subject_name(name)
    .issuer_name(name)
    .public_key(key.public_key())
    .serial_number(x509.random_serial_number())
    .not_valid_before(now + datetime.timedelta(days=int(start)))
    .not_valid_after(now + datetime.timedelta(days=int(end)))
    .sign(key, hashes.SHA256())
)
with open(out_path, "wb") as f:
    f.write(cert.public_bytes(serialization.Encoding.PEM))
