#!/usr/bin/python3
"""The whole agent on loopback: the test relay, the agent, a phone that pairs
through the local API and a phone that opens a session through the relay.
Written from the protocols; it drives the agent only from outside.

  systeme.py demo  --agent EXE [--secondes N] [--sortie DIR] [--garder]
  systeme.py essai --agent EXE [--wine]

demo: what scripts/run.sh shows. It starts the relay (a fresh self-signed
certificate), writes relay.conf and the pin into a development data folder,
starts the agent, pairs a phone, asks for a session through the relay, keeps
it N seconds (20 by default) with one live line, then prints a summary and
where the received image and sound were written. --garder leaves the agent
running at the end, for a relay of one's own (the agent watches relay.conf).

essai: the system test. The same path without the live line, with checks:
pairing, the session through the relay, the PC's command messages, keyboard
and pointer messages reaching the agent's recording input sinks in order
when it has them, a relay restart and the agent coming back, relay.conf
changed while running, the phone leaving and the session abandoned after
60 s of the agent's clock (moved forward through ORVANE_DECALAGE_HORLOGE).
Exits 0 when every check holds, else prints the first that failed and 1.
--wine runs EXE (orvane-agent.exe) under wine as the ordinary agent and
checks what wine can show: start-up line, local API, pinned announcement,
session request answered, command channel, missing capture, singleton.

Every process started here is stopped on the way out, also on SIGINT and
SIGTERM.
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ICI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, ICI)
import telephone_api_locale as appairage  # noqa: E402
import test_relay  # noqa: E402

PYTHON = "/usr/bin/python3"
JETON = "jeton-de-demonstration"
DEPS = os.environ.get("ORVANE_DEPS", os.path.expanduser("~/.cache/orvane-agent-deps"))


class Echec(Exception):
    pass


def verifier(condition, quoi):
    if not condition:
        raise Echec(quoi)


def port_libre(genre=socket.SOCK_STREAM):
    """A loopback port free at this moment (the agent is told it)."""
    s = socket.socket(socket.AF_INET, genre)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def attendre(condition, delai, pas=0.05):
    fin = time.monotonic() + delai
    while True:
        v = condition()
        if v or time.monotonic() >= fin:
            return v
        time.sleep(pas)


class Processus:
    """Every child, so that one handler can stop them all."""
    tous = []
    fichier = None  # --processus: every child's pid, for a caller's trap

    @classmethod
    def lancer(cls, argv, **kw):
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        cls.tous.append(p)
        if cls.fichier:
            with open(cls.fichier, "a") as f:
                f.write("%d\n" % p.pid)
        return p

    @classmethod
    def arreter(cls, p, delai=5):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(delai)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        if p in cls.tous:
            cls.tous.remove(p)

    @classmethod
    def tout_arreter(cls):
        for p in list(cls.tous):
            cls.arreter(p)


class Relai:
    """tools/test_relay.py on loopback, with a certificate kept across restarts."""

    def __init__(self, dossier, cert, cle, port=0):
        os.makedirs(dossier, exist_ok=True)
        self.dossier = dossier
        pret = os.path.join(dossier, "pret.json")
        if os.path.exists(pret):
            os.unlink(pret)
        self.journal = open(os.path.join(dossier, "relai.log"), "a")
        self.p = Processus.lancer(
            [PYTHON, os.path.join(ICI, "test_relay.py"), "--port", str(port), "--cert", cert,
             "--key", cle, "--token", JETON, "--ready-file", pret, "--hold-ms", "3000",
             "--record", os.path.join(dossier, "enregistrements.jsonl"), "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.journal)
        verifier(attendre(lambda: os.path.exists(pret) or self.p.poll() is not None, 20),
                 "le relai de test ne demarre pas")
        verifier(os.path.exists(pret), "le relai de test s'est arrete au demarrage")
        with open(pret) as f:
            d = json.load(f)
        self.port, self.controle, self.pin = d["port"], d["control"], d["pin"]

    def commande(self, obj, delai=30):
        with socket.create_connection(("127.0.0.1", self.controle), delai) as c:
            c.sendall((json.dumps(obj) + "\n").encode())
            recu = b""
            while not recu.endswith(b"\n"):
                m = c.recv(1 << 20)
                if not m:
                    break
                recu += m
        return json.loads(recu or b"null")

    def enregistrements(self):
        return (self.commande({"op": "records"}) or {}).get("records", [])

    def annonces(self):
        return [r for r in self.enregistrements()
                if r.get("path") == "/directory/agent" and r.get("proof") == "ok"]

    def commande_agent(self, texte, delai=15):
        """A relay command (kind 4) and the agent's reply to it, parsed."""
        avant = len(self.enregistrements())
        self.commande({"op": "deliver", "kind": 4,
                       "request": base64.b64encode(texte.encode()).decode()})
        fin = time.monotonic() + delai
        while time.monotonic() < fin:
            for r in self.enregistrements()[avant:]:
                if r.get("path") == "/directory/commande/reponse" and r.get("payload_hex"):
                    return json.loads(bytes.fromhex(r["payload_hex"]))
            time.sleep(0.1)
        raise Echec("pas de reponse de l'agent a la commande du relai %s" % texte)

    def arreter(self):
        Processus.arreter(self.p)
        self.journal.close()


