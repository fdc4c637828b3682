#!/usr/bin/python3
"""A native receiver for the Windows sender running under wine: listens on a
loopback UDP port (written to PORT_FILE), keeps every datagram until the
sender's expectation file EXPECTED appears (keys, image, audio: see
ouvrir_paquets.py), then opens and checks them, and checks that the image was
paced: its fragments' send times span at least MIN_SPAN_US."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ouvrir_paquets  # noqa: E402


def main(port_file, expected, min_span_us):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % s.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    s.settimeout(0.1)
    datagrammes = []
    fin = time.monotonic() + 120
    vu = None
    while time.monotonic() < fin:
        if vu is None and os.path.exists(expected):
            vu = time.monotonic()
        if vu is not None and time.monotonic() - vu > 0.5:
            break
        try:
            datagrammes.append(s.recv(2048))
        except socket.timeout:
            pass
    if vu is None:
        return "le fichier attendu n'est jamais venu"
    champs, _ = ouvrir_paquets.lire(expected)
    heures = []
    erreur = ouvrir_paquets.verifier(champs, datagrammes, heures)
    if erreur:
        return erreur
    etendue = (max(heures) - min(heures)) & 0xFFFFFFFF
    if etendue < min_span_us:
        return "image non etalee : %d us" % etendue
    print("ok %d datagrammes, etendue %d us" % (len(datagrammes), etendue))
    return None


if __name__ == "__main__":
    erreur = main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    if erreur:
        print(erreur)
        sys.exit(1)
