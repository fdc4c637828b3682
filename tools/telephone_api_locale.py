#!/usr/bin/python3
"""A phone and its companion (agent-tasks) pairing with the PC through the
local API, written from the pairing protocol: CPace over X25519 with the
Elligator 2 map (from @noble/curves, through node), SHA-512 transcripts,
ChaCha20-Poly1305 cards, then the pinned phone's tasks key, a succession and
the workstation proof, all recomputed here with python3-cryptography.

  telephone_api_locale.py PORT NODE_MODULES ORACLE SCENARIO [RELAY_KEY]

SCENARIO: code, qr, mauvais_code, succession, preuve. Prints "ok" and exits 0,
or prints what differed and exits 1. Imported, configurer() then appairer()
pair one phone and return it with the PC's key.
"""
import hashlib
import hmac
import json
import os
import socket
import subprocess
import sys
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes

CI = b"Orvane/pair/cpace/v1"
LABEL_TEL = b"Qqsrwk/benx/dznzvyjto/h4"
LABEL_PC = b"Pcagax/axom/lmidf/q0"
LABEL_ENG = b"Rymcch/ylw/zersotwxip/k1"
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"

# Set by main(), or by a program that imports this one to pair a phone
# (configurer).
PORT = None
NODE_MODULES = None
ORACLE = None


def configurer(port, node_modules, oracle):
    global PORT, NODE_MODULES, ORACLE
    PORT, NODE_MODULES, ORACLE = port, node_modules, oracle


class Echec(Exception):
    pass


def verifier(condition, quoi):
    if not condition:
        raise Echec(quoi)


def api(requete):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    s.sendall(json.dumps(requete, separators=(",", ":")).encode() + b"\n")
    recu = b""
    while True:
        m = s.recv(1 << 20)
        if not m:
            break
        recu += m
    s.close()
    verifier(recu.endswith(b"\n") and recu.count(b"\n") == 1, "reponse sur une ligne: %r" % recu[:200])
    return json.loads(recu)


def leb128(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def lv(x):
    return leb128(len(x)) + x


def lp16(x):
    return len(x).to_bytes(2, "big") + x


def elligator(u32):
    r = subprocess.run(["node", ORACLE, NODE_MODULES], input=("c " + u32.hex() + "\n").encode(),
                       capture_output=True, check=True)
    return bytes.fromhex(r.stdout.decode().strip())


def generateur(prs, sid):
    z = max(0, 117 - (len(leb128(len(prs))) - 1) - len(prs))
    chaine = lv(b"CPace255") + lv(prs) + lv(b"\0" * z) + lv(CI) + lv(sid)
    return elligator(hashlib.sha512(chaine).digest()[:32])


def pub(priv):
    return priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def x25519_brut(scalaire, point):
    return X25519PrivateKey.from_private_bytes(scalaire).exchange(X25519PublicKey.from_public_bytes(point))


def empreinte(cle):
    d = hashlib.sha256(cle).digest()[:10]
    bits = "".join(format(b, "08b") for b in d)
    t = "".join(ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, 80, 5))
    return "-".join(t[i:i + 4] for i in range(0, 16, 4))


def hkdf(sel, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=sel, info=info).derive(ikm)


class Telephone:
    def __init__(self, libelle):
        self.priv = X25519PrivateKey.generate()
        self.cle = pub(self.priv)
        self.libelle = libelle

    def secret(self):
        """The phone's static secret key, for the session handshake."""
        return self.priv.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())

    def echange(self, prs, mode):
        self.sid = os.urandom(16)
        y = os.urandom(32)
        g = generateur(prs, self.sid)
        self.ya = x25519_brut(y, g)
        r = api({"op": "pair_echange", "sid": self.sid.hex(), "ya": self.ya.hex(), "mode": mode})
        if not r.get("ok"):
            return r
        b = bytes.fromhex(r["b"])
        yb, scelle = b[:32], b[32:]
        k = x25519_brut(y, yb)
        isk = hashlib.sha512(lv(b"CPace255_ISK") + lv(self.sid) + lv(k) + lv(self.ya) + lv(b"") +
                             lv(yb) + lv(b"")).digest()
        self.k_tel = hmac.new(isk, LABEL_TEL, hashlib.sha512).digest()[:32]
        k_pc = hmac.new(isk, LABEL_PC, hashlib.sha512).digest()[:32]
        self.k_eng = hmac.new(isk, LABEL_ENG, hashlib.sha512).digest()[:32]
        try:
            self.carte_pc = ChaCha20Poly1305(k_pc).decrypt(b"\0" * 12, scelle, None)
        except Exception:
            self.carte_pc = None
        return r

    def accepter(self):
        carte = b"\x00\x20" + self.cle + lp16(self.libelle.encode())
        a = ChaCha20Poly1305(self.k_tel).encrypt(b"\0" * 12, carte, None)
        return api({"op": "pair_acceptation", "sid": self.sid.hex(), "a": a.hex()})


