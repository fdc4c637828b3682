#!/usr/bin/env bash
# The command socket and loop against the native test phone
# (tools/test_phone.py) over loopback UDP; the test reaches the phone through
# pont_telephone.py. A Windows binary (.exe) runs under wine, a Linux one as
# it is.
set -u
exe="$1"
lanceur=()
ici="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
pont=""
fin() { [ -n "$pont" ] && kill "$pont" 2>/dev/null; rm -rf "$tmp"; }
trap fin EXIT
if [[ "$exe" == *.exe ]]; then
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  wineserver -p >/dev/null 2>&1 </dev/null || true
  wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
  lanceur=(wine)
fi
/usr/bin/python3 "$ici/pont_telephone.py" "$tmp/port" >"$tmp/pont.log" 2>&1 </dev/null &
pont=$!
for _ in $(seq 1 100); do [ -f "$tmp/port" ] && break; sleep 0.05; done
[ -f "$tmp/port" ] || { echo "telephone_natif: the bridge did not start"; cat "$tmp/pont.log"; exit 1; }
rc=0
ORVANE_PONT_TELEPHONE="$(cat "$tmp/port")" \
  "${lanceur[@]}" "$exe" --gtest_color=no --gtest_filter="TelephoneNatif.*" 2>&1 | tr -d '\r' || rc=1
[ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
# The bridge ends with the connection; one still up after 15 s is a fault.
for _ in $(seq 1 150); do kill -0 "$pont" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pont" 2>/dev/null; then
  echo "telephone_natif: the bridge did not end"; rc=1
else
  wait "$pont" || rc=1
  pont=""
fi
echo "pont: $(cat "$tmp/pont.log")"
exit $rc
