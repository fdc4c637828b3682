#!/usr/bin/python3
"""Opens the PC's sealed video (channel 2) and audio (channel 3) datagrams
independently of the agent, from the datagram layout alone:

  0 8 sender id (LE) | 8 8 counter (LE) | 16 1 channel | 17 n ciphertext
  | 17+n 16 Poly1305 tag | 33+n 16 routing tag
  nonce = channel, 0, 0, 0, counter (8 bytes LE); AD = bytes 0..16
  routing tag = HMAC-SHA-256(routing key, bytes 0..16)[:16] via the relay

Video plaintext: session u64, image u32, index u16, flags u8, count u16,
send time u32, repair mark u32, then bytes [index*1200, +n) of the image.

Input file: lines "<name> <value>"; prints "ok" and exits 0, or the first
mismatch and exits 1."""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def lire(path):
    champs = {}
    datagrammes = []
    for ligne in open(path):
        nom, _, valeur = ligne.strip().partition(" ")
        if nom == "datagramme":
            datagrammes.append(bytes.fromhex(valeur))
        elif nom:
            champs[nom] = valeur
    return champs, datagrammes


def verifier(champs, datagrammes, heures=None):
    """None when every datagram opens and matches, else the first mismatch.
    `heures`, when given, receives the video fragments' send times (µs mod
    2^32) in arrival order."""
    cle = bytes.fromhex(champs["cle"])
    routage = bytes.fromhex(champs["routage"])
    id_pc = int(champs["idpc"])
    session = int(champs["session"])
    image = bytes.fromhex(champs["image"])
    audio = bytes.fromhex(champs["audio"])
    numero = int(champs["numero"])
    drapeaux = int(champs["drapeaux"])
    marque = int(champs["marque"])
    aead = ChaCha20Poly1305(cle)
    vus = set()
    compteurs = []
    audio_vu = False
    for d in datagrammes:
        if len(d) < 49:
            return "datagramme trop court"
        ident, compteur, canal = struct.unpack_from("<QQB", d, 0)
        if ident != id_pc:
            return "identifiant %x" % ident
        compteurs.append(compteur)
        entete = d[:17]
        nonce = bytes([canal, 0, 0, 0]) + struct.pack("<Q", compteur)
        clair = aead.decrypt(nonce, d[17:-16], entete)
        attendu = hmac.new(routage, entete, hashlib.sha256).digest()[:16]
        if d[-16:] != attendu:
            return "etiquette d'acheminement du compteur %d" % compteur
        if canal == 3:
            if clair != audio:
                return "message audio"
            audio_vu = True
            continue
        if canal != 2:
            return "canal %d" % canal
        s, im, index, fl, nombre, _heure, mq = struct.unpack_from("<QIHBHII", clair, 0)
        charge = clair[25:]
        if (s, im, fl, mq) != (session, numero, drapeaux, marque):
            return "entete %r" % ((s, im, fl, mq),)
        if nombre != (len(image) + 1199) // 1200 or index >= nombre:
            return "nombre de tranches"
        if not 1 <= len(charge) <= 1200 or charge != image[index * 1200:index * 1200 + len(charge)]:
            return "charge de la tranche %d" % index
        vus.add(index)
        if heures is not None:
            heures.append(_heure)
    if vus != set(range((len(image) + 1199) // 1200)):
        return "tranches manquantes"
    if not audio_vu:
        return "pas d'audio"
    if len(set(compteurs)) != len(compteurs):
        return "compteur repete"
    return None


if __name__ == "__main__":
    erreur = verifier(*lire(sys.argv[1]))
    if not erreur:
        print("ok")
    if erreur:
        print(erreur)
        sys.exit(1)
