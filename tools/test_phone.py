#!/usr/bin/python3
"""A phone for the agent's session tests, written from the session protocol
(Noise IK session request, sealed datagrams with routing tag, command
messages, STUN, video and audio datagrams). Debian packages only:
python3-dissononce and python3-cryptography.

Usage:
  test_phone.py --agent HOST:PORT --session ID
                [--relay-bind HOST:PORT] [--direct-bind HOST:PORT]
                [--pc-key HEX --secret HEX] [--relay-control PORT]
                [--script FILE] [--record FILE]

The phone owns two UDP sockets: the "relay" socket plays the relay's command
port (the PC sends there what goes through the relay, and what the phone
sends from it reaches the PC from the relay's address); the "direct" socket
is the phone's own path. Once both are bound it prints one JSON line:
  {"relay": [host, port], "direct": [host, port]}
Then it reads one JSON command per line (from --script, else stdin) and
answers each with one JSON line on stdout:
  {"op":"request","id_phone":N,"id_pc":N,"routing_key":HEX}
        the 144-byte session request (Noise IK message 1 for --pc-key with
        the phone's static --secret, the two identifiers, the routing key);
        with --relay-control it is also queued on the test relay (kind 2)
        and the answer is read back from the relay's records
  {"op":"answer","hex":HEX}   finishes the handshake with message 2 (48
        bytes) or reports the 6-byte refusal; replies the keys
  {"op":"keys","send":HEX,"recv":HEX,"id_phone":N,"id_pc":N,"routing_key":HEX}
        keys given directly (the test armed the PC with their mirror)
  {"op":"send","via":"relay"|"direct","kind":K,"payload":HEX
        [,"seq":N][,"session":N][,"tag":"good"|"zero"]}
        one sealed command message (channel 1); seq defaults to the next
  {"op":"raw","via":V,"hex":HEX}        an arbitrary datagram
  {"op":"resend","via":V,"index":I}     datagram I of those sent, byte for byte
  {"op":"hello","via":V,"formats":F,"lines":L,"pixels":P}  kinds 15 and 16 at once
  {"op":"reports","via":V,"on":BOOL[,"paused":B][,"mask":B][,"period_ms":N]}
        kind 8 every 1 to 4 s (random, or every N ms) from a thread, echo
        value counting up, carrying the last complete image and the images
        given up since the previous report
  {"op":"repair","via":V,"on":BOOL[,"save":FILE]}
        the phone's own repair: asks again for the missing fragments of an
        incomplete image (kind 22 sub-kind 1) once a later image shows up or
        20 ms passed, every 40 ms, at most 4 times; gives an image up after
        600 ms (an image never seen: its first fragment is asked for, and it
        is given up 300 ms after a later one showed up) and reports
        the loss (kind 22 sub-kind 2: first lost, last good). With save,
        every complete image is appended to FILE as: image (u32 LE), flags
        (u8), length (u32 LE), the access unit
  {"op":"sound","save":FILE}
        every audio data message from now on is appended to FILE as:
        position (u32 LE), length (u32 LE), the samples
  {"op":"key","via":V,"vk":N,"release":B}   kind 4
  {"op":"char","via":V,"unit":N}            kind 10
  {"op":"pointer","via":V,"orders":HEX}     kind 17 (orders as given)
  {"op":"pad","via":V,"body":HEX}           kind 19 (16-byte body)
  {"op":"nack","via":V,"image":N,"first":N,"bitmap":N}   kind 22 sub-kind 1
  {"op":"echo","via":V,"value":HEX}         kind 24 (8 bytes)
  {"op":"stun","via":V}                     a Binding Request to the agent
  {"op":"sleep","ms":N}
  {"op":"wait","kind":K,"count":N,"timeout_ms":T[,"via":V]}
        until N messages of kind K (any: null) were received
  {"op":"messages"}   every PC message so far: {"t" (s since start), "via",
        "channel", "kind", "seq", "session", "body" (hex), "tag"
        ("relay" when the routing tag verifies, "zero", "bad")}, plus STUN
        answers as {"stun": {"port", "address"}}
  {"op":"video"}      reassembled images {"image","flags","fragments","size","sha256"}
  {"op":"audio"}      audio messages {"seq","position","size"}
  {"op":"stats"}      counts of datagrams that did not open, per reason
  {"op":"quit"}
With --record, every received message is also appended to FILE as a JSON
line when it arrives.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import random
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

PROLOGUE = b"Ulhzvmxsm/qtnwcdp/d7"
COOKIE = 0x2112A442
HEADER = struct.Struct("<QIB")  # session id, sequence, kind
VIDEO_HEADER = struct.Struct("<QIHBHII")  # 25 bytes
FRAGMENT = 1200


def parse_addr(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def nonce(channel, counter):
    return bytes([channel, 0, 0, 0]) + struct.pack("<Q", counter)


class Keys:
    def __init__(self, send, recv, id_phone, id_pc, routing_key):
        self.send = ChaCha20Poly1305(send)
        self.recv = ChaCha20Poly1305(recv)
        self.id_phone = id_phone
        self.id_pc = id_pc
        self.routing_key = routing_key


class Phone:
    def __init__(self, args):
        self.args = args
        self.agent = parse_addr(args.agent)
        self.session = args.session
        self.t0 = time.monotonic()
        self.lock = threading.Condition()
        self.keys = None
        self.counter = 0
        self.seq = 0
        self.sent = []
        self.received = []
        self.video = {}
        self.images = []
        self.audio = []
        self.stats = {"not_open": 0, "other_sender": 0, "replayed": 0, "short": 0}
        self.seen_counters = set()
        self.hs = None
        self.reports_on = False
        self.report_via = "relay"
        self.report_flags = 0
        self.report_period = None
        self.repair_on = False
        self.repair_via = "relay"
        self.save = None
        self.sound = None
        self.complete = set()
        self.last_complete = 0
        self.max_seen = 0
        self.max_seen_t = 0.0
        self.missing_since = {}
        self.missing_nack = {}
        self.next_expected = None
        self.last_good = 0
        self.lost_run = False
        self.given_up = 0
        self.given_up_reported = 0
        self.repair_stats = {"nacks": 0, "loss_reports": 0, "given_up": 0}
        self.record = open(args.record, "a") if args.record else None
        self.socks = {}
        for via, bind in (("relay", args.relay_bind), ("direct", args.direct_bind)):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(parse_addr(bind))
            s.settimeout(0.05)
            self.socks[via] = s
        self.running = True
        for via in self.socks:
            threading.Thread(target=self.listen, args=(via,), daemon=True).start()
        threading.Thread(target=self.report_loop, daemon=True).start()
        threading.Thread(target=self.repair_loop, daemon=True).start()

    def now(self):
        return round(time.monotonic() - self.t0, 6)

    # -- handshake -----------------------------------------------------------
    def request(self, cmd):
        from dissononce.cipher.chachapoly import ChaChaPolyCipher
        from dissononce.dh.x25519.private import PrivateKey
        from dissononce.dh.x25519.public import PublicKey
        from dissononce.dh.x25519.x25519 import X25519DH
        from dissononce.hash.sha256 import SHA256Hash
        from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
        from dissononce.processing.impl.cipherstate import CipherState
        from dissononce.processing.impl.handshakestate import HandshakeState
        from dissononce.processing.impl.symmetricstate import SymmetricState
        dh = X25519DH()
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
        s = dh.generate_keypair(PrivateKey(bytes.fromhex(self.args.secret)))
        hs.initialize(IKHandshakePattern(), True, PROLOGUE, s=s,
                      rs=PublicKey(bytes.fromhex(self.args.pc_key)))
        m1 = bytearray()
        hs.write_message(b"", m1)
        routing = bytes.fromhex(cmd["routing_key"])
        if len(m1) != 96 or len(routing) != 32:
            return {"error": "message 1 or routing key of the wrong size"}
        req = bytes(m1) + struct.pack("<QQ", cmd["id_phone"], cmd["id_pc"]) + routing
        self.hs = (hs, cmd["id_phone"], cmd["id_pc"], routing)
        reply = {"request": req.hex()}
        if self.args.relay_control:
            answer = self.through_relay(req)
            if answer is None:
                return {"error": "no answer through the relay", "request": req.hex()}
            reply.update(self.answer({"hex": answer}))
        return reply

    def through_relay(self, req):
        def control(obj):
            with socket.create_connection(("127.0.0.1", self.args.relay_control), 10) as c:
                c.sendall((json.dumps(obj) + "\n").encode())
                data = b""
                while not data.endswith(b"\n"):
                    part = c.recv(1 << 16)
                    if not part:
                        break
                    data += part
                return json.loads(data or b"null")
        def records():
            reply = control({"op": "records"}) or {}
            return reply.get("records", []) if isinstance(reply, dict) else []
        # Only answers that come after this request count.
        before = len(records())
        control({"op": "deliver", "kind": 2, "request": base64.b64encode(req).decode()})
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for r in records()[before:]:
                if r.get("path") == "/directory/pair/reply" and r.get("payload_hex"):
                    size = len(r["payload_hex"]) // 2
                    if size in (48, 6):
                        return r["payload_hex"]
            time.sleep(0.1)
        return None

    def answer(self, cmd):
        data = bytes.fromhex(cmd["hex"])
        if len(data) == 6 and data[:5] == b"REFUS":
            return {"refused": data[5]}
        if self.hs is None or len(data) != 48:
            return {"error": "no request pending or an answer of %d bytes" % len(data)}
        hs, id_phone, id_pc, routing = self.hs
        got = bytearray()
        try:
            send, recv = hs.read_message(data, got)
        except Exception as exc:
            return {"error": "message 2 refused: " + type(exc).__name__}
        self.hs = None
        self.install(Keys(bytes(send._key), bytes(recv._key), id_phone, id_pc, routing))
        return {"keys": {"send": bytes(send._key).hex(), "recv": bytes(recv._key).hex(),
                         "id_phone": id_phone, "id_pc": id_pc, "routing_key": routing.hex()}}

    def install(self, keys):
        with self.lock:
            self.keys = keys
            self.seen_counters = set()

    # -- sending ---------------------------------------------------------------
    def seal(self, plaintext, tag="good", channel=1):
        k = self.keys
        if k is None:
            raise ValueError("no keys")
        with self.lock:
            counter = self.counter
            self.counter += 1
        head = struct.pack("<QQB", k.id_phone, counter, channel)
        body = k.send.encrypt(nonce(channel, counter), plaintext, head)
        if tag == "good":
            route = hmac.new(k.routing_key, head, hashlib.sha256).digest()[:16]
        else:
            route = bytes(16)
        return head + body + route

    def send_raw(self, via, data):
        self.socks[via].sendto(data, self.agent)
        with self.lock:
            self.sent.append((via, data))
            return len(self.sent) - 1

    def message(self, via, kind, payload, seq=None, session=None, tag=None):
        with self.lock:
            if seq is None:
                self.seq += 1
                seq = self.seq
            else:
                # A number chosen by the script (a copy, a late one) is not reused.
                self.seq = max(self.seq, seq)
        plain = HEADER.pack(self.session if session is None else session, seq, kind) + payload
        if tag is None:
            tag = "good" if via == "relay" else "zero"
        index = self.send_raw(via, self.seal(plain, tag))
        return {"index": index, "seq": seq}

    def report_loop(self):
        echo = 0
        next_at = 0.0
        while self.running:
            time.sleep(0.05)
            with self.lock:
                on, via, flags = self.reports_on, self.report_via, self.report_flags
            if not on or self.keys is None or time.monotonic() < next_at:
                continue
            echo += 1
            with self.lock:
                seen = self.last_complete
                lost = min(self.given_up - self.given_up_reported, 30)
                self.given_up_reported += lost
                period = self.report_period
            body = struct.pack("<BiHIBBBBB", 0, echo, 20, seen, lost, 30, flags, 30, 0)
            try:
                self.message(via, 8, body)
            except OSError:
                pass
            next_at = time.monotonic() + (period / 1000.0 if period else random.uniform(1.0, 4.0))

    def repair_loop(self):
        while self.running:
            time.sleep(0.01)
            out = []
            with self.lock:
                if not self.repair_on or self.keys is None:
                    continue
                now = time.monotonic()
                for image, e in list(self.video.items()):
                    count = e["count"]
                    if not count or e["nacks"] >= 4 or now - e["nack_t"] < 0.04:
                        continue
                    if self.max_seen <= image and now - e["last_t"] < 0.02:
                        continue
                    e["nack_t"] = now
                    e["nacks"] += 1
                    missing = [i for i in range(count) if i not in e["parts"]]
                    while missing:
                        first = missing[0]
                        bitmap = 0
                        for i in missing:
                            if i - first >= 64:
                                break
                            bitmap |= 1 << (i - first)
                        missing = [i for i in missing if i - first >= 64]
                        out.append(struct.pack("<BIHQ", 1, image, first, bitmap))
                        self.repair_stats["nacks"] += 1
                # An image never seen while a later one came: its first
                # fragment is asked for (it tells the count); given up 300 ms
                # after it was missed.
                for n in range(self.next_expected or 1, self.max_seen):
                    if n in self.complete or n in self.video:
                        continue
                    self.missing_since.setdefault(n, now)
                    asked, times = self.missing_nack.get(n, (0.0, 0))
                    if times < 4 and now - asked >= 0.04:
                        self.missing_nack[n] = (now, times + 1)
                        out.append(struct.pack("<BIHQ", 1, n, 0, 1))
                        self.repair_stats["nacks"] += 1
                while self.next_expected is not None and self.next_expected <= self.max_seen:
                    n = self.next_expected
                    if n in self.complete:
                        self.missing_since.pop(n, None)
                        self.missing_nack.pop(n, None)
                        self.last_good = n
                        self.lost_run = False
                        self.next_expected += 1
                        continue
                    e = self.video.get(n)
                    if e:
                        gone = now - e["first_t"] > 0.6
                    else:
                        gone = now - self.missing_since.setdefault(n, now) > 0.3
                    if not gone:
                        break
                    if e:
                        del self.video[n]
                    self.missing_since.pop(n, None)
                    self.missing_nack.pop(n, None)
                    self.given_up += 1
                    self.repair_stats["given_up"] += 1
                    if not self.lost_run:
                        out.append(struct.pack("<BII", 2, n, self.last_good))
                        self.repair_stats["loss_reports"] += 1
                    self.lost_run = True
                    self.next_expected += 1
                via = self.repair_via
            for body in out:
                try:
                    self.message(via, 22, body)
                except OSError:
                    pass

    # -- receiving -------------------------------------------------------------
    def listen(self, via):
        s = self.socks[via]
        while self.running:
            try:
                data, _ = s.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.receive(via, data, self.now())

    def keep(self, entry):
        with self.lock:
            self.received.append(entry)
            self.lock.notify_all()
        if self.record:
            self.record.write(json.dumps(entry) + "\n")
            self.record.flush()

    def receive(self, via, data, t):
        if len(data) >= 20 and data[0] <= 63 and struct.unpack(">I", data[4:8])[0] == COOKIE:
            self.stun_answer(via, data, t)
            return
        k = self.keys
        if k is None or len(data) < 49:
            self.stats["short"] += 1
            return
        ident, counter, channel = struct.unpack("<QQB", data[:17])
        if ident != k.id_pc:
            self.stats["other_sender"] += 1
            return
        try:
            plain = k.recv.decrypt(nonce(channel, counter), data[17:-16], data[:17])
        except Exception:
            self.stats["not_open"] += 1
            return
        with self.lock:
            if (channel, counter) in self.seen_counters:
                self.stats["replayed"] += 1
                return
            self.seen_counters.add((channel, counter))
        route = data[-16:]
        if route == bytes(16):
            tag = "zero"
        elif hmac.compare_digest(route, hmac.new(k.routing_key, data[:17], hashlib.sha256).digest()[:16]):
            tag = "relay"
        else:
            tag = "bad"
        if channel == 1 and len(plain) >= 13:
            session, seq, kind = HEADER.unpack(plain[:13])
            self.keep({"t": t, "via": via, "channel": 1, "kind": kind, "seq": seq,
                       "session": session, "body": plain[13:].hex(), "tag": tag})
        elif channel == 2 and len(plain) >= 25:
            self.video_fragment(plain, t, via)
        elif channel == 3 and len(plain) >= 8:
            seq, position = struct.unpack("<II", plain[:8])
            with self.lock:
                self.audio.append({"t": t, "via": via, "seq": seq, "position": position,
                                   "size": len(plain) - 8})
                if self.sound and len(plain) > 8:
                    self.sound.write(struct.pack("<II", position, len(plain) - 8) + plain[8:])
                    self.sound.flush()

    def stun_answer(self, via, data, t):
        kind, length = struct.unpack(">HH", data[:4])
        if kind == 0x0001 and len(data) == 20:
            # The PC punching towards the phone.
            self.keep({"t": t, "via": via, "stun_request": data[8:20].hex()})
            return
        if kind != 0x0101 or len(data) != 20 + length:
            return
        pos = 20
        while pos + 4 <= len(data):
            atype, alen = struct.unpack(">HH", data[pos:pos + 4])
            if atype == 0x0020 and alen >= 8 and pos + 4 + alen <= len(data):
                fam, xport = struct.unpack(">xBH", data[pos + 4:pos + 8])
                xaddr = struct.unpack(">I", data[pos + 8:pos + 12])[0]
                addr = socket.inet_ntoa(struct.pack(">I", xaddr ^ COOKIE))
                self.keep({"t": t, "via": via, "stun": {"family": fam, "port": xport ^ 0x2112,
                                                        "address": addr,
                                                        "transaction": data[8:20].hex()}})
                return
            pos += 4 + ((alen + 3) & ~3)

    def video_fragment(self, plain, t, via):
        session, image, index, flags, count, sent_us, mark = VIDEO_HEADER.unpack(plain[:25])
        with self.lock:
            if image in self.complete:
                return
            now = time.monotonic()
            if image > self.max_seen:
                self.max_seen = image
                self.max_seen_t = now
            if self.next_expected is None:
                self.next_expected = 1  # the PC numbers its images from 1
            if image < self.next_expected:
                return  # given up already
            entry = self.video.setdefault(image, {"flags": flags, "count": count, "parts": {},
                                                  "first_t": now, "nack_t": 0.0, "nacks": 0})
            entry["parts"][index] = plain[25:]
            entry["last_t"] = now
            if count and len(entry["parts"]) == count and all(i in entry["parts"] for i in range(count)):
                whole = b"".join(entry["parts"][i] for i in range(count))
                self.images.append({"t": t, "via": via, "image": image, "flags": flags,
                                    "fragments": count, "size": len(whole),
                                    "sha256": hashlib.sha256(whole).hexdigest(),
                                    "sent_us": sent_us})
                del self.video[image]
                self.complete.add(image)
                self.last_complete = max(self.last_complete, image)
                if self.save:
                    self.save.write(struct.pack("<IBI", image, flags, len(whole)) + whole)
                    self.save.flush()

    def wait(self, cmd):
        deadline = time.monotonic() + cmd.get("timeout_ms", 5000) / 1000.0
        kind, count, via = cmd.get("kind"), cmd.get("count", 1), cmd.get("via")
        with self.lock:
            while True:
                found = [m for m in self.received
                         if (kind is None or m.get("kind") == kind) and (via is None or m["via"] == via)]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return {"count": len(found)}
                self.lock.wait(left)

    # -- commands --------------------------------------------------------------
    def run(self, cmd):
        op = cmd.get("op")
        via = cmd.get("via", "relay")
        if op == "request":
            return self.request(cmd)
        if op == "answer":
            return self.answer(cmd)
        if op == "keys":
            self.install(Keys(bytes.fromhex(cmd["send"]), bytes.fromhex(cmd["recv"]),
                              cmd["id_phone"], cmd["id_pc"], bytes.fromhex(cmd["routing_key"])))
            return {"ok": True}
        if op == "send":
            return self.message(via, cmd["kind"], bytes.fromhex(cmd.get("payload", "")),
                                cmd.get("seq"), cmd.get("session"), cmd.get("tag"))
        if op == "raw":
            return {"index": self.send_raw(via, bytes.fromhex(cmd["hex"]))}
        if op == "resend":
            with self.lock:
                data = self.sent[cmd["index"]][1]
            return {"index": self.send_raw(via, data)}
        if op == "hello":
            a = self.message(via, 15, bytes([cmd.get("formats", 3)]))
            b = self.message(via, 16, struct.pack("<HI4x", cmd.get("lines", 1080),
                                                  cmd.get("pixels", 62208000)))
            return {"seq": [a["seq"], b["seq"]]}
        if op == "reports":
            with self.lock:
                self.reports_on = bool(cmd.get("on", True))
                self.report_via = via
                self.report_flags = (1 if cmd.get("mask") else 0) | (2 if cmd.get("paused") else 0)
                self.report_period = cmd.get("period_ms")
            return {"ok": True}
        if op == "repair":
            with self.lock:
                self.repair_on = bool(cmd.get("on", True))
                self.repair_via = via
                if cmd.get("save") and self.save is None:
                    self.save = open(cmd["save"], "ab")
            return {"ok": True}
        if op == "sound":
            with self.lock:
                if self.sound is None:
                    self.sound = open(cmd["save"], "ab")
            return {"ok": True}
        if op == "key":
            return self.message(via, 4, struct.pack("<HB4x", cmd["vk"], 1 if cmd.get("release") else 0))
        if op == "char":
            return self.message(via, 10, struct.pack("<H4x", cmd["unit"]))
        if op == "pointer":
            return self.message(via, 17, bytes.fromhex(cmd["orders"]))
        if op == "pad":
            return self.message(via, 19, bytes.fromhex(cmd["body"]))
        if op == "nack":
            return self.message(via, 22, struct.pack("<BIHQ", 1, cmd["image"], cmd["first"], cmd["bitmap"]))
        if op == "echo":
            return self.message(via, 24, bytes.fromhex(cmd["value"]))
        if op == "stun":
            return {"index": self.send_raw(via, struct.pack(">HHI", 1, 0, COOKIE) + os.urandom(12))}
        if op == "sleep":
            time.sleep(cmd["ms"] / 1000.0)
            return {"ok": True}
        if op == "wait":
            return self.wait(cmd)
        if op == "messages":
            with self.lock:
                return {"messages": list(self.received)}
        if op == "video":
            with self.lock:
                return {"images": list(self.images), "partial": len(self.video)}
        if op == "audio":
            with self.lock:
                return {"audio": list(self.audio)}
        if op == "stats":
            with self.lock:
                return dict(self.stats, **self.repair_stats)
        return {"error": "unknown op %r" % op}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__)
    p.add_argument("--agent", required=True, help="the agent's command port, HOST:PORT")
    p.add_argument("--session", type=lambda t: int(t, 0), required=True)
    p.add_argument("--relay-bind", default="127.0.0.1:0")
    p.add_argument("--direct-bind", default="127.0.0.1:0")
    p.add_argument("--pc-key", help="the PC's static public key (hex)")
    p.add_argument("--secret", help="the phone's static secret key (hex)")
    p.add_argument("--relay-control", type=int, help="the test relay's control port")
    p.add_argument("--script", help="commands from this file instead of stdin")
    p.add_argument("--record", help="append every received message here (JSON lines)")
    args = p.parse_args()
    phone = Phone(args)
    print(json.dumps({via: list(s.getsockname()) for via, s in phone.socks.items()}), flush=True)
    source = open(args.script) if args.script else sys.stdin
    for line in source:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        try:
            cmd = json.loads(line)
            if cmd.get("op") == "quit":
                break
            reply = phone.run(cmd)
        except Exception as exc:  # a bad command line must not end the phone
            reply = {"error": "%s: %s" % (type(exc).__name__, exc)}
        print(json.dumps(reply), flush=True)
    phone.running = False
    print(json.dumps({"bye": True}), flush=True)


if __name__ == "__main__":
    main()
