#!/usr/bin/env bash
# Builds the command-message fuzzer with clang's libFuzzer and runs it.
#   scripts/fuzz.sh [seconds]     (default 30)
# Work files go to build/fuzz/ (ignored); a crash leaves its input there.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
duree="${1:-30}"
sortie="$racine/build/fuzz"
mkdir -p "$sortie/corpus"
cxx="$(command -v clang++ || command -v clang++-14)"

"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$racine/src" \
  "$racine/tests/fuzz/fuzz_messages_commande.cpp" \
  "$racine/src/session/messages_commande.cpp" \
  "$racine/src/session/canal.cpp" \
  -o "$sortie/fuzz_messages_commande"

# A small seed corpus: a report, a NACK, a lost-image report, an echo, a
# STUN request and response, a session announcement.
graine() { printf "$2" > "$sortie/corpus/$1"; }
graine rapport '\x01\0\0\0\0\0\0\0\x01\0\0\0\x08\x05\0\0\0\0\x2c\x01\x10\0\0\0\x01\x1e\x01\x3c\x02'
graine nack '\x01\0\0\0\0\0\0\0\x02\0\0\0\x16\x01\x05\0\0\0\x03\0\x07\0\0\0\0\0\0\0'
graine pertes '\x01\0\0\0\0\0\0\0\x03\0\0\0\x16\x02\x0a\0\0\0\x09\0\0\0'
graine echo '\x01\0\0\0\0\0\0\0\x04\0\0\0\x18abcdefgh'
graine stun_requete '\0\x01\0\0\x21\x12\xa4\x42abcdefghijkl'
graine stun_reponse '\x01\x01\0\x0c\x21\x12\xa4\x42abcdefghijkl\0\x20\0\x08\0\x01\xa1\x47\xe1\x12\xa6\x43'
graine annonce '{"op":"session","session_id":"ab","relay_ip":"10.0.0.2","video_port":48200,"cmd_port":48201}'

cd "$sortie"
exec ./fuzz_messages_commande -max_total_time="$duree" -max_len=512 -print_final_stats=1 corpus
