#!/usr/bin/python3
"""Draws the notification-area icons of orvane-agent.exe into .ico files.

  icones.py OUT_DIR

Writes icone-libre.ico (resource 1: no phone drives the PC) and
icone-prise.ico (resource 2: a phone drives it). Each file holds the small
icon at 16, 20, 24, 32, 40 and 48 pixels (the small-icon sizes from 96 to
288 DPI), as 32-bit DIBs with their AND masks, so every Windows version
and wine read them. The drawing is computed, so the build needs no image.
"""
import math
import os
import struct
import sys

TAILLES = (16, 20, 24, 32, 40, 48)
BLEU = (0x1F, 0x5F, 0xB4)
BLANC = (0xFF, 0xFF, 0xFF)
ORANGE = (0xF2, 0x8C, 0x1C)


def couverture(d, bord):
    """Coverage of a pixel whose centre lies at signed distance d from an edge."""
    return max(0.0, min(1.0, bord - d + 0.5))


def pixel(x, y, n, prise):
    """BGRA of pixel (x, y), y counted from the top, of an n x n icon."""
    c = (n - 1) / 2.0
    r = n / 2.0 - 0.5
    dx, dy = x - c, y - c
    dist = math.hypot(dx, dy)
    fond = couverture(dist, r)  # the blue disc
    if fond <= 0:
        return (0, 0, 0, 0)
    couleur = BLEU
    # A white ring: the "O" of the product.
    anneau_r = r * 0.55
    epaisseur = max(1.2, n / 10.0)
    a = couverture(abs(dist - anneau_r), epaisseur / 2.0)
    couleur = tuple(round(couleur[i] * (1 - a) + BLANC[i] * a) for i in range(3))
    if prise:
        # An orange dot in the ring while a phone drives the PC.
        p = couverture(dist, anneau_r - epaisseur / 2.0 - max(0.8, n / 16.0))
        couleur = tuple(round(couleur[i] * (1 - p) + ORANGE[i] * p) for i in range(3))
    return (couleur[2], couleur[1], couleur[0], round(255 * fond))


def image(n, prise):
    """BITMAPINFOHEADER, bottom-up BGRA rows, then the AND mask."""
    tete = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    lignes = bytearray()
    masque = bytearray()
    pas = ((n + 31) // 32) * 4
    for y in reversed(range(n)):
        bits = bytearray(pas)
        for x in range(n):
            b, g, r, a = pixel(x, y, n, prise)
            lignes += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        masque += bits
    return tete + bytes(lignes) + bytes(masque)


def ico(prise):
    images = [image(n, prise) for n in TAILLES]
    sortie = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    decalage = 6 + 16 * len(images)
    for n, donnees in zip(TAILLES, images):
        sortie += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(donnees), decalage)
        decalage += len(donnees)
    for donnees in images:
        sortie += donnees
    return bytes(sortie)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    os.makedirs(sys.argv[1], exist_ok=True)
    for nom, prise in (("icone-libre.ico", False), ("icone-prise.ico", True)):
        chemin = os.path.join(sys.argv[1], nom)
        with open(chemin + ".tmp", "wb") as f:
            f.write(ico(prise))
        os.replace(chemin + ".tmp", chemin)
    return 0


if __name__ == "__main__":
    sys.exit(main())
