/*
 * Turns decoded key, shortcut and character messages into ordered presses and releases, and reads
 * those messages from their plaintext. The planner's state is the list of held keys, a queue of
 * delayed releases, the modifiers it pressed itself and the last release seen for each key. A
 * message first goes through avantEntree, which flushes releases that must precede it, then
 * through its handler, while servir sends the due releases on each turn. Events are appended to a
 * Sortie, and versEntree gives each one the form Windows takes. Losing the phone's hold on the
 * keyboard releases everything at once.
 */
#include "input/clavier.h"

#include <cstdio>

#include "port/octets_le.h"
#include "session/messages_commande.h"

namespace clavier {


Code codeEcrit(std::uint16_t vk) {
  for (const auto& l : detail::kTable)
    if (l.vk == vk) return Code{l.vk, l.balayage, l.etendu};
  // The zero scan code tells the caller that the key depends on the layout, which must then be
  // asked.
  return Code{vk, 0, 0};
}

std::uint8_t bitModificateur(std::uint16_t vk) {
  // Generic, left and right variants give the same bit, so a held right Ctrl (0xA3) already counts
  // as Ctrl for a shortcut.
  switch (vk) {
    case 0x11: case 0xA2: case 0xA3: return 1;
    case 0x10: case 0xA0: case 0xA1: return 2;
    case 0x12: case 0xA4: case 0xA5: return 4;
    case 0x5B: case 0x5C: return 8;
    default: return 0;
  }
}

bool langueAvecMethodeDeSaisie(std::uint16_t langue) {
  // The upper six bits are the regional variant: 0x0411 gives 0x11, and both 0x0804 and 0x0C04
  // give 0x04.
  const unsigned primaire = langue & 0x3FFu;
  return primaire == 0x11 || primaire == 0x12 || primaire == 0x04;
}

Frappe frappe(std::uint16_t unite, const Reponse& r, bool modificateursTenus) {
  // Half of a surrogate pair has no key of its own, so it goes out as a Unicode unit.
  const bool substitut = unite >= 0xD800 && unite <= 0xDFFF;
  // A held modifier or Caps Lock would change what the key types, so those cases fall back to
  // Unicode, which does not depend on key state. A shift state of 0 or 1 means plain or Shift; 6
  // (Ctrl and Alt) is refused.
  if (!substitut && !modificateursTenus && r.dispositionConnue && !r.langueMethodeSaisie &&
      !r.verrMaj && r.trouve && !r.morte && r.etatMaj <= 1 && r.balayage != 0)
    return Frappe{true, Code{r.vk, r.balayage, r.etendu}, (r.etatMaj & 1) != 0, unite};
  return Frappe{false, Code{}, false, unite};
}

std::optional<Frappe> frappeDeCombinaison(std::uint16_t unite, const Reponse& r) {
  // Unlike frappe, this ignores Caps Lock, held modifiers and a missing scan code, and it returns
  // nothing rather than a Unicode fallback.
  if (!r.dispositionConnue || r.langueMethodeSaisie || !r.trouve || r.morte || r.etatMaj > 1)
    return std::nullopt;
  return Frappe{true, Code{r.vk, r.balayage, r.etendu}, (r.etatMaj & 1) != 0, unite};
}

bool mainDonnee(bool pause, std::int64_t dernierSigne, std::int64_t maintenant) {
  // With a last sign at 1000, the keyboard is held at 3499 and lost at 3500.
  return !pause && dernierSigne >= 0 && maintenant - dernierSigne < kMainPerdueMs;
}

Entree versEntree(const Evenement& e) {
  const std::uint32_t haut = e.bas ? 0 : kRelache;
  // A Unicode event carries its unit in the scan-code field with a zero virtual key, as
  // KEYEVENTF_UNICODE requires; its release has flags 4 | 2 = 6.
  if (e.unicode) return Entree{0, e.unite, kUnicode | haut};
  return Entree{e.code.vk, e.code.balayage, (e.code.etendu ? kEtendue : 0u) | haut};
}

std::string ligne(const Bilan& b, bool refus) {
  auto oui = [](bool v) { return v ? "oui" : "non"; };
  char tampon[768];
  // snprintf bounds the text to the buffer and terminates it, so a longer line would be cut. The
  // arguments must stay in the order of the format's fields.
  std::snprintf(
      tampon, sizeof tampon,
      "clavier: touches injectees %llu, dont %llu avec au premier plan la fenetre en plein ecran "
      "de l'ecran affiche ; appuis redits %llu ; relachements retardes a %lld ms %llu ; en retard "
      "ecartes : appuis %llu, relachements %llu ; appuis perdus rejoues en tape %llu ; "
      "relachements sans appui ignores %llu ; relachements gardes par une autre touche tenue "
      "%llu ; relaches d'office %llu ; sans code de balayage %llu ; texte par la touche %s, en "
      "Unicode %s, devant un plein ecran %s ; refus de Windows %s",
      static_cast<unsigned long long>(b.touchesInjectees),
      static_cast<unsigned long long>(b.dontPleinEcran),
      static_cast<unsigned long long>(b.appuisRedits), static_cast<long long>(kTenueMinMs),
      static_cast<unsigned long long>(b.relachesRetardes),
      static_cast<unsigned long long>(b.appuisEnRetardEcartes),
      static_cast<unsigned long long>(b.relachesEnRetardEcartes),
      static_cast<unsigned long long>(b.appuisPerdusRejoues),
      static_cast<unsigned long long>(b.relachesSansAppui),
      static_cast<unsigned long long>(b.relachesGardees),
      static_cast<unsigned long long>(b.relachesForcees),
      static_cast<unsigned long long>(b.sansCodeDeBalayage), oui(b.texteParTouche),
      oui(b.texteUnicode), oui(b.texteDevantPleinEcran), oui(refus));
  return tampon;
}

// --- Planificateur ---------------------------------------------------------

int Planificateur::indexTenue(std::uint16_t touche) const {
  for (std::size_t i = 0; i < tenues_.size(); ++i)
    if (tenues_[i].touche == touche) return static_cast<int>(i);
  return -1;
}

// Two keys share a code when the held one has a scan code and both scan code
// and extended flag agree, or when it has none and the virtual keys agree:
// Windows tracks key state by scan code, so releasing Shift (0x10) while the
// phone holds left Shift (0xA0, same 0x2A) would lift the held one too.
bool Planificateur::gardee(const Code& c) const {
  for (const auto& t : tenues_) {
    if (t.code.balayage != 0) {
      // The extended flag keeps left Ctrl (0x1D, 0) and right Ctrl (0x1D, 1) apart, so holding one
      // does not block the release of the other.
      if (t.code.balayage == c.balayage && t.code.etendu == c.etendu) return true;
    } else if (t.code.vk == c.vk) {
      return true;
    }
  }
  return false;
}

void Planificateur::emettre(Sortie& s, const Code& c, bool bas) {
  s.evenements.push_back(Evenement{c, static_cast<std::uint8_t>(bas ? 1 : 0), 0, 0});
}

void Planificateur::emettreRelache(Sortie& s, const Evenement& e) {
  // The release is dropped, not postponed: the key still held sends its own when it is let go.
  if (gardee(e.code)) {
    if (compter_) ++bilan_.relachesGardees;
    return;
  }
  s.evenements.push_back(e);
}

void Planificateur::differer(Code code, std::int64_t echeance) {
  differes_.push_back(Differe{Evenement{code, 0, 0, 0}, echeance});
}

void Planificateur::appui(std::uint16_t touche, Code code, std::uint32_t sequence,
                          std::int64_t maintenant, bool pleinEcran, Sortie& sortie) {
  // Windows virtual keys run from 1 to 254; the check also keeps the index inside etats_.
  if (touche < 1 || touche > 254) return;
  const EtatTouche& etat = etats_[touche];
  const int i = indexTenue(touche);
  // Late: its release was already seen, or the key is held from a newer
  // press (an old duplicate must not repeat the key).
  const bool enRetard = (etat.relacheVue && sequence < etat.sequenceRelache) ||
                        (i >= 0 && sequence < tenues_[static_cast<std::size_t>(i)].sequence);
  if (!enRetard) {
    if (i >= 0) {
      // A repeat uses the code stored at the first press, so the eventual release matches it even
      // if the layout has changed since. The press time is left alone, so the minimum hold counts
      // from the first press.
      tenues_[static_cast<std::size_t>(i)].sequence = sequence;
      emettre(sortie, tenues_[static_cast<std::size_t>(i)].code, true);
      if (compter_) ++bilan_.appuisRedits;
      return;
    }
    tenues_.push_back(Tenue{touche, code, sequence, maintenant});
    relacheDOffice_ = false;
    emettre(sortie, code, true);
    if (compter_) {
      ++bilan_.touchesInjectees;
      if (pleinEcran) ++bilan_.dontPleinEcran;
      if (code.balayage == 0) ++bilan_.sansCodeDeBalayage;
    }
    return;
  }
  // Either the key is down from a newer press, or its release already ended a press that was
  // played. Replaying this one would type the key twice.
  if (i >= 0 || etat.relacheAppliquee) {
    if (compter_) ++bilan_.appuisEnRetardEcartes;
    return;
  }
  // Its release overtook it and found nothing held: play it as a short tap.
  emettre(sortie, code, true);
  // The tap never enters tenues_, because its release has already arrived and no other would come
  // to remove it.
  differer(code, maintenant + kTenueMinMs);
  if (compter_) {
    ++bilan_.appuisPerdusRejoues;
    ++bilan_.touchesInjectees;
    if (pleinEcran) ++bilan_.dontPleinEcran;
  }
}

void Planificateur::relache(std::uint16_t touche, std::uint32_t sequence, std::int64_t maintenant,
                            Sortie& sortie) {
  if (touche < 1 || touche > 254) return;
  EtatTouche& etat = etats_[touche];
  const int i = indexTenue(touche);
  if (i < 0) {
    // Remembers a release that had nothing to lift. If press 7 arrives after release 8, appui
    // finds relacheVue set and relacheAppliquee clear, and plays a tap.
    etat = EtatTouche{true, false, sequence};
    if (compter_) ++bilan_.relachesSansAppui;
    return;
  }
  const Tenue t = tenues_[static_cast<std::size_t>(i)];
  // An older release belongs to an earlier press and must not lift the current one: release 5 is
  // dropped when the key is held from press 9.
  if (sequence < t.sequence) {
    if (compter_) ++bilan_.relachesEnRetardEcartes;
    return;
  }
  etat = EtatTouche{true, true, sequence};
  // The key must leave the list before emettreRelache runs, or gardee would find it still held and
  // swallow its own release.
  tenues_.erase(tenues_.begin() + i);
  if (maintenant - t.appui >= kTenueMinMs) {
    // A modifier must not come up before the keys queued while it was down.
    if (bitModificateur(touche) != 0 && !differes_.empty()) {
      // Taking the deadline of the last queued entry puts the modifier behind it and lets both go
      // in the same turn.
      differes_.push_back(Differe{Evenement{t.code, 0, 0, 0}, differes_.back().echeance});
    } else {
      emettreRelache(sortie, Evenement{t.code, 0, 0, 0});
    }
    return;
  }
  // A key pressed at 1000 and released at 1015 comes up at 1040; released at 1040 or later, it
  // takes the immediate path above.
  differer(t.code, t.appui + kTenueMinMs);
  if (compter_) ++bilan_.relachesRetardes;
}

void Planificateur::caractere(const Frappe& f, std::int64_t maintenant, bool pleinEcran,
                              Sortie& sortie) {
  if (compter_ && pleinEcran) bilan_.texteDevantPleinEcran = true;
  if (!f.parTouche) {
    sortie.evenements.push_back(Evenement{Code{}, 1, 1, f.unite});
    sortie.evenements.push_back(Evenement{Code{}, 0, 1, f.unite});
    if (compter_) bilan_.texteUnicode = true;
    return;
  }
  bool majPressee = false;
  // Shift is added only when neither the phone nor the planner holds it, so the release queued
  // below belongs to a press made here.
  if (f.avecMaj && ((modificateursTenus() | propres_) & 2) == 0) {
    emettre(sortie, kMaj, true);
    majPressee = true;
  }
  emettre(sortie, f.code, true);
  // The key is queued before Shift with the same deadline, and the queue runs in order, so Shift
  // comes up last.
  differer(f.code, maintenant + kTenueMinMs);
  if (majPressee) differer(kMaj, maintenant + kTenueMinMs);
  if (compter_) bilan_.texteParTouche = true;
}

void Planificateur::vider(std::size_t combien, Sortie& s) {
  for (std::size_t k = 0; k < combien && !differes_.empty(); ++k) {
    // Copied before the pop, which destroys the queue entry.
    const Evenement e = differes_.front().evenement;
    differes_.pop_front();
    emettreRelache(s, e);
  }
}

Sortie Planificateur::avantEntree(std::uint8_t nature, std::uint16_t touche, bool appui) {
  Sortie s;
  switch (nature) {
    case 6: case 7: case 8: case 15: case 16: case 21: case 22: case 24:
      return s;
    default:
      break;
  }
  // New typing flushes the whole queue, even before its deadlines, so that earlier keys come up
  // before the next goes down. A repeat of a held key does not count as new.
  const bool toutVider = nature == 5 || nature == 10 || nature == 25 ||
                         (nature == 4 && appui && indexTenue(touche) < 0);
  if (toutVider) {
    vider(differes_.size(), s);
    return s;
  }
  std::size_t jusque = 0;
  // Flushes up to the last queued modifier, so that the message does not act under a Shift already
  // let go. With A, Shift, B queued, A and Shift go out and B waits.
  for (std::size_t k = 0; k < differes_.size(); ++k)
    if (bitModificateur(differes_[k].evenement.code.vk) != 0) jusque = k + 1;
  vider(jusque, s);
  return s;
}

Sortie Planificateur::servir(std::int64_t maintenant, bool main) {
  Sortie s;
  if (!main) {
    toutRelacher(s);
    s.toutRelache = true;
    return s;
  }
  // Stops at the first entry not yet due, even if a later one is, which preserves the release
  // order.
  while (!differes_.empty() && differes_.front().echeance <= maintenant) {
    const Evenement e = differes_.front().evenement;
    differes_.pop_front();
    emettreRelache(s, e);
  }
  return s;
}

void Planificateur::toutRelacher(Sortie& s) {
  std::uint64_t forcees = differes_.size();
  // These bypass gardee, since the held keys are released right after and nothing is left to
  // protect.
  for (const auto& d : differes_) s.evenements.push_back(d.evenement);
  differes_.clear();
  if (!tenues_.empty()) {
    relacheDOffice_ = true;
    for (const auto& t : tenues_) emettre(s, t.code, false);
    forcees += tenues_.size();
    tenues_.clear();
  }
  for (const auto& m : kModificateurs) {
    if ((propres_ & m.bit) == 0) continue;
    // The same lookup as in presserModificateurs, so each release carries the code that was
    // pressed.
    emettre(s, codeEcrit(m.vk), false);
    ++forcees;
  }
  propres_ = 0;
  if (compter_) bilan_.relachesForcees += forcees;
}

std::uint8_t Planificateur::presserModificateurs(std::uint8_t bits, Sortie& s) {
  // Masks out modifiers already down: asking for Ctrl and Shift (3) while the phone holds Ctrl (1)
  // presses and returns just Shift (2).
  const std::uint8_t restants =
      static_cast<std::uint8_t>(bits & 0x0F & ~(modificateursTenus() | propres_));
  for (const auto& m : kModificateurs)
    if ((restants & m.bit) != 0) emettre(s, codeEcrit(m.vk), true);
  propres_ = static_cast<std::uint8_t>(propres_ | restants);
  return restants;
}

void Planificateur::relacherModificateurs(std::uint8_t bits, Sortie& s) {
  // Reverse of the pressing order, and limited to propres_, so a modifier the planner did not
  // press gets no release here.
  for (auto it = kModificateurs.rbegin(); it != kModificateurs.rend(); ++it) {
    if ((bits & propres_ & it->bit) == 0) continue;
    emettre(s, codeEcrit(it->vk), false);
    propres_ = static_cast<std::uint8_t>(propres_ & ~it->bit);
  }
}

std::uint8_t Planificateur::modificateursTenus() const {
  std::uint8_t bits = 0;
  for (const auto& t : tenues_) bits = static_cast<std::uint8_t>(bits | bitModificateur(t.touche));
  return bits;
}

// --- messages --------------------------------------------------------------

namespace {

const std::uint8_t* exact(std::span<const std::uint8_t> clair, std::size_t taille,
                          std::uint8_t nature) {
  // The size is compared first, so byte 12 is read only from a buffer of the expected length; the
  // callers pass 20 and 15.
  if (clair.size() != taille || clair[12] != nature) return nullptr;
  return clair.data();
}

}  // namespace

std::optional<MessageTouche> lireTouche(std::span<const std::uint8_t> clair) {
  const std::uint8_t* p = exact(clair, 20, commande::nature::kTouche);
  if (!p) return std::nullopt;
  const auto entete = commande::lireEntete(clair);
  // After the kind at byte 12, the key takes bytes 13 and 14, low byte first, and byte 15 is
  // nonzero for a release.
  return MessageTouche{port::lit16le(p + 13), p[15] != 0, entete->sequence};
}

std::optional<std::uint16_t> lireCombinaison(std::span<const std::uint8_t> clair) {
  const std::uint8_t* p = exact(clair, 15, commande::nature::kCombinaison);
  if (!p) return std::nullopt;
  return port::lit16le(p + 13);
}

std::optional<std::uint16_t> lireCaractere(std::span<const std::uint8_t> clair) {
  if (clair.size() != 19) return std::nullopt;
  if (clair[12] != commande::nature::kCaractere &&
      clair[12] != commande::nature::kCaractereCombinaison)
    return std::nullopt;
  return port::lit16le(clair.data() + 13);
}

}  // namespace clavier
