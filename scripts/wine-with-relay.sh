#!/usr/bin/env bash
# Runs a command (a wine test) with the test relay (tools/test_relay.py)
# running natively on loopback for its whole duration. The relay's ports,
# pin and token reach the Windows program as ORVANE_TEST_RELAY_PORT,
# ORVANE_TEST_RELAY_CONTROL, ORVANE_TEST_RELAY_PIN and ORVANE_TEST_RELAY_TOKEN.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(mktemp -d "${TMPDIR:-/tmp}/orvane-relai.XXXXXX")"
/usr/bin/python3 "$here/tools/test_relay.py" --ready-file "$dir/ready.json" \
  --record "$dir/records.jsonl" >/dev/null 2>"$dir/relay.log" </dev/null &
relay=$!
cleanup() { kill "$relay" 2>/dev/null; wait "$relay" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -s "$dir/ready.json" ] && break
  kill -0 "$relay" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$dir/ready.json" ]; then
  echo "wine-with-relay: the test relay did not start" >&2
  cat "$dir/relay.log" >&2
  exit 1
fi
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$dir/ready.json" "$1"; }
export ORVANE_TEST_RELAY_PORT="$(field port)" ORVANE_TEST_RELAY_CONTROL="$(field control)"
export ORVANE_TEST_RELAY_PIN="$(field pin)" ORVANE_TEST_RELAY_TOKEN="$(field token)"
"$@"
