// Independent reference for the Elligator 2 map, from @noble/curves
// (RFC 9380 map_to_curve_elligator2_curve25519; its x is the u coordinate).
//
//   node oracle_elligator.mjs <node_modules folder>  < inputs  > outputs
//
// Each input line is a letter and 64 hex digits (32 bytes, little-endian):
//   m  the raw map: the two top bits of the input are ignored;
//   c  the pairing map: bit 255 cleared, then reduced modulo p.
// Each output line is the u coordinate, 64 hex digits, canonical little-endian.
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const modules = process.argv[2];
const { _map_to_curve_elligator2_curve25519: map } = await import(
  pathToFileURL(path.join(modules, '@noble/curves/ed25519.js')).href);

const p = (1n << 255n) - 19n;
const mod = (x) => ((x % p) + p) % p;
const pow = (b, e) => {
  let r = 1n;
  b = mod(b);
  while (e > 0n) {
    if (e & 1n) r = (r * b) % p;
    b = (b * b) % p;
    e >>= 1n;
  }
  return r;
};
const lireLE = (hex) => {
  let v = 0n;
  for (let i = 62; i >= 0; i -= 2) v = (v << 8n) | BigInt(parseInt(hex.slice(i, i + 2), 16));
  return v;
};
const ecrireLE = (v) => {
  let s = '';
  for (let i = 0; i < 32; i++) {
    s += Number(v & 0xffn).toString(16).padStart(2, '0');
    v >>= 8n;
  }
  return s;
};

const lignes = createInterface({ input: process.stdin });
const sortie = [];
for await (const ligne of lignes) {
  const t = ligne.trim();
  if (!t) continue;
  const mode = t[0];
  let u = lireLE(t.slice(2));
  if (mode === 'm') u &= (1n << 254n) - 1n;
  else if (mode === 'c') u = (u & ((1n << 255n) - 1n)) % p;
  else throw new Error('mode inconnu: ' + mode);
  const { xMn, xMd } = map(u);
  sortie.push(ecrireLE(mod(xMn * pow(xMd, p - 2n))));
}
process.stdout.write(sortie.join('\n') + '\n');
