#!/usr/bin/python3
"""A client of the agent's local API, written from its protocol: connect to
127.0.0.1:PORT, send one JSON line, read one line, report what came back.

  client_api_locale.py PORT MODE [LINE]

LINE may be "@path": the line is that file's content.

MODE:
  une        send LINE and a line feed, read to the end of the connection
  demi       the same, the line feed arriving with the close of the sending side
  encore     send LINE, a line feed and a second line, then read
  rien       send nothing; read what arrives first (a refusal comes at once)
  muet       send LINE, never read; stay connected for 3 s
  trop N     send N bytes of 'a' then a line feed (a line over the limit)

Prints the reply's keys in order, comma-separated ("-" when the reply is not
one JSON object on one line), a line feed, then the reply's bytes as received
(nothing when the server closed without a reply).
"""
import json
import socket
import sys
import time


def lire_tout(s, delai=10.0):
    s.settimeout(delai)
    morceaux = []
    try:
        while True:
            m = s.recv(65536)
            if not m:
                break
            morceaux.append(m)
    except (socket.timeout, ConnectionResetError):
        pass
    return b"".join(morceaux)


def rapport(brut):
    cles = "-"
    if brut.endswith(b"\n") and brut.count(b"\n") == 1:
        try:
            paires = json.loads(brut.decode("utf-8"), object_pairs_hook=lambda p: p)
            if isinstance(paires, list):
                cles = ",".join(k for k, _ in paires)
        except ValueError:
            pass
    sys.stdout.write(cles + "\n")
    sys.stdout.flush()
    sys.stdout.buffer.write(brut)


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    ligne = sys.argv[3].encode("utf-8") if len(sys.argv) > 3 else b""
    if ligne.startswith(b"@"):
        with open(ligne[1:].decode(), "rb") as f:
            ligne = f.read()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if mode == "muet":
        # A small window, so that a large reply cannot all fit in transit.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    if mode == "une":
        s.sendall(ligne + b"\n")
    elif mode == "demi":
        # The server has checked the connection and waits for the line when
        # its end, the line feed and the half close arrive together.
        s.sendall(ligne[:1])
        time.sleep(0.3)
        s.sendall(ligne[1:] + b"\n")
        s.shutdown(socket.SHUT_WR)
    elif mode == "encore":
        s.sendall(ligne + b"\n" + b'{"op":"status"}\n')
    elif mode == "rien":
        pass
    elif mode == "muet":
        s.sendall(ligne + b"\n")
        time.sleep(3)
        s.close()
        rapport(b"")
        return
    elif mode == "trop":
        n = int(sys.argv[3])
        bloc = b"a" * 65536
        try:
            while n > 0:
                k = min(n, len(bloc))
                s.sendall(bloc[:k])
                n -= k
            s.sendall(b"\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
    else:
        raise SystemExit("mode inconnu: " + mode)
    rapport(lire_tout(s))


if __name__ == "__main__":
    main()
