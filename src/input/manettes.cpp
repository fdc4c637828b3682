/*
 * Decodes controller messages and runs a small state machine per place: free, plug asked, plugged.
 * recevoir stores each accepted state and asks for a plug when the place is free; surveiller,
 * which has to be called regularly, collects the driver's answer, delivers the stored state and
 * applies both timeouts. States for a pad already plugged go straight from recevoir to the driver.
 */
#include "input/manettes.h"

#include <cstdio>

#include "port/octets_le.h"
#include "port/serie.h"
#include "session/messages_commande.h"

namespace manettes {

namespace {

bool padValide(int pad) { return pad >= 0 && pad < kNombre; }

}  // namespace

bool longueurAdmise(int longueurClair) {
  return longueurClair == static_cast<int>(kLongueurMessage);
}

std::optional<Message> lireMessage(std::span<const std::uint8_t> clair) {
  if (clair.size() != kLongueurMessage) return std::nullopt;
  const auto entete = commande::lireEntete(clair);
  if (!entete || entete->nature != commande::nature::kManette) return std::nullopt;
  // The last field ends at c[15]. Sticks are signed: the bytes FF FF read as 65535 and the cast
  // makes them -1.
  const std::uint8_t* c = clair.data() + commande::kTailleEntete;
  Message m;
  m.numero = port::lit16le(c);
  m.manette = c[2];
  m.connectee = (c[3] & 1) != 0;
  m.etat.boutons = port::lit16le(c + 4);
  m.etat.gachetteGauche = c[6];
  m.etat.gachetteDroite = c[7];
  m.etat.gaucheX = static_cast<std::int16_t>(port::lit16le(c + 8));
  m.etat.gaucheY = static_cast<std::int16_t>(port::lit16le(c + 10));
  m.etat.droiteX = static_cast<std::int16_t>(port::lit16le(c + 12));
  m.etat.droiteY = static_cast<std::int16_t>(port::lit16le(c + 14));
  return m;
}

std::size_t ecrireVibration(std::span<std::uint8_t> sortie, std::uint64_t session,
                            std::uint32_t sequence, std::uint8_t pad, std::uint8_t large,
                            std::uint8_t petit) {
  if (sortie.size() < kLongueurVibration) return 0;
  if (!commande::ecrireEntete(sortie, {session, sequence, commande::nature::kVibration})) return 0;
  sortie[commande::kTailleEntete] = pad;
  sortie[commande::kTailleEntete + 1] = large;
  sortie[commande::kTailleEntete + 2] = petit;
  return kLongueurVibration;
}

void Manettes::recevoir(const Message& m, std::int64_t maintenantMs) {
  if (!padValide(m.manette)) return;
  Place& p = places_[m.manette];
  // A message no later than the last accepted one is dropped before it can touch the state or the
  // timers. After oublierLesNumeros the first one passes whatever its number.
  if (p.numeroConnu && !port::apres16(m.numero, p.dernierNumero)) {
    ++p.refuses;
    return;
  }
  p.numeroConnu = 1;
  p.dernierNumero = m.numero;
  if (m.connectee) {
    p.etat = m.etat;
    // A connected message cancels a pending unplug. In phase 1 the state is only stored, and
    // surveiller sends it.
    p.debranchementMs = 0;
    p.dernierEtatMs = maintenantMs;
    if (p.phase == 0) {
      pilote_->demanderBranchement(m.manette);
      p.phase = 1;
    } else if (p.phase == 2) {
      pilote_->envoyer(m.manette, m.etat);
      p.auRepos = m.etat.neutre() ? 1 : 0;
    }
    return;
  }
  // Repeated disconnect messages keep the first deadline, so they cannot postpone the unplug.
  if (p.phase == 0 || p.debranchementMs != 0) return;
  if (p.phase == 2) pilote_->envoyer(m.manette, Etat{});
  p.etat = Etat{};
  p.auRepos = 1;
  const std::int64_t echeance = maintenantMs + kDebranchementMs;
  // Zero means no deadline, so one that falls exactly on 0 (a clock at -3000) becomes 1.
  p.debranchementMs = echeance == 0 ? 1 : echeance;
}

void Manettes::surveiller(std::int64_t maintenantMs) {
  for (int pad = 0; pad < kNombre; ++pad) {
    Place& p = places_[pad];
    Branchement r;
    if (p.phase == 1 && pilote_->resultat(pad, r)) {
      piloteInjoignable_ = r == kInjoignable ? 1 : 0;
      // A failed plug frees the place, so the next connected message asks again.
      if (r != kBranchee) {
        p.phase = 0;
        p.debranchementMs = 0;
        continue;
      }
      p.phase = 2;
      // The answer can come late: a state received at 1000 is still sent at 3000, but at 3001 the
      // pad starts neutral.
      const Etat donne = maintenantMs - p.dernierEtatMs <= kReposMs ? p.etat : Etat{};
      pilote_->envoyer(pad, donne);
      p.auRepos = donne.neutre() ? 1 : 0;
    }
    if (p.phase == 2 && p.debranchementMs != 0 && p.debranchementMs <= maintenantMs) {
      pilote_->debrancher(pad);
      p.phase = 0;
      p.debranchementMs = 0;
    } else if (p.phase == 2 && !p.auRepos && maintenantMs - p.dernierEtatMs > kReposMs) {
      pilote_->envoyer(pad, Etat{});
      p.auRepos = 1;
    }
  }
}

void Manettes::mettreAuRepos(int pad) {
  if (!padValide(pad)) return;
  pilote_->envoyer(pad, Etat{});
  places_[pad].auRepos = 1;
}

void Manettes::oublierLesNumeros() {
  for (Place& p : places_) p.numeroConnu = 0;
}

void Manettes::toutAuRepos() {
  oublierLesNumeros();
  for (int pad = 0; pad < kNombre; ++pad) {
    Place& p = places_[pad];
    // This also covers a place in phase 1: its pad starts neutral once plugged.
    p.etat = Etat{};
    if (p.phase == 2 && !p.auRepos) mettreAuRepos(pad);
  }
}

void Manettes::toutDebrancher() {
  oublierLesNumeros();
  for (int pad = 0; pad < kNombre; ++pad) {
    Place& p = places_[pad];
    if (p.phase == 0) continue;
    pilote_->debrancher(pad);
    p.phase = 0;
    p.debranchementMs = 0;
  }
}

std::string Manettes::bilanRefus() const {
  std::string texte;
  for (int pad = 0; pad < kNombre; ++pad) {
    const std::uint32_t n = places_[pad].refuses;
    if (n == 0) continue;
    const char* s = n == 1 ? "" : "s";
    char item[96];
    std::snprintf(item, sizeof item, "%s%u etat%s refuse%s comme trop ancien%s, place %d",
                  texte.empty() ? "" : " ; ", static_cast<unsigned>(n), s, s, s, pad + 1);
    texte += item;
  }
  return texte;
}

}  // namespace manettes
