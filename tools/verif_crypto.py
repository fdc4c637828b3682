#!/usr/bin/python3
"""Independent checks of the agent's sealed datagrams and workstation proof,
with python3-cryptography only. One JSON line in (hexadecimal fields), one
line out, for as many lines as stdin gives.

  {"op":"ouvrir","cle":..,"routage":..,"datagramme":..}
      -> "<id> <counter> <channel> <payload hex> <relais|direct|autre>" or "ERR"
  {"op":"sceller","cle":..,"id":n,"compteur":n,"canal":n,"clair":..}
      -> a datagram with a direct route (16 zero routing bytes)
  {"op":"preuve","secret":..,"pc":..,"usage":..,"defi":..,"relais":..,
   "empreinte":..,"extra":..}
      -> the proof, computed as the relay that holds the challenge secret
"""
import json
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SALT = b"Kvoz/mulbrat-hesx/d8q4"


def mac(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def nonce(channel, counter):
    return bytes([channel, 0, 0, 0]) + struct.pack("<Q", counter)


def ouvrir(req):
    d = bytes.fromhex(req["datagramme"])
    if len(d) < 49:
        return "ERR"
    head, body, route = d[:17], d[17:-16], d[-16:]
    ident, counter, channel = struct.unpack("<QQB", head)
    try:
        plain = ChaCha20Poly1305(bytes.fromhex(req["cle"])).decrypt(nonce(channel, counter), body, head)
    except InvalidTag:
        return "ERR"
    if route == bytes(16):
        kind = "direct"
    elif route == mac(bytes.fromhex(req["routage"]), head)[:16]:
        kind = "relais"
    else:
        kind = "autre"
    return "%d %d %d %s %s" % (ident, counter, channel, plain.hex() or "-", kind)


def sceller(req):
    head = struct.pack("<QQB", req["id"], req["compteur"], req["canal"])
    body = ChaCha20Poly1305(bytes.fromhex(req["cle"])).encrypt(
        nonce(req["canal"], req["compteur"]), bytes.fromhex(req["clair"]), head)
    return (head + body + bytes(16)).hex()


def lp(field):
    raw = bytes.fromhex(field)
    return struct.pack(">H", len(raw)) + raw


def preuve(req):
    relay = X25519PrivateKey.from_private_bytes(bytes.fromhex(req["secret"]))
    relay_pub = relay.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    pc = bytes.fromhex(req["pc"])
    shared = relay.exchange(X25519PublicKey.from_public_bytes(pc))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=pc + relay_pub).derive(shared)
    message = b"".join(lp(req[f]) for f in ("usage", "defi", "relais", "empreinte", "extra"))
    return mac(key, message).hex()



OPS = {"ouvrir": ouvrir, "sceller": sceller, "preuve": preuve}

for line in sys.stdin:
    if not line.strip():
        continue
    req = json.loads(line)
    sys.stdout.write(OPS[req["op"]](req) + "\n")
    sys.stdout.flush()