def ouvrir():
    r = api({"op": "pair_ouvrir", "court": "1", "nom": "Poste \"salon\"", "systeme": "Windows 11",
             "reseau": "maison"})
    verifier(r.get("ok") is True and len(r["code"]) == 5 and len(r["secret"]) == 32, "ouverture %r" % r)
    etat = api({"op": "pair_etat"})
    verifier(etat == {"ok": True, "ouvert": True, "essais_restants": 3, "epuise": False}, "etat %r" % etat)
    return r


def appairer(mode, libelle="Pixel de \u00e9ric"):
    identite = api({"op": "agent_identity"})
    pc = bytes.fromhex(identite["public_key"])
    verifier(identite["fingerprint"] == empreinte(pc), "empreinte du PC %r" % identite)
    o = ouvrir()
    t = Telephone(libelle)
    prs = (b"1" + o["code"].encode()) if mode == "code" else bytes.fromhex(o["secret"])
    r = t.echange(prs, mode)
    verifier(r.get("ok") is True, "echange %r" % r)
    attendue = b"\x00\x20" + pc + lp16("Poste \"salon\"".encode()) + lp16(b"Windows 11") + lp16(b"maison")
    verifier(t.carte_pc == attendue, "carte du PC %r" % t.carte_pc)
    acc = t.accepter()
    verifier(acc == {"ok": True, "cle": t.cle.hex(), "libelle": libelle, "e": t.k_eng.hex()},
             "acceptation %r" % acc)
    ep = api({"op": "pair_epingler", "sid": t.sid.hex()})
    verifier(ep == {"ok": True, "empreinte": empreinte(t.cle)}, "epinglage %r" % ep)
    verifier(api({"op": "pair_fermer"}) == {"ok": True}, "fermeture")
    devices = api({"op": "paired_devices"})["devices"]
    item = [d for d in devices if d["public_key"] == t.cle.hex()]
    verifier(len(item) == 1 and item[0]["fingerprint"] == empreinte(t.cle) and
             item[0]["label"] == libelle and abs(item[0]["paired_at"] - time.time()) < 120,
             "telephones %r" % devices)
    return t, pc


def cle_taches(t, pc):
    r = api({"op": "cle_taches", "app": t.cle.hex()})
    partage = t.priv.exchange(X25519PublicKey.from_public_bytes(pc))
    attendue = hkdf(b"Fjeb/drummok/a3x", partage, t.cle + pc)
    verifier(r == {"ok": True, "cle": attendue.hex()}, "cle_taches %r" % r)


def revoquer(t):
    f = empreinte(t.cle)
    verifier(api({"op": "revoke_device", "fingerprint": f}) == {"ok": True}, "revocation")
    verifier(api({"op": "revoke_device", "fingerprint": f}) == {"ok": False}, "seconde revocation")
    devices = api({"op": "paired_devices"})["devices"]
    verifier(all(d["public_key"] != t.cle.hex() for d in devices), "encore la %r" % devices)
    verifier(api({"op": "cle_taches", "app": t.cle.hex()}) == {"ok": False}, "cle_taches apres")


def scenario_code():
    t, pc = appairer("code")
    cle_taches(t, pc)
    revoquer(t)


def scenario_qr():
    t, pc = appairer("qr")
    revoquer(t)


def scenario_mauvais_code():
    o = ouvrir()
    for essai in range(3):
        t = Telephone("x")
        r = t.echange(b"1" + b"ZZZZZ", "code")
        # The PC answers every well-formed try; a wrong code shows only as a
        # card that does not open.
        verifier(r.get("ok") is True and t.carte_pc is None, "essai %d %r" % (essai, r))
        verifier(t.accepter() == {"ok": False}, "acceptation d'un mauvais code")
    etat = api({"op": "pair_etat"})
    verifier(etat == {"ok": True, "ouvert": True, "essais_restants": 0, "epuise": True}, "etat %r" % etat)
    t = Telephone("x")
    verifier(t.echange(b"1" + o["code"].encode(), "code") == {"ok": False, "refus": "code_epuise"},
             "quatrieme essai")
    # The QR secret still works once the code is spent.
    t = Telephone("apres")
    r = t.echange(bytes.fromhex(o["secret"]), "qr")
    verifier(r.get("ok") is True and t.carte_pc is not None, "qr apres le code")
    api({"op": "pair_fermer"})
    verifier(t.echange(bytes.fromhex(o["secret"]), "qr") == {"ok": False, "refus": "ferme"}, "ferme")


