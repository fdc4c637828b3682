// Every reader of the phone's command messages, of STUN datagrams and of the
// relay's session announcement over arbitrary bytes. Besides memory errors it
// checks that a message a reader accepts is admitted by the catalogue and is
// written back byte for byte by its writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "session/canal.h"
#include "session/messages_commande.h"

namespace {

// Feeds one input to the command readers, then to the STUN readers, then as text to the session
// announcement reader, and traps when an expectation fails, which the fuzzer records as a crash.
// The header is read once up front, and its session and sequence go to the writers when an
// accepted message is written back. Messages that a reader refuses are simply passed over.
void verifier(bool condition) {
  if (!condition) __builtin_trap();
}

template <class Ecrire>
void memesOctets(commande::Octets d, Ecrire ecrire) {
  // The 8 spare bytes let a writer that runs long show up in n, and the 0xA5 filling betrays a
  // byte the writer skipped, unless the input holds that same value there.
  std::vector<std::uint8_t> b(d.size() + 8, 0xA5);
  const std::size_t n = ecrire(commande::Tampon(b));
  verifier(n == d.size());
  verifier(std::memcmp(b.data(), d.data(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  if (taille > 4096) return 0;
  const commande::Octets d(donnees, taille);
  const auto e = commande::lireEntete(d);
  verifier(e.has_value() == (taille >= commande::kTailleEntete));
  const bool admis = commande::messageAdmis(d);
  // The check runs one way: admission implies a fitting length, while a fitting length says
  // nothing about admission.
  if (e) verifier(!admis || commande::longueurAdmise(e->nature, taille));

  if (auto r = commande::lireRapport(d)) {
    verifier(admis);
    memesOctets(d, [&](commande::Tampon t) { return commande::ecrireRapport(t, e->session, e->sequence, *r); });
  }
  if (auto f = commande::lireFormats(d)) {
    verifier(admis);
    // No writer is called here, so the value read is compared with the raw byte instead.
    verifier(*f == d[13]);
  }
  if (auto c = commande::lireCapacite(d)) {
    verifier(admis);
    verifier(c->lignes > 1 && c->pixelsParSeconde != 0);
  }
  if (auto r = commande::lireReparation(d)) {
    verifier(admis);
    // Sub-nature 1 carries a nack; any other value the reader accepts is written back as losses.
    if (r->sousNature == 1)
      memesOctets(d, [&](commande::Tampon t) { return commande::ecrireNack(t, e->session, e->sequence, r->nack); });
    else
      memesOctets(d, [&](commande::Tampon t) { return commande::ecrirePertes(t, e->session, e->sequence, r->pertes); });
  }
  if (auto x = commande::lireEcho(d)) {
    verifier(admis);
    memesOctets(d, [&](commande::Tampon t) { return commande::ecrireEcho(t, e->session, e->sequence, *x); });
  }
  if (auto s = commande::lireStatut(d))
    memesOctets(d, [&](commande::Tampon t) { return commande::ecrireStatut(t, e->session, e->sequence, *s); });
  if (auto k = commande::lireDetail(d))
    memesOctets(d, [&](commande::Tampon t) { return commande::ecrireDetail(t, e->session, e->sequence, *k); });

  if (stun::estStun(d)) {
    (void)stun::typeDe(d);
    (void)stun::transactionDe(d);
    (void)stun::lireAdresseMappee(d);
  } else {
    verifier(!stun::lireAdresseMappee(d));
  }

  // The explicit length keeps zero bytes inside the text instead of ending it at the first one.
  const std::string texte(reinterpret_cast<const char*>(donnees), taille);
  const auto a = agent::canal::lireAnnonceSession(texte);
  verifier(a.video_port >= 0 && a.video_port <= 65535 && a.cmd_port >= 0 && a.cmd_port <= 65535);
  verifier(a.session_id.size() <= taille && a.relay_ip.size() <= taille);
  return 0;
}
