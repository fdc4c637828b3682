#!/usr/bin/python3
"""Decodes the access units the test phone saved with libavcodec (python3-av)
and compares every decoded picture with the synthetic desktop's luma.

Usage: verifier_video.py IMAGES REFERENCE WIDTH HEIGHT
IMAGES: records of image (u32 LE), flags (u8), length (u32 LE), access unit.
REFERENCE: the luma planes of desktop images 0, 1, 2... (WIDTH x HEIGHT each).
Prints one JSON object.

A picture is matched with the best reference at or after the previous
match (the capture may skip desktop images, never go back). After a missing
image the decoder is fed again only from the next key image, as a phone
does."""
import json
import math
import struct
import sys

import av
import numpy as np


def lire(chemin):
    images = []
    with open(chemin, "rb") as f:
        donnees = f.read()
    pos = 0
    while pos + 9 <= len(donnees):
        numero, drapeaux, n = struct.unpack_from("<IBI", donnees, pos)
        pos += 9
        images.append((numero, drapeaux, donnees[pos:pos + n]))
        pos += n
    return sorted(images)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10.0 * math.log10(255.0 * 255.0 / mse)


def main():
    images = lire(sys.argv[1])
    largeur, hauteur = int(sys.argv[3]), int(sys.argv[4])
    refs = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(-1, hauteur, largeur)
    codec = av.CodecContext.create("h264", "r")
    r = {"images": len(images), "decodees": 0, "erreurs": 0, "sautees": 0, "trous": [],
         "premiere_cle": None, "cles": [n for n, d, _ in images if d & 4],
         "psnr_min": None, "psnr_moyen": None, "taille": None}
    precedente, rompu, depuis, valeurs = None, True, 0, []
    for numero, drapeaux, octets in images:
        cle = bool(drapeaux & 4)
        if precedente is not None and numero != precedente + 1:
            r["trous"].append(numero)
            rompu = True
        precedente = numero
        if rompu and not cle:
            r["sautees"] += 1
            continue
        rompu = False
        try:
            trames = codec.decode(av.Packet(octets))
        except Exception:  # av.AVError and its kin: the picture did not decode
            r["erreurs"] += 1
            rompu = True
            continue
        for t in trames:
            if r["premiere_cle"] is None:
                r["premiere_cle"] = bool(t.key_frame)
            # The luma plane as decoded (a conversion to "gray" would stretch
            # its limited range).
            y = t.to_ndarray(format="yuv420p")[:t.height]
            r["taille"] = [t.width, t.height]
            if y.shape != (hauteur, largeur):
                r["erreurs"] += 1
                continue
            meilleur, ou = -1.0, depuis
            for j in range(depuis, min(len(refs), depuis + 240)):
                p = psnr(y, refs[j])
                if p > meilleur:
                    meilleur, ou = p, j
                if p >= 45.0:  # this is the image: a neighbour differs by far more
                    break
            depuis = ou
            valeurs.append(meilleur)
            r["decodees"] += 1
    if valeurs:
        r["psnr_min"] = round(min(valeurs), 2)
        r["psnr_moyen"] = round(sum(valeurs) / len(valeurs), 2)
    print(json.dumps(r))


if __name__ == "__main__":
    main()