def demande_succession(parrain, pc, nouvelle, libelle, decalage_ms=0):
    partage = parrain.priv.exchange(X25519PublicKey.from_public_bytes(pc))
    cle = hkdf(b"Wyth/plonkerat/zq5ux", partage, parrain.cle + pc)
    horodatage = str(int(time.time() * 1000) + decalage_ms)
    alea = os.urandom(16).hex()
    msg = (lp16(b"succession") + lp16(nouvelle.hex().encode()) + lp16(libelle.encode()) +
           lp16(horodatage.encode()) + lp16(alea.encode()))
    preuve = hmac.new(cle, msg, hashlib.sha256).hexdigest()
    return {"op": "pair_succeder", "par": parrain.cle.hex().upper(), "cle": nouvelle.hex(),
            "libelle": libelle, "horodatage": horodatage, "alea": alea, "preuve": preuve}


def scenario_succession():
    parrain, pc = appairer("qr", "parrain")
    neuf = Telephone("nouveau")
    d = demande_succession(parrain, pc, neuf.cle, "nouveau")
    r = api(d)
    verifier(r == {"ok": True, "empreinte": empreinte(neuf.cle), "deja": False}, "succession %r" % r)
    verifier(api(d) == {"ok": False, "motif": "rejeu"}, "rejeu")
    d2 = demande_succession(parrain, pc, neuf.cle, "nouveau")
    verifier(api(d2) == {"ok": True, "empreinte": empreinte(neuf.cle), "deja": True}, "deja")
    d3 = demande_succession(parrain, pc, os.urandom(32), "x", decalage_ms=-400000)
    verifier(api(d3) == {"ok": False, "motif": "heure"}, "heure")
    d4 = demande_succession(parrain, pc, neuf.cle, "nouveau")
    d4["preuve"] = "0" * 64
    verifier(api(d4) == {"ok": False, "motif": "preuve"}, "preuve")
    devices = api({"op": "paired_devices"})["devices"]
    verifier(any(x["public_key"] == neuf.cle.hex() and x["label"] == "nouveau" for x in devices),
             "nouveau telephone absent")


def scenario_preuve():
    cle_relais = sys.argv[5]
    identite = api({"op": "agent_identity"})
    pc = bytes.fromhex(identite["public_key"])
    defi_priv = X25519PrivateKey.generate()
    defi_pub = pub(defi_priv)
    for usage in ("annonce", "declaration", "succession"):
        r = api({"op": "preuve_du_poste", "usage": usage, "defi": "d\u00e9fi-42", "cle_defi": defi_pub.hex(),
                 "corps": "{\"a\":1}"})
        k = defi_priv.exchange(X25519PublicKey.from_public_bytes(pc))
        cle = hkdf(b"Kvoz/mulbrat-hesx/d8q4", k, pc + defi_pub)
        msg = (lp16(usage.encode()) + lp16("d\u00e9fi-42".encode()) + lp16(cle_relais.encode()) +
               lp16(identite["fingerprint"].encode()) + lp16(b"{\"a\":1}"))
        verifier(r == {"ok": True, "preuve": hmac.new(cle, msg, hashlib.sha256).hexdigest()},
                 "preuve %s %r" % (usage, r))
    r = api({"op": "preuve_du_poste", "usage": "Annonce", "cle_defi": defi_pub.hex()})
    verifier(r == {"ok": False, "motif": "usage"}, "usage %r" % r)
    r = api({"op": "preuve_du_poste", "usage": "annonce", "cle_defi": defi_pub.hex()[:63]})
    verifier(r == {"ok": False, "motif": "illisible"}, "illisible %r" % r)


def main():
    configurer(int(sys.argv[1]), sys.argv[2], sys.argv[3])
    try:
        {"code": scenario_code, "qr": scenario_qr, "mauvais_code": scenario_mauvais_code,
         "succession": scenario_succession, "preuve": scenario_preuve}[sys.argv[4]]()
    except Echec as e:
        print("echec: %s" % e)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
