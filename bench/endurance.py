#!/usr/bin/python3
"""A bounded soak of the development agent through the test relay: for a set
time, sessions are started, replaced and ended through the relay, each with
a phone that finishes the handshake and waits for the PC's status; then the
agent's resident memory, open descriptors and threads are compared with what
they were after its first session. Not part of the test suite.

  bench/endurance.py --agent build/linux-release/src/orvane-agent [--secondes 180]

Prints one line per 30 s and a final table; exits 1 when the agent died or
its descriptors or threads grew.
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import systeme  # noqa: E402


def releve(pid):
    etat = {}
    with open("/proc/%d/status" % pid) as f:
        for ligne in f:
            cle, _, valeur = ligne.partition(":")
            etat[cle] = valeur.strip()
    return {"rss_ko": int(etat["VmRSS"].split()[0]), "fils": int(etat["Threads"]),
            "descripteurs": len(os.listdir("/proc/%d/fd" % pid))}


def une_session(banc, telephone, cle_pc, fin):
    """Opens a session, then ends it by one of the three ways a relay can."""
    session, tel, _ = systeme.ouvrir_session(banc, telephone, cle_pc)
    try:
        systeme.verifier(tel(op="wait", kind=7, count=1, timeout_ms=5000)["count"] >= 1,
                         "pas de statut pour la session %x" % session)
        if fin == "fin_session":
            r = banc.relai.commande_agent(json.dumps({"op": "fin_session", "session_id": "%x" % session,
                                                      "motif": "endurance"}))
            systeme.verifier(r == {"ok": True, "terminee": True}, "fin_session %r" % r)
    finally:
        tel.quitter()
    return session


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--agent", required=True)
    p.add_argument("--secondes", type=float, default=180.0)
    args = p.parse_args()
    dossier = tempfile.mkdtemp(prefix="orvane-endurance-")
    banc = None
    try:
        banc = systeme.Banc(dossier, args.agent)
        banc.demarrer_agent()
        telephone, cle_pc = systeme.appairer(banc)
        systeme.verifier(systeme.attendre(lambda: banc.relai.annonces(), 30), "pas d'annonce")
        une_session(banc, telephone, cle_pc, "fin_session")
        time.sleep(2)
        debut = releve(banc.agent.p.pid)
        t0 = time.monotonic()
        comptes = {"fin_session": 0, "remplacee": 0}
        fin, derniere = "fin_session", 0
        prochain = t0 + 30
        while time.monotonic() - t0 < args.secondes:
            # A replaced session is ended by the next announcement.
            fin = random.choice(["fin_session", "remplacee"])
            derniere = une_session(banc, telephone, cle_pc, fin)
            comptes[fin] += 1
            if time.monotonic() >= prochain:
                prochain += 30
                r = releve(banc.agent.p.pid)
                print("%4.0f s  %d sessions  rss %d ko  %d descripteurs  %d fils"
                      % (time.monotonic() - t0, sum(comptes.values()), r["rss_ko"], r["descripteurs"],
                         r["fils"]), flush=True)
        # The last session, when it was left for the next announcement,
        # still runs: end it, then let its threads finish.
        if fin == "remplacee":
            banc.relai.commande_agent(json.dumps({"op": "fin_session", "session_id": "%x" % derniere,
                                                  "motif": "endurance"}))
        time.sleep(2)
        systeme.verifier(banc.agent.p.poll() is None, "l'agent s'est arrete")
        apres = releve(banc.agent.p.pid)
        total = sum(comptes.values())
        print("\n%d sessions en %.0f s (%d terminees par fin_session, %d remplacees)"
              % (total, time.monotonic() - t0, comptes["fin_session"], comptes["remplacee"]))
        print("%-14s %10s %10s" % ("", "debut", "fin"))
        for cle in ("rss_ko", "descripteurs", "fils"):
            print("%-14s %10d %10d" % (cle, debut[cle], apres[cle]))
        return 0 if apres["descripteurs"] <= debut["descripteurs"] and apres["fils"] <= debut["fils"] else 1
    except systeme.Echec as e:
        print("echec: %s" % e)
        if banc and banc.agent:
            print(banc.agent.journal()[-3000:])
        return 1
    finally:
        if banc:
            banc.arreter()
        systeme.Processus.tout_arreter()
        shutil.rmtree(dossier, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
