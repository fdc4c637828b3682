#!/usr/bin/python3
"""A real JSON parser and a strict UTF-8 decoder (Python's own) as the
reference for the agent's hand-made JSON and text helpers.

  oracle_json.py echappement FICHIER
      FICHIER: pairs of lines, the hex of a byte string, then the JSON line
      the agent wrote for it ({"k":"<escaped>"}). Each JSON line must be
      UTF-8, must parse, and its value must be the byte string decoded as
      UTF-8 with every ill-formed part replaced by U+FFFD.
  oracle_json.py generer N GRAINE
      Writes N flat objects made by json.dumps, one per line, as
      "<hex of the expected UTF-8 value>\t<key>\t<line>"; the values often
      spell the names of other keys.
  oracle_json.py utf16 FICHIER
      FICHIER: lines "<hex of UTF-8 input>\t<hex of UTF-16LE output>", the
      output empty when the agent refused the input. It must have refused
      exactly the ill-formed inputs.
Prints each disagreement (at most 10) and exits 1 if there was any.
"""
import json
import random
import sys

ecarts = []


def ecart(msg):
    ecarts.append(msg)


def echappement(chemin):
    lignes = open(chemin, 'rb').read().split(b'\n')
    for i in range(0, len(lignes) - 1, 2):
        brut = bytes.fromhex(lignes[i].decode('ascii'))
        ligne = lignes[i + 1]
        try:
            valeur = json.loads(ligne.decode('utf-8'))['k']
        except Exception as e:  # noqa: BLE001 - any refusal is a finding
            ecart('%s: %r refused: %s' % (brut.hex(), ligne[:80], e))
            continue
        attendu = brut.decode('utf-8', 'replace')
        if valeur != attendu:
            ecart('%s: %r read as %r' % (brut.hex(), ligne[:80], valeur[:40]))


CLES = ['op', 'nom', 'reseau', 'systeme', 'libelle', 'a', 'n', 'court']


def texte_au_hasard(r):
    morceaux = []
    for _ in range(r.randint(0, 12)):
        t = r.random()
        if t < 0.25:
            morceaux.append(r.choice(CLES))
        elif t < 0.45:
            morceaux.append(r.choice(['"', '\\', '/', ':', ',', '{', '}', '[', ']', ' ', '\t']))
        elif t < 0.6:
            morceaux.append(chr(r.randint(0, 0x1f)))
        elif t < 0.75:
            morceaux.append(chr(r.randint(0x80, 0xd7ff)))
        elif t < 0.85:
            morceaux.append(chr(r.randint(0x10000, 0x10ffff)))
        else:
            morceaux.append(chr(r.randint(0x20, 0x7e)))
    return ''.join(morceaux)


def generer(n, graine):
    r = random.Random(graine)
    for _ in range(n):
        cles = r.sample(CLES, r.randint(1, len(CLES)))
        objet = {}
        for c in cles:
            t = r.random()
            if t < 0.7:
                objet[c] = texte_au_hasard(r)
            elif t < 0.8:
                objet[c] = r.randint(-10**12, 10**12)
            elif t < 0.9:
                objet[c] = r.choice([True, False, None])
            else:
                objet[c] = [texte_au_hasard(r), {r.choice(CLES): texte_au_hasard(r)}]
        simples = [c for c in cles if not isinstance(objet[c], list)]
        if not simples:
            continue
        cle = r.choice(simples)
        sep = r.choice([(',', ':'), (', ', ': '), (',', ' : ')])
        ligne = json.dumps(objet, ensure_ascii=r.random() < 0.5, separators=sep)
        v = objet[cle]
        attendu = v if isinstance(v, str) else json.dumps(v)
        sys.stdout.buffer.write(('%s\t%s\t%s\n' % (attendu.encode('utf-8').hex(), cle, ligne)).encode('utf-8'))


def utf16(chemin):
    for ligne in open(chemin, 'r', encoding='ascii').read().splitlines():
        entree, _, sortie = ligne.partition('\t')
        brut = bytes.fromhex(entree)
        try:
            attendu = brut.decode('utf-8').encode('utf-16-le').hex()
        except UnicodeDecodeError:
            attendu = ''
        if brut == b'':
            attendu = ''
        if sortie != attendu:
            ecart('%s: agent %s, python %s' % (entree, sortie or 'refuse', attendu or 'refuse'))


def main():
    mode = sys.argv[1]
    if mode == 'echappement':
        echappement(sys.argv[2])
    elif mode == 'generer':
        generer(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == 'utf16':
        utf16(sys.argv[2])
    else:
        sys.exit('mode inconnu: ' + mode)
    for e in ecarts[:10]:
        print(e)
    sys.exit(1 if ecarts else 0)


main()
