#!/usr/bin/python3
"""A relay directory for tests and the local demo: HTTPS on loopback, written
from the directory protocol, recording everything it receives.

Usage:
  test_relay.py [--host 127.0.0.1] [--port 0] [--cert PEM --key PEM]
                [--token TOKEN] [--tls-min 1.2|1.3] [--tls-max 1.2|1.3]
                [--hold-ms N] [--pc-key HEX] [--deliver KIND:BASE64 ...]
                [--record FILE] [--ready-file FILE]

Without --cert/--key it makes a self-signed ECDSA P-256 certificate of its
own. Once listening it prints one JSON line on stdout (and writes it to
--ready-file, replaced atomically):
  {"port": P, "control": C, "pin": "sha256//...", "token": "..."}
"pin" is the text to put in relay-empreinte.conf ("empreinte=" + pin). The
process then writes nothing more on stdout; it ends on SIGTERM, on stdin
reaching its end when --exit-on-stdin-eof is given, or on the "quit" command.

Directory protocol served (HTTP/1.1 POST, JSON, every reply "Connection:
close"; a wrong X-Control-Token gets 403 {"error":"jeton_refuse"}):
  /directory/agent        announcement {cle, defi, preuve, attente_ms} or
                          departure {cle, defi, preuve, depart:true}. A proof
                          that does not verify against the current challenge
                          gets 403 {"error":"preuve_refusee", "defi", "cle_defi"}
                          with a fresh challenge. Accepted: 200 {"ok":true,
                          "ticket", "defi", "cle_defi"} (a new challenge each
                          time); an announcement is held up to
                          min(attente_ms, --hold-ms) for a queued request,
                          delivered as "request" (base64) and "kind" (2, 3, 4).
  /directory/pair/reply, /directory/commande/reponse
                          {payload: base64}; X-Ticket-Poste must be the last
                          ticket, else 403 {"error":"ticket_refuse"}.
  /directory/telephones   {telephones, defi, preuve}, proof of usage
                          "declaration" for the PC key last announced (or
                          --pc-key); 200 {"ok":true} once proven.
The proof is checked independently: K = X25519(challenge secret, PC key);
key = HKDF-SHA-256(salt "Kvoz/mulbrat-hesx/d8q4", K, info = PC key ||
challenge key, 32 bytes); proof = HMAC-SHA-256(key, the length-prefixed
(2-byte big-endian) usage, challenge, relay pin, PC fingerprint, extra "").

Control: a plain TCP socket on 127.0.0.1:C, one JSON command per line, one
JSON reply per line:
  {"op":"deliver","kind":2,"request":"<base64>"}  queue a request
  {"op":"records"}                      everything recorded so far
  {"op":"wait","path":P,"count":N,"timeout_ms":T}
                                        wait for N records of path P (null:
                                        connections without a request;
                                        no "path": any record)
  {"op":"mode","mode":"normal"|"silent"|"refuse-proof"|"trickle"[,"trickle_ms":N]}
                                        silent: read requests, never answer;
                                        trickle: answer as normal, one byte
                                        of the reply every N ms (default 100)
                                        until the client goes
  {"op":"status","path":P,"status":N,"body":"..."}
                                        answer P with this status and body
                                        once the token is right, without
                                        further checks (status 0 clears)
  {"op":"pc_key","cle":"<hex>"}         the PC key for /directory/telephones
  {"op":"quit"}

Records (in "records" replies, and as JSON lines in --record): one per
connection: {"seq", "time", "path" (null when the connection carried no
request at all, e.g. a client that refused the server key), "headers",
"body", "json", "payload_hex" (decoded payload of an answer), "proof"
("ok", "bad", "none"), "status" (what the relay answered, 0 when silent)}.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import secrets
import signal
import socket
import socketserver
import ssl
import struct
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

SALT = b"Kvoz/mulbrat-hesx/d8q4"
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
MAX_BODY = 1 << 20


def fingerprint(key):
    digest = hashlib.sha256(key).digest()[:10]
    bits = int.from_bytes(digest, "big")
    text = "".join(CROCKFORD[(bits >> (75 - 5 * i)) & 31] for i in range(16))
    return "-".join(text[i:i + 4] for i in range(0, 16, 4))


def lp(text):
    raw = text.encode("utf-8")
    return struct.pack(">H", len(raw)) + raw


def pin_of_cert(pem):
    cert = x509.load_pem_x509_certificate(pem)
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()


def make_cert(folder):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "relai-de-test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(folder, "cert.pem")
    key_path = os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Challenge:
    def __init__(self):
        self.secret = X25519PrivateKey.generate()
        self.key = self.secret.public_key().public_bytes(serialization.Encoding.Raw,
                                                         serialization.PublicFormat.Raw)
        self.defi = secrets.token_hex(16)

    def proof(self, pc_key, usage, pin):
        shared = self.secret.exchange(X25519PublicKey.from_public_bytes(pc_key))
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT,
                   info=pc_key + self.key).derive(shared)
        message = lp(usage) + lp(self.defi) + lp(pin) + lp(fingerprint(pc_key)) + lp("")
        return hmac.new(key, message, hashlib.sha256).hexdigest()


class Relay:
    def __init__(self, args, pin):
        self.args = args
        self.pin = pin
        self.lock = threading.Condition()
        self.challenge = Challenge()
        self.ticket = ""
        self.queue = []
        for item in args.deliver:
            kind, _, req = item.partition(":")
            self.queue.append((int(kind), req))
        self.records = []
        self.mode = "normal"
        self.trickle_s = 0.1
        self.statuses = {}
        self.pc_key = bytes.fromhex(args.pc_key) if args.pc_key else None
        self.stop = threading.Event()
        self.record_file = open(args.record, "a", encoding="utf-8") if args.record else None

    def record(self, rec):
        with self.lock:
            rec["seq"] = len(self.records) + 1
            rec["time"] = time.time()
            self.records.append(rec)
            if self.record_file:
                self.record_file.write(json.dumps(rec) + "\n")
                self.record_file.flush()
            self.lock.notify_all()

    def check_proof(self, body, usage, pc_key):
        """'ok', 'bad' or 'none'. Uses the current challenge."""
        proof = body.get("preuve") if isinstance(body, dict) else None
        if not proof:
            return "none"
        if pc_key is None or body.get("defi") != self.challenge.defi:
            return "bad"
        try:
            good = self.challenge.proof(pc_key, usage, self.pin)
        except Exception:
            return "bad"
        return "ok" if hmac.compare_digest(good, proof) else "bad"

    def refusal(self):
        self.challenge = Challenge()
        return 403, {"error": "preuve_refusee", "defi": self.challenge.defi,
                     "cle_defi": self.challenge.key.hex()}

    def accepted(self):
        self.ticket = secrets.token_hex(16)
        self.challenge = Challenge()
        return {"ok": True, "ticket": self.ticket, "defi": self.challenge.defi,
                "cle_defi": self.challenge.key.hex()}

    def handle(self, path, headers, body_text):
        """(status, reply dict or text, record fields)."""
        rec = {}
        try:
            body = json.loads(body_text) if body_text else None
        except ValueError:
            body = None
        rec["json"] = body
        if headers.get("X-Control-Token", "") != self.args.token:
            return 403, {"error": "jeton_refuse"}, rec
        with self.lock:
            override = self.statuses.get(path)
            mode = self.mode
        if override:
            return override[0], override[1], rec
        if path == "/directory/agent":
            if not isinstance(body, dict):
                return 400, {"error": "corps_invalide"}, rec
            try:
                pc_key = bytes.fromhex(body.get("cle", ""))
                if len(pc_key) != 32:
                    raise ValueError
            except ValueError:
                return 400, {"error": "cle_invalide"}, rec
            with self.lock:
                self.pc_key = pc_key
                rec["proof"] = self.check_proof(body, "annonce", pc_key)
                if mode == "refuse-proof" or rec["proof"] != "ok":
                    status, reply = self.refusal()
                    return status, reply, rec
                reply = self.accepted()
                if body.get("depart") is True:
                    return 200, reply, rec
                hold = min(int(body.get("attente_ms", 0) or 0), self.args.hold_ms) / 1000.0
                deadline = time.monotonic() + hold
                while not self.queue and not self.stop.is_set():
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self.lock.wait(min(left, 0.1))
                if self.queue:
                    kind, req = self.queue.pop(0)
                    reply["request"] = req
                    reply["kind"] = kind
                    rec["delivered_kind"] = kind
                return 200, reply, rec
        if path in ("/directory/pair/reply", "/directory/commande/reponse"):
            if isinstance(body, dict) and isinstance(body.get("payload"), str):
                rec["payload_hex"] = base64.b64decode(body["payload"]).hex()
            with self.lock:
                if not self.ticket or headers.get("X-Ticket-Poste", "") != self.ticket:
                    return 403, {"error": "ticket_refuse"}, rec
            return 200, {"ok": True}, rec
        if path == "/directory/telephones":
            with self.lock:
                rec["proof"] = self.check_proof(body, "declaration", self.pc_key)
                if mode == "refuse-proof" or rec["proof"] != "ok":
                    status, reply = self.refusal()
                    return status, reply, rec
                return 200, self.accepted(), rec
        return 404, {"error": "inconnu"}, rec


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "relai-de-test"
    sys_version = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("test_relay: " + (fmt % args) + "\n")

    def handle(self):
        self.seen = False
        try:
            super().handle()
        except (ssl.SSLError, OSError):
            pass
        if not self.seen:
            self.server.relay.record({"path": None, "headers": {}, "body": "", "json": None,
                                      "status": 0})

    def do_POST(self):
        self.seen = True
        relay = self.server.relay
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.reply(400, {"error": "longueur"})
            return
        raw = self.rfile.read(length)
        text = raw.decode("utf-8", "replace")
        headers = {k: v for k, v in self.headers.items()}
        rec = {"path": self.path, "headers": headers, "body": text}
        with relay.lock:
            silent = relay.mode == "silent"
        if silent:
            rec["status"] = 0
            relay.record(rec)
            relay.stop.wait(60)
            self.close_connection = True
            return
        status, reply, extra = relay.handle(self.path, headers, text)
        rec.update(extra)
        rec["status"] = status
        relay.record(rec)
        self.reply(status, reply)

    def do_GET(self):
        self.seen = True
        self.reply(405, {"error": "methode"})

    def reply(self, status, reply):
        data = (reply if isinstance(reply, str) else json.dumps(reply, separators=(",", ":")))
        data = data.encode("utf-8")
        with self.server.relay.lock:
            trickle = self.server.relay.mode == "trickle"
            pause = self.server.relay.trickle_s
        if trickle:
            # The same reply, handed out one byte at a time.
            whole = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
                     "Content-Length: %d\r\nConnection: close\r\n\r\n"
                     % (status, self.responses.get(status, ("",))[0], len(data))).encode() + data
            for i in range(len(whole)):
                if self.server.relay.stop.wait(pause):
                    break
                self.wfile.write(whole[i:i + 1])
                self.wfile.flush()
            self.close_connection = True
            return
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True


class TLSServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, context, relay):
        self.context = context
        self.relay = relay
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # stalls never holds up the others.
        request.settimeout(30)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            self.relay.record({"path": None, "headers": {}, "body": "", "json": None,
                               "status": 0, "tls": "failed"})
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass


def control_loop(sock, relay, server):
    def serve(conn):
        f = conn.makefile("rwb")
        for line in f:
            try:
                cmd = json.loads(line)
                out = command(cmd, relay, server)
            except Exception as e:  # a bad command must not end the relay
                out = {"ok": False, "error": str(e)}
            f.write((json.dumps(out) + "\n").encode())
            f.flush()
            if cmd.get("op") == "quit":
                break
        conn.close()

    while not relay.stop.is_set():
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def command(cmd, relay, server):
    op = cmd.get("op")
    if op == "deliver":
        with relay.lock:
            relay.queue.append((int(cmd["kind"]), cmd["request"]))
            relay.lock.notify_all()
        return {"ok": True}
    if op == "records":
        with relay.lock:
            return {"ok": True, "records": list(relay.records)}
    if op == "wait":
        deadline = time.monotonic() + int(cmd.get("timeout_ms", 5000)) / 1000.0
        # "path": null waits for connections that carried no request; no
        # "path" at all, for any record.
        any_path = "path" not in cmd
        path = cmd.get("path")
        count = int(cmd.get("count", 1))
        with relay.lock:
            while True:
                got = [r for r in relay.records if any_path or r.get("path") == path]
                left = deadline - time.monotonic()
                if len(got) >= count or left <= 0:
                    return {"ok": len(got) >= count, "records": got}
                relay.lock.wait(min(left, 0.1))
    if op == "mode":
        if cmd.get("mode") not in ("normal", "silent", "refuse-proof", "trickle"):
            return {"ok": False, "error": "mode inconnu"}
        with relay.lock:
            relay.mode = cmd["mode"]
            relay.trickle_s = int(cmd.get("trickle_ms", 100)) / 1000.0
        return {"ok": True}
    if op == "status":
        with relay.lock:
            if int(cmd.get("status", 0)) == 0:
                relay.statuses.pop(cmd["path"], None)
            else:
                relay.statuses[cmd["path"]] = (int(cmd["status"]), cmd.get("body", "{}"))
        return {"ok": True}
    if op == "pc_key":
        with relay.lock:
            relay.pc_key = bytes.fromhex(cmd["cle"])
        return {"ok": True}
    if op == "quit":
        relay.stop.set()
        threading.Thread(target=server.shutdown, daemon=True).start()
        return {"ok": True}
    return {"ok": False, "error": "commande inconnue"}


def version(text):
    return {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[text]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--token", default="jeton-de-test")
    p.add_argument("--tls-min", default="1.2", choices=["1.2", "1.3"])
    p.add_argument("--tls-max", default="1.3", choices=["1.2", "1.3"])
    p.add_argument("--hold-ms", type=int, default=25000,
                   help="longest hold of an announcement (the PC asks for 25000)")
    p.add_argument("--pc-key", help="PC public key (hex) for /directory/telephones")
    p.add_argument("--deliver", action="append", default=[], metavar="KIND:BASE64",
                   help="queue a request for the next announcements (repeatable)")
    p.add_argument("--record", help="append every record to this file as JSON lines")
    p.add_argument("--ready-file", help="write the ready line here too")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="end when stdin closes (so a parent that dies takes the relay along)")
    args = p.parse_args()

    tmp = tempfile.TemporaryDirectory(prefix="test_relay_")
    if not args.cert:
        args.cert, args.key = make_cert(tmp.name)
    with open(args.cert, "rb") as f:
        pin = pin_of_cert(f.read())

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = version(args.tls_min)
    context.maximum_version = version(args.tls_max)
    context.load_cert_chain(args.cert, args.key)

    relay = Relay(args, pin)
    server = TLSServer((args.host, args.port), context, relay)
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(("127.0.0.1", 0))
    control.listen(8)
    threading.Thread(target=control_loop, args=(control, relay, server), daemon=True).start()

    ready = json.dumps({"port": server.server_address[1], "control": control.getsockname()[1],
                        "pin": pin, "token": args.token})
    if args.ready_file:
        part = args.ready_file + ".part"
        with open(part, "w", encoding="utf-8") as f:
            f.write(ready + "\n")
        os.replace(part, args.ready_file)
    sys.stdout.write(ready + "\n")
    sys.stdout.flush()

    def end(*_):
        relay.stop.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, end)
    if args.exit_on_stdin_eof:
        def watch():
            sys.stdin.read()
            end()
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        relay.stop.set()
        control.close()
        server.server_close()
        tmp.cleanup()


if __name__ == "__main__":
    main()
