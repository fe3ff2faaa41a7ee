"""Writes the certificates of the TLS tests into a folder: a test CA, and
leaf certificates for localhost/127.0.0.1 that are good, expired, for another
name, self-signed, and self-signed with an Ed25519 key.
Usage: make_certs.py OUTDIR"""
import datetime
import ipaddress
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

out = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write(stem, cert, key):
    with open(f"{out}/{stem}.pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(f"{out}/{stem}.key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def build(subject, issuer, public_key, signing_key, not_before, not_after, sans, ca=False):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
         .serial_number(x509.random_serial_number()).not_valid_before(not_before).not_valid_after(not_after)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                          content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False,
                                          encipher_only=False, decipher_only=False), critical=True)
    else:
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    algorithm = None if isinstance(signing_key, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return b.sign(signing_key, algorithm)


local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
ca_key = ec.generate_private_key(ec.SECP256R1())
ca = build(name("Quillmar Test CA"), name("Quillmar Test CA"), ca_key.public_key(), ca_key,
           now - day, now + 30 * day, [], ca=True)
write("ca", ca, ca_key)

for stem, sans, start, end in [
    ("good", local, now - day, now + 30 * day),
    ("expired", local, now - 30 * day, now - day),
    ("wrongname", [x509.DNSName("other.example.net")], now - day, now + 30 * day),
]:
    key = ec.generate_private_key(ec.SECP256R1())
    write(stem, build(name(stem), ca.subject, key.public_key(), ca_key, start, end, sans), key)

key = ec.generate_private_key(ec.SECP256R1())
write("self", build(name("localhost"), name("localhost"), key.public_key(), key, now - day, now + 30 * day, local), key)

key = ed25519.Ed25519PrivateKey.generate()
write("self_ed25519", build(name("localhost"), name("localhost"), key.public_key(), key, now - day,
                            now + 30 * day, local), key)
