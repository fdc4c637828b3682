#!/usr/bin/env bash
# The Windows sender, under wine, sends a paced image and an audio message
# over loopback UDP to a native receiver (recepteur_natif.py), once on the
# waitable-timer path and once on the busy-wait path.
set -u
exe="$1"
ici="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
rc=0
for chemin in Minuterie Active; do
  attendu="$tmp/attendu-$chemin.txt"
  /usr/bin/python3 "$ici/recepteur_natif.py" "$tmp/port-$chemin" "$attendu" 70000 \
    >"$tmp/recepteur-$chemin.log" 2>&1 &
  recepteur=$!
  for _ in $(seq 1 100); do [ -f "$tmp/port-$chemin" ] && break; sleep 0.05; done
  port="$(cat "$tmp/port-$chemin" 2>/dev/null)"
  ORVANE_RECEPTEUR_NATIF="$port" ORVANE_RECEPTEUR_NATIF_FICHIER="Z:$attendu" \
    wine "$exe" --gtest_color=no --gtest_filter="*EmetteurVersNatif*/$chemin" 2>&1 | tr -d '\r' || rc=1
  [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
  wait "$recepteur" || rc=1
  echo "recepteur ($chemin): $(cat "$tmp/recepteur-$chemin.log")"
done
exit $rc
