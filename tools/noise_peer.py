#!/usr/bin/python3
"""A phone (initiator) or a PC (responder) of the session handshake, played by
python3-dissononce, an independent Noise implementation, for the agent's
interop tests. One line in, one line out, hexadecimal, on stdin/stdout.

  noise_peer.py initiator   first line: {"s":..,"rs":..,"prologue":..,"payload":..}
                            writes message 1, reads message 2, writes its payload
  noise_peer.py responder   first line: {"s":..,"prologue":..,"payload":..}
                            reads message 1, writes "<initiator static> <payload>",
                            writes message 2
Then, both roles: "seal <hex>" answers the transport ciphertext of the next
send counter, "open <hex>" the plaintext of the next receive counter or "ERR".
Failures print "ERR <reason>" and end with code 1.
"""
import json
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def hear():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    return line.strip()


def main():
    role = sys.argv[1]
    cfg = json.loads(hear())
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    s = dh.generate_keypair(PrivateKey(bytes.fromhex(cfg["s"])))
    prologue = bytes.fromhex(cfg["prologue"])
    payload = bytes.fromhex(cfg["payload"])
    try:
        if role == "initiator":
            hs.initialize(IKHandshakePattern(), True, prologue, s=s,
                          rs=PublicKey(bytes.fromhex(cfg["rs"])))
            m1 = bytearray()
            hs.write_message(payload, m1)
            say(m1.hex())
            got = bytearray()
            send, recv = hs.read_message(bytes.fromhex(hear()), got)
            say(bytes(got).hex())
        else:
            hs.initialize(IKHandshakePattern(), False, prologue, s=s)
            got = bytearray()
            hs.read_message(bytes.fromhex(hear()), got)
            say(hs.rs.data.hex() + " " + bytes(got).hex())
            m2 = bytearray()
            recv, send = hs.write_message(payload, m2)
            say(m2.hex())
    except Exception as exc:  # any refusal of the peer's message
        say("ERR " + type(exc).__name__)
        sys.exit(1)

    while True:
        verb, _, data = hear().partition(" ")
        if verb == "seal":
            say(send.encrypt_with_ad(b"", bytes.fromhex(data)).hex())
        elif verb == "open":
            try:
                say(recv.decrypt_with_ad(b"", bytes.fromhex(data)).hex())
            except Exception:
                say("ERR")
        else:
            say("ERR verb")


if __name__ == "__main__":
    main()