class Agent:
    """The agent as a child process, its log read from the data folder."""

    def __init__(self, argv, env, journal, sortie):
        self.argv, self.env, self.chemin_journal = argv, env, journal
        self.sortie = open(sortie, "a")
        self.p = Processus.lancer(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.sortie,
                                  stderr=self.sortie)

    def journal(self):
        try:
            with open(self.chemin_journal, "rb") as f:
                return f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        except OSError:
            return ""

    def ligne(self, motif, delai, apres=0):
        """The first log line holding `motif` after offset `apres`, or None."""
        def cherche():
            t = self.journal()
            i = t.find(motif, apres)
            if i < 0:
                return None
            debut = t.rfind("\n", 0, i) + 1
            fin = t.find("\n", i)
            return t[debut:fin if fin >= 0 else len(t)]
        return attendre(cherche, delai, 0.1)

    def taille_journal(self):
        return len(self.journal())

    def arreter(self):
        Processus.arreter(self.p)
        self.sortie.close()


class Telephone:
    """tools/test_phone.py as a child: one JSON command, one JSON answer."""

    def __init__(self, port_commandes, session, cle_pc, secret, relai, journal):
        self.journal = open(journal, "a")
        self.p = Processus.lancer(
            [PYTHON, os.path.join(ICI, "test_phone.py"), "--agent", "127.0.0.1:%d" % port_commandes,
             "--session", str(session), "--pc-key", cle_pc.hex(), "--secret", secret.hex(),
             "--relay-control", str(relai.controle)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.journal, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.prises = json.loads(self.p.stdout.readline())

    def __call__(self, **cmd):
        with self.lock:
            self.p.stdin.write(json.dumps(cmd) + "\n")
            self.p.stdin.flush()
            ligne = self.p.stdout.readline()
        verifier(ligne, "le telephone de test s'est arrete (%s)" % cmd.get("op"))
        return json.loads(ligne)

    def quitter(self):
        try:
            self(op="quit")
        except (Echec, OSError, ValueError):
            pass
        Processus.arreter(self.p)
        self.journal.close()


class Banc:
    """The data folders, the relay and the agent of one run."""

    def __init__(self, dossier, agent_exe, wine=False, relai_pret=None):
        self.dossier = dossier
        self.wine = wine
        self.agent_exe = agent_exe
        self.cert, self.cle = test_relay.make_cert(dossier)
        self.relai = relai_pret or Relai(os.path.join(dossier, "relai"), self.cert, self.cle)
        self.port_api = port_libre()
        self.port_commandes = port_libre(socket.SOCK_DGRAM)
        self.decalage = os.path.join(dossier, "decalage-horloge")
        with open(self.decalage, "w") as f:
            f.write("0\n")
        self.entrees = os.path.join(dossier, "entrees.txt")
        self.images = os.path.join(dossier, "images.bin")
        self.son = os.path.join(dossier, "son.bin")
        self.references = None  # the desktop's luma, when a test compares
        self.bureau = None
        self.agent = None
        self.a_remettre = []  # what a run under wine changed in the shared prefix
        self.conf_gardee = False

    # -- where the agent keeps its files ------------------------------------
    def dossier_donnees(self):
        if self.wine:
            return os.path.join(os.environ["WINEPREFIX"], "drive_c", "ProgramData", "Orvane")
        return os.path.join(self.dossier, "ProgramData", "Orvane")

    def ecrire_conf(self, port):
        d = self.dossier_donnees()
        os.makedirs(d, exist_ok=True)
        if self.wine and not self.conf_gardee:
            self.conf_gardee = True
            self.a_remettre.append(self.remettre_conf(d))
        self.ecrire(os.path.join(d, "relay-empreinte.conf"), "empreinte=%s\r\n" % self.relai.pin)
        self.ecrire(os.path.join(d, "relay.conf"), "host=127.0.0.1\r\nport=%d\r\n" % port)

    @staticmethod
    def remettre_conf(d):
        """Puts back the prefix's own relay files once the run is over."""
        anciens = {}
        for nom in ("relay.conf", "relay-empreinte.conf"):
            chemin = os.path.join(d, nom)
            if os.path.exists(chemin):
                with open(chemin, "rb") as f:
                    anciens[chemin] = f.read()
            else:
                anciens[chemin] = None

        def remettre():
            for chemin, contenu in anciens.items():
                if contenu is None:
                    if os.path.exists(chemin):
                        os.unlink(chemin)
                else:
                    with open(chemin, "wb") as f:
                        f.write(contenu)
        return remettre

    @staticmethod
    def ecrire(chemin, texte):
        with open(chemin + ".part", "w") as f:
            f.write(texte)
        os.replace(chemin + ".part", chemin)

    def environnement(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_RELAY_")}
        env.update({
            "ORVANE_PORT_API_LOCALE": str(self.port_api),
            "ORVANE_PORT_COMMANDES": str(self.port_commandes),
            # The relay's token is given the way a development run gives it;
            # relay.conf names the relay.
            "ORVANE_RELAY_TOKEN": JETON,
        })
        if self.wine:
            env["WINEDEBUG"] = env.get("WINEDEBUG", "-all")
        else:
            env.update({
                "ProgramData": os.path.join(self.dossier, "ProgramData"),
                "LOCALAPPDATA": os.path.join(self.dossier, "compte"),
                "ORVANE_COMPTE_DU_SERVICE": "S-1-22-1-%d" % os.geteuid(),
                "ORVANE_DECALAGE_HORLOGE": self.decalage,
                "ORVANE_JOURNAL_ENTREES": self.entrees,
            })
            if self.bureau:
                env["ORVANE_BUREAU"] = "%dx%d" % self.bureau
            if self.references:
                env["ORVANE_BUREAU_REFERENCES"] = self.references
        return env

    def argv_agent(self):
        return ["wine", self.agent_exe] if self.wine else [self.agent_exe]

    def demarrer_agent(self):
        self.ecrire_conf(self.relai.port)
        self.agent = Agent(self.argv_agent(), self.environnement(),
                           os.path.join(self.dossier_donnees(), "agent.log"),
                           os.path.join(self.dossier, "agent-sortie.log"))
        ligne = self.agent.ligne("agent: demarrage ", 60)
        verifier(ligne, "l'agent n'a pas ecrit sa ligne de demarrage\n" + self.agent.journal()[-3000:])
        verifier(self.agent.ligne("local API listening on 127.0.0.1:%d" % self.port_api, 30),
                 "l'API locale n'ecoute pas")
        return ligne

    def avancer_horloge(self, ms):
        self.ecrire(self.decalage, "%d\n" % ms)

    def arreter(self):
        if self.agent:
            self.agent.arreter()
        self.relai.arreter()
        for remettre in reversed(self.a_remettre):
            remettre()
        self.a_remettre = []


# -- the steps both modes share ----------------------------------------------

def appairer(banc):
    """A phone pairs through the local API: CPace with the code, cards, pin."""
    appairage.configurer(banc.port_api, os.path.join(DEPS, "npm", "node_modules"),
                         os.path.join(ICI, "oracle_elligator.mjs"))
    try:
        telephone, cle_pc = appairage.appairer("code", "Telephone de demonstration")
    except appairage.Echec as e:
        raise Echec("appairage: %s" % e)
    return telephone, cle_pc


def ouvrir_session(banc, telephone, cle_pc):
    """The relay announces a session, then the phone's handshake through the relay."""
    session = random.getrandbits(63) | 1
    tel = Telephone(banc.port_commandes, session, cle_pc, telephone.secret(), banc.relai,
                    os.path.join(banc.dossier, "telephone.log"))
    port_relai = tel.prises["relay"][1]
    reponse = banc.relai.commande_agent(json.dumps({
        "op": "session", "session_id": "%x" % session, "relay_ip": "127.0.0.1",
        "video_port": port_relai, "cmd_port": port_relai}))
    verifier(reponse.get("ok") is True and reponse.get("version") and
             reponse.get("fingerprint") == appairage.empreinte(cle_pc),
             "reponse a la commande de session %r" % reponse)
    r = tel(op="request", id_phone=random.getrandbits(63), id_pc=random.getrandbits(63),
            routing_key=os.urandom(32).hex())
    verifier("keys" in r, "poignee de main par le relai: %r" % r)
    tel(op="repair", via="relay", on=True, save=banc.images)
    tel(op="sound", save=banc.son)
    tel(op="hello", via="relay", formats=1, lines=1080, pixels=62208000)
    tel(op="reports", via="relay", on=True, period_ms=500)
    return session, tel, reponse


# -- what the phone received -----------------------------------------------------

def lire_enregistrements(chemin, entete):
    """Records of a file the phone saved: a header whose last field is the
    length of the bytes that follow. Each as (fields..., bytes); a cut last
    record is left out."""
    forme = struct.Struct(entete)
    sortie = []
    try:
        with open(chemin, "rb") as f:
            donnees = f.read()
    except OSError:
        return sortie
    pos = 0
    while pos + forme.size <= len(donnees):
        champs = forme.unpack_from(donnees, pos)
        debut, fin = pos + forme.size, pos + forme.size + champs[-1]
        if fin > len(donnees):
            break
        sortie.append(champs[:-1] + (donnees[debut:fin],))
        pos = fin
    return sortie


def lire_images(chemin):
    """The access units the phone saved: (image, flags, bytes), in image order."""
    return sorted(lire_enregistrements(chemin, "<IBI"))


def derniere_image_png(chemin, png):
    """Decodes the saved stream from its first key image; the last picture as PNG."""
    import av
    codec = av.CodecContext.create("h264", "r")
    derniere, decodees = None, 0
    commence = False
    for _, drapeaux, octets in lire_images(chemin):
        commence = commence or bool(drapeaux & 4)
        if not commence:
            continue
        try:
            for trame in codec.decode(av.Packet(octets)):
                derniere = trame
                decodees += 1
        except Exception:  # av's errors: the picture did not decode
            continue
    if derniere is None:
        return 0
    derniere.to_image().save(png)
    return decodees


def lire_son(chemin):
    """The saved audio data messages: (position, samples as bytes)."""
    return lire_enregistrements(chemin, "<II")


def mesurer_son(chemin, wav=None):
    """Level and pitch of what sounded, and the whole as a 48 kHz WAV when asked."""
    import numpy as np
    blocs = lire_son(chemin)
    if not blocs:
        return None
    debut = blocs[0][0]
    fin = max(p + len(b) // 2 for p, b in blocs)
    piste = np.zeros(max(fin - debut, 0), dtype=np.int16)
    for p, b in blocs:
        echantillons = np.frombuffer(b, dtype="<i2")
        n = min(len(echantillons), len(piste) - (p - debut))
        if p >= debut and n > 0:
            piste[p - debut:p - debut + n] = echantillons[:n]
    if wav:
        import wave
        with wave.open(wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(piste.tobytes())
    sonore = np.concatenate([np.frombuffer(b, dtype="<i2") for _, b in blocs]).astype(np.float64)
    niveau = float(np.sqrt(np.mean(sonore ** 2)))
    # The pitch over the longest stretch without a gap.
    morceau = sonore[:48000] if len(sonore) >= 48000 else sonore
    spectre = np.abs(np.fft.rfft(morceau * np.hanning(len(morceau))))
    hauteur = float(np.argmax(spectre[1:]) + 1) * 48000.0 / len(morceau)
    return {"blocs": len(blocs), "secondes": len(sonore) / 48000.0, "niveau": niveau, "hauteur": hauteur}


def mesures(tel, t0):
    """What the phone has received so far, for the live line and the summary."""
    video = tel(op="video")
    images = video.get("images", [])
    octets = sum(i["size"] for i in images)
    messages = tel(op="messages").get("messages", [])
    audio = tel(op="audio").get("audio", [])
    duree = max(time.monotonic() - t0, 1e-3)
    return {"images": len(images), "octets": octets, "duree": duree,
            "statuts": sum(1 for m in messages if m.get("kind") == 7),
            "messages": len(messages), "audio": len(audio),
            "octets_audio": sum(a["size"] for a in audio), "images_liste": images}


def echo_ms(tel):
    """The round trip of one echo message through the command channel, or None."""
    valeur = os.urandom(8).hex()
    t = time.monotonic()
    avant = tel(op="wait", kind=24, count=0, timeout_ms=0)["count"]
    tel(op="echo", via="relay", value=valeur)
    r = tel(op="wait", kind=24, count=avant + 1, timeout_ms=1000)
    if r["count"] <= avant:
        return None
    return (time.monotonic() - t) * 1000.0


# -- demo ---------------------------------------------------------------------

def demo(args):
    dossier = args.sortie
    os.makedirs(dossier, exist_ok=True)
    banc = Banc(dossier, args.agent)
    banc.demarrer_agent()
    print("relai de test  127.0.0.1:%d (certificat neuf, epingle %s)" % (banc.relai.port, banc.relai.pin))
    print("agent          API locale 127.0.0.1:%d, journal %s" % (banc.port_api, banc.agent.chemin_journal))
    verifier(banc.agent.ligne("directory: relai 127.0.0.1:%d" % banc.relai.port, 20),
             "l'agent ne lit pas relay.conf")
    telephone, cle_pc = appairer(banc)
    print("appairage      telephone %s epingle" % appairage.empreinte(telephone.cle))
    verifier(attendre(lambda: banc.relai.annonces(), 30), "l'agent ne s'annonce pas au relai")
    session, tel, reponse = ouvrir_session(banc, telephone, cle_pc)
    print("session        %016x ouverte par le relai (encodage %s, %d ecran(s))"
          % (session, reponse.get("encodage"), len(reponse.get("displays", []))))
    t0 = time.monotonic()
    precedent = (t0, 0, 0)
    latence = None
    while time.monotonic() - t0 < args.secondes:
        time.sleep(1.0)
        m = mesures(tel, t0)
        latence = echo_ms(tel) or latence
        maintenant = time.monotonic()
        dt = max(maintenant - precedent[0], 1e-3)
        ips = (m["images"] - precedent[1]) / dt
        kbits = (m["octets"] - precedent[2]) * 8 / 1000.0 / dt
        precedent = (maintenant, m["images"], m["octets"])
        reparees = tel(op="stats").get("nacks", 0)
        sys.stdout.write("\r%5.1f s  %5.1f images/s  %7.1f kbit/s  %4d fragments repares  latence %s   "
                         % (maintenant - t0, ips, kbits, reparees,
                            "%.1f ms" % latence if latence is not None else "-"))
        sys.stdout.flush()
    sys.stdout.write("\n")
    m = mesures(tel, t0)
    tel.quitter()
    print("resume         %.0f s, %d images (%.1f kbit/s), %d messages de commande dont %d statuts, "
          "%d paquets de son"
          % (m["duree"], m["images"], m["octets"] * 8 / 1000.0 / m["duree"], m["messages"],
             m["statuts"], m["audio"]))
    image = os.path.join(dossier, "image.png")
    son = os.path.join(dossier, "son.wav")
    decodees = derniere_image_png(banc.images, image)
    mesure = mesurer_son(banc.son, son)
    print("image          %s" % ("%s (la derniere de %d images decodees)" % (image, decodees)
                                 if decodees else "aucune image decodee"))
    print("son            %s" % ("%s (%.1f s, %.0f Hz, niveau efficace %.0f)"
                                 % (son, mesure["secondes"], mesure["hauteur"], mesure["niveau"])
                                 if mesure else "aucun son recu"))
    print("journal        %s" % banc.agent.chemin_journal)
    if args.garder:
        print("L'agent continue (pid %d) : il lit %s a chaque changement ; Ctrl-C l'arrete."
              % (banc.agent.p.pid, os.path.join(banc.dossier_donnees(), "relay.conf")))
        banc.relai.arreter()
        banc.agent.p.wait()
    banc.arreter()
    return 0


# -- system test ----------------------------------------------------------------

def fenetre_pointeur(*ordres):
    """A kind-17 body: (number, nature, x, y, button) orders on display 0."""
    corps = bytes([len(ordres)])
    for numero, nature, x, y, bouton in ordres:
        corps += struct.pack("<HBBHHBBii", numero, nature, 0, x, y, bouton, 0, 0, 0)
    return corps.hex()


def entrees(banc, tel):
    """Keys and pointer orders from the phone reach the recording sink in order."""
    tel(op="key", via="relay", vk=0x41, release=False)
    tel(op="key", via="relay", vk=0x41, release=True)
    tel(op="pointer", via="relay", orders=fenetre_pointeur((1, 1, 100, 50, 0), (2, 2, 200, 120, 0)))
    tel(op="key", via="relay", vk=0x42, release=False)
    tel(op="key", via="relay", vk=0x42, release=True)

    def lignes():
        try:
            with open(banc.entrees) as f:
                return [l.split() for l in f.read().splitlines()]
        except OSError:
            return []

    def touches(vk):
        return [i for i, l in enumerate(lignes()) if l[0] == "k" and int(l[1], 16) == vk]
    verifier(attendre(lambda: len(touches(0x42)) >= 2, 10),
             "les touches n'arrivent pas au poste: %r" % lignes())
    l = lignes()
    a, b = touches(0x41), touches(0x42)
    souris = [i for i, e in enumerate(l) if e[0] in ("s", "p")]
    verifier(len(a) == 2 and int(l[a[0]][3], 16) & 2 == 0 and int(l[a[1]][3], 16) & 2 == 2,
             "A pressee puis relachee: %r" % l)
    verifier(len(b) == 2 and int(l[b[0]][3], 16) & 2 == 0 and int(l[b[1]][3], 16) & 2 == 2,
             "B pressee puis relachee: %r" % l)
    # Each device keeps its own order; a key's release may be served after
    # the pointer orders that followed it, never before its press.
    verifier(a[1] < b[0] and souris and a[0] < souris[0] and souris[-1] < b[0],
             "les entrees ne gardent pas l'ordre d'envoi: %r" % l)
    places = [(e[1], e[2]) for e in l if e[0] == "p"]
    boutons = [int(e[1], 16) for e in l if e[0] == "s" and int(e[1], 16) & 0x8000 == 0]
    verifier(places == [("100", "50"), ("200", "120")] and boutons == [2, 4],
             "le pointeur: deux placements puis le clic gauche: %r" % l)
    verifier(all("refuse" not in e for e in l), "une entree refusee: %r" % l)


VERIFIER_VIDEO = os.path.join(ICI, "..", "tests", "session", "verifier_video.py")
BUREAU_ESSAI = (256, 144)


def video_et_son(banc):
    """The first images decode and show the agent's desktop; the sound is its tone."""
    verifier(attendre(lambda: len(lire_images(banc.images)) >= 60, 30),
             "moins de 60 images recues: %d" % len(lire_images(banc.images)))
    extrait = os.path.join(banc.dossier, "images-extrait.bin")
    with open(extrait, "wb") as f:
        for numero, drapeaux, octets in lire_images(banc.images)[:60]:
            f.write(struct.pack("<IBI", numero, drapeaux, len(octets)) + octets)
    sortie = subprocess.run([PYTHON, VERIFIER_VIDEO, extrait, banc.references] +
                            [str(v) for v in BUREAU_ESSAI], capture_output=True, text=True, timeout=300)
    try:
        v = json.loads(sortie.stdout)
    except ValueError:
        raise Echec("verification de la video: %s %s" % (sortie.stdout, sortie.stderr[-2000:]))
    # Each decoded picture is a desktop image, within the encoder's loss.
    verifier(v["decodees"] >= 40 and v["erreurs"] == 0 and v["premiere_cle"] is True and
             v["taille"] == list(BUREAU_ESSAI) and v["psnr_min"] >= 30 and v["psnr_moyen"] >= 35,
             "video decodee: %r" % v)
    # The synthetic source plays a 440 Hz tone at a quarter of full scale.
    son = attendre(lambda: (lambda m: m if m and m["secondes"] >= 1.0 else None)(mesurer_son(banc.son)), 10)
    verifier(son and abs(son["hauteur"] - 440.0) < 5.0 and 4500.0 < son["niveau"] < 7000.0,
             "son recu: %r" % son)
    print("video: %d images decodees sur %d, psnr min %.1f dB, moyen %.1f dB"
          % (v["decodees"], v["images"], v["psnr_min"], v["psnr_moyen"]))
    print("son: %.1f s, %.1f Hz, niveau efficace %.0f" % (son["secondes"], son["hauteur"], son["niveau"]))


def essai_linux(banc):
    banc.bureau = BUREAU_ESSAI
    banc.references = os.path.join(banc.dossier, "references.bin")
    ligne = banc.demarrer_agent()
    verifier(banc.agent.journal().find("=== orvane-agent starting ===") < banc.agent.journal().find(ligne),
             "l'en-tete de demarrage ne precede pas la ligne de demarrage")
    verifier(banc.agent.ligne("directory: relai 127.0.0.1:%d" % banc.relai.port, 20),
             "l'agent ne lit pas relay.conf")
    telephone, cle_pc = appairer(banc)
    verifier(attendre(lambda: banc.relai.annonces(), 30), "pas d'annonce prouvee au relai")

    session, tel, _ = ouvrir_session(banc, telephone, cle_pc)
    verifier(banc.agent.ligne("poignee de main: session chiffree etablie", 10),
             "l'agent n'a pas arme la session")
    verifier(tel(op="wait", kind=7, count=2, timeout_ms=8000)["count"] >= 2,
             "pas de message de statut du PC sur le canal de commande")

    entrees(banc, tel)
    video_et_son(banc)

    # The relay restarts on the same port: the agent comes back by itself.
    avant = banc.agent.taille_journal()
    port = banc.relai.port
    banc.relai.arreter()
    banc.relai = Relai(os.path.join(banc.dossier, "relai-2"), banc.cert, banc.cle, port)
    verifier(attendre(lambda: banc.relai.annonces(), 30),
             "l'agent ne revient pas au relai redemarre")
    verifier(banc.relai.commande_agent('{"op":"probe"}') == {"ok": True}, "probe apres redemarrage")

    # relay.conf names another relay while the agent runs.
    ancien = banc.relai
    banc.relai = Relai(os.path.join(banc.dossier, "relai-3"), banc.cert, banc.cle)
    avant = banc.agent.taille_journal()
    banc.ecrire_conf(banc.relai.port)
    verifier(banc.agent.ligne("directory: relai 127.0.0.1:%d (au lieu de 127.0.0.1:%d)"
                              % (banc.relai.port, port), 10, avant),
             "le changement de relay.conf n'est pas suivi")
    verifier(attendre(lambda: banc.relai.annonces(), 10), "pas d'annonce au relai de relay.conf")
    ancien.arreter()

    # The session still runs; then the phone leaves and a minute passes on
    # the agent's clock.
    verifier(tel(op="wait", kind=7, count=4, timeout_ms=8000)["count"] >= 4,
             "le canal de commande s'est tu pendant les changements de relai")
    tel.quitter()
    avant = banc.agent.taille_journal()
    banc.avancer_horloge(61000)
    verifier(banc.agent.ligne("session %016x abandonnee : aucun signe du telephone depuis 60 s" % session,
                              12, avant), "la session n'est pas abandonnee")
    verifier(banc.relai.commande_agent('{"op":"fin_session","session_id":"%x","motif":"essai"}' % session)
             == {"ok": True, "terminee": False}, "une session abandonnee est encore la")
    verifier(banc.agent.p.poll() is None, "l'agent s'est arrete (%s)" % banc.agent.p.returncode)
    with open(os.path.join(banc.dossier, "agent-sortie.log"), errors="replace") as f:
        sortie = f.read()
    verifier("Sanitizer" not in sortie, "l'agent a ete repris par un assainisseur:\n" + sortie[-3000:])


class TelephoneInscrit:
    """A phone written into the account's paired-devices.txt, as a finished
    pairing leaves it: under wine the local API serves no caller that the
    system cannot name, so the phone cannot pair through it there."""

    def __init__(self, dossier_compte):
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption,
                                                                  PrivateFormat, PublicFormat)
        cle = X25519PrivateKey.generate()
        self._secret = cle.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
        self.cle = cle.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.fichier = os.path.join(dossier_compte, "paired-devices.txt")
        self.ancien = None
        if os.path.exists(self.fichier):
            with open(self.fichier, "rb") as f:
                self.ancien = f.read()
        os.makedirs(dossier_compte, exist_ok=True)
        with open(self.fichier, "wb") as f:
            f.write(b"%s\t%d\tessai systeme\r\n" % (self.cle.hex().encode(), int(time.time())))

    def secret(self):
        return self._secret

    def remettre(self):
        if self.ancien is None:
            os.unlink(self.fichier)
        else:
            with open(self.fichier, "wb") as f:
                f.write(self.ancien)


def essai_wine(banc):
    compte = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", os.environ.get("USER", "root"),
                          "AppData", "Local", "Orvane")
    telephone = TelephoneInscrit(compte)
    banc.a_remettre.append(telephone.remettre)
    ligne = banc.demarrer_agent()
    t = banc.agent.journal()
    verifier(t.find("=== orvane-agent starting ===") < t.find(ligne), "en-tete de demarrage")
    verifier(banc.agent.ligne("directory: relai 127.0.0.1:%d" % banc.relai.port, 30),
             "l'agent ne lit pas relay.conf")
    annonces = attendre(lambda: banc.relai.annonces(), 60)
    verifier(annonces, "pas d'annonce prouvee au relai (TLS epingle)")
    cle_pc = bytes.fromhex(annonces[0]["json"]["cle"])
    verifier("non chargee" not in banc.agent.journal(),
             "icone des ressources non chargee:\n" + banc.agent.journal()[-2000:])

    # A second start in the same session ends at once, silently.
    avant = banc.agent.journal().count("agent: demarrage ")
    second = subprocess.run(banc.argv_agent(), env=banc.environnement(), timeout=60,
                            stdin=subprocess.DEVNULL, capture_output=True)
    verifier(second.returncode == 0, "le second demarrage rend %d" % second.returncode)
    verifier(banc.agent.journal().count("agent: demarrage ") == avant, "le second demarrage a journalise")
    verifier(banc.agent.p.poll() is None, "le premier agent s'est arrete")

    # The local API answers, and refuses a caller that wine cannot name.
    with socket.create_connection(("127.0.0.1", banc.port_api), 10) as c:
        c.sendall(b'{"op":"agent_identity"}\n')
        recu = c.recv(4096)
    verifier(recu == b'{"ok":false,"error":"appelant_inconnu"}\n', "API locale: %r" % recu)

    # A session announced by the relay, then the phone's handshake through it.
    session, tel, reponse = ouvrir_session(banc, telephone, cle_pc)
    verifier(reponse.get("version") == "3.312.0", "session %r" % reponse)
    verifier(banc.agent.ligne("session %x requested by relay 127.0.0.1" % session, 10),
             "session non journalisee")
    verifier(banc.agent.ligne("poignee de main: session chiffree etablie", 10),
             "l'agent n'a pas arme la session")
    verifier(tel(op="wait", kind=7, count=2, timeout_ms=15000)["count"] >= 2,
             "pas de message de statut du PC sur le canal de commande")
    # Wine has no desktop duplication: the video thread says so once, and
    # the watchdog closes the session that has nothing to show.
    verifier(banc.agent.ligne("session %016x: aucun ecran dans la liste de la session \u2014 pas d'image, "
                              "la session est close" % session, 20), "capture absente non signalee")
    verifier(banc.agent.ligne("session %016x: fermee, aucun ecran a montrer" % session, 15),
             "la session sans image n'est pas close")
    tel.quitter()


def preparer_wine(agent_exe):
    """The prefix that scripts/test.sh prepares, and its wineserver, detached."""
    racine = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(agent_exe))))
    os.environ.setdefault("WINEPREFIX", os.path.join(os.environ.get("ORVANE_BUILD", racine), "wineprefix"))
    os.environ.update({"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEARCH": "win64"})
    muet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["wineserver", "-p"], **muet)
    subprocess.run(["wine", "cmd.exe", "/c", "exit"], timeout=120, **muet)


