#!/usr/bin/python3
"""A client of the agent's local API, written from its protocol: connect to
127.0.0.1:PORT, send one JSON line, read one line, report what came back.

  client_api_locale.py PORT MODE [LINE]

MODE:
  une        send LINE and a line feed, read to the end of the connection
  demi       the same, then close the sending side before reading
  encore     send LINE, a line feed and a second line, then read
  rien       send nothing; read what arrives first (a refusal comes at once)
  muet       send LINE, never read; stay connected for 3 s
  trop N     send N bytes of 'a' then a line feed (a line over the limit)

Prints one JSON object: {"brut": <the bytes as text>, "cles": [keys in order]
or null when the reply is not one JSON object, "ferme_sans_reponse": bool}.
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
    cles = None
    if brut.endswith(b"\n") and brut.count(b"\n") == 1:
        try:
            paires = json.loads(brut.decode("utf-8"), object_pairs_hook=lambda p: p)
            if isinstance(paires, list):
                cles = [k for k, _ in paires]
        except ValueError:
            cles = None
    print(json.dumps({"brut": brut.decode("utf-8", "replace"), "cles": cles,
                      "ferme_sans_reponse": brut == b""}))


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    ligne = sys.argv[3].encode("utf-8") if len(sys.argv) > 3 else b""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if mode == "une":
        s.sendall(ligne + b"\n")
    elif mode == "demi":
        s.sendall(ligne + b"\n")
        s.shutdown(socket.SHUT_WR)
    elif mode == "encore":
        s.sendall(ligne + b"\n" + b'{"op":"status"}\n')
    elif mode == "rien":
        pass
    elif mode == "muet":
        s.sendall(ligne + b"\n")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        time.sleep(3)
        s.close()
        print(json.dumps({"brut": "", "cles": None, "ferme_sans_reponse": True}))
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