def essai(args):
    if args.wine:
        preparer_wine(args.agent)
    elif not os.path.isdir(os.path.join(DEPS, "npm", "node_modules", "@noble", "curves")):
        print("saute: @noble/curves absent du cache des dependances (scripts/deps.sh l'installe)")
        return 77
    dossier = tempfile.mkdtemp(prefix="orvane-systeme-")
    banc = None
    try:
        banc = Banc(dossier, args.agent, wine=args.wine)
        (essai_wine if args.wine else essai_linux)(banc)
        print("ok")
        return 0
    except Echec as e:
        print("echec: %s" % e)
        if banc and banc.agent:
            print("--- fin du journal de l'agent\n" + banc.agent.journal()[-4000:])
        return 1
    finally:
        if banc:
            banc.arreter()
        Processus.tout_arreter()
        if not os.environ.get("ORVANE_GARDER_DOSSIER"):
            shutil.rmtree(dossier, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("mode", choices=["demo", "essai"])
    p.add_argument("--agent", required=True, help="the agent's executable")
    p.add_argument("--secondes", type=float, default=20.0)
    p.add_argument("--sortie", default=os.path.join(tempfile.gettempdir(), "orvane-demo"))
    p.add_argument("--garder", action="store_true")
    p.add_argument("--wine", action="store_true")
    p.add_argument("--processus", help="append the pid of every child to this file")
    args = p.parse_args()
    Processus.fichier = args.processus

    def fin(signum, _):
        sys.stdout.write("\ninterrompu : arret des processus lances\n")
        Processus.tout_arreter()
        sys.exit(128 + signum)
    signal.signal(signal.SIGINT, fin)
    signal.signal(signal.SIGTERM, fin)
    try:
        return demo(args) if args.mode == "demo" else essai(args)
    except Echec as e:
        print("\nechec: %s" % e)
        return 1
    finally:
        Processus.tout_arreter()


if __name__ == "__main__":
    sys.exit(main())
