// The portable part of clavier_windows.h.
#include <cstring>

#include "agent/bureau_entree.h"
#include "input/clavier_windows.h"

namespace clavierWindows {

namespace {
// A plain flag: the static mingw runtime only mishandles thread storage
// with destructors. Each session's command thread is a new thread, so the
// flag covers one session.
thread_local bool refuse = false;

Disposition dispositionDe(const Devant& d, Systeme& s) {
  // Falls back to the layout of thread 0, which GetKeyboardLayout takes as the calling thread.
  return d.disposition != 0 ? d.disposition : s.disposition(0);
}

bool etendu(std::uint32_t c) { return (c & 0xFE00u) == 0xE000u; }
}  // namespace

Devant lireDevant(Systeme& s, repere::Systeme& fenetres) {
  Devant d;
  // With no foreground thread the layout stays unset; reponse then reports it as unknown and
  // frappe chooses Unicode.
  repere::lirePremierPlan(d.plan, fenetres);
  if (d.plan.fil != 0) {
    d.disposition = s.disposition(d.plan.fil);
    d.langue = d.disposition;
  }
  return d;
}

clavier::Code code(std::uint16_t vk, const Devant& d, Systeme& s) {
  const Disposition disp = dispositionDe(d, s);
  if (vk >= 151 && vk <= 154) {
    const clavier::Code place = clavier::codeEcrit(vk);
    // Keeps the physical place and asks the layout which key sits there: scan code 0x11 is W on a
    // US layout and Z on a French one.
    const std::uint32_t v = s.mapVirtualKey(place.balayage, kBalayageVersVkEx, disp);
    return clavier::Code{static_cast<std::uint16_t>(v), place.balayage, 0};
  }
  const clavier::Code ecrit = clavier::codeEcrit(vk);
  // The fixed table wins over the layout; the query below serves keys without a row, such as
  // letters.
  if (ecrit.balayage != 0) return ecrit;
  const std::uint32_t c = s.mapVirtualKey(vk, kVkVersBalayageEx, disp);
  // The low byte is the scan code and the high byte its prefix, which survives only as the
  // extended flag.
  return clavier::Code{vk, static_cast<std::uint16_t>(c & 0xFF), etendu(c) ? std::uint8_t{1}
                                                                          : std::uint8_t{0}};
}

std::array<std::uint8_t, 4> lettresDesPlaces(const Devant& d, Systeme& s) {
  std::array<std::uint8_t, 4> l{};
  for (std::size_t i = 0; i < l.size(); ++i)
    l[i] = static_cast<std::uint8_t>(code(clavier::lettres::kOrdre[i], d, s).vk & 0xFF);
  return l;
}

clavier::Reponse reponse(std::uint16_t unite, const Devant& d, Systeme& s) {
  clavier::Reponse r;
  // Taken from the foreground layout itself, not from the fallback, so a guess based on the
  // fallback is never typed by key.
  r.dispositionConnue = d.disposition != 0;
  const Disposition disp = dispositionDe(d, s);
  r.langueMethodeSaisie =
      r.dispositionConnue && clavier::langueAvecMethodeDeSaisie(static_cast<std::uint16_t>(d.langue));
  // The low bit of the key state is the toggle, which is on while Caps Lock is lit.
  r.verrMaj = (s.etatTouche(kVkVerrMaj) & 1) != 0;
  const std::int16_t v = s.vkKeyScan(unite, disp);
  // Tested before the split, because -1 would otherwise read as key 0xFF with shift state 0xFF.
  if (v == -1) return r;
  const std::uint16_t u = static_cast<std::uint16_t>(v);
  r.trouve = true;
  // On a US layout 'A' gives 0x0141: shift state 1, key 0x41.
  r.etatMaj = static_cast<std::uint8_t>(u >> 8);
  r.vk = static_cast<std::uint16_t>(u & 0xFF);
  const std::uint32_t c = s.mapVirtualKey(r.vk, kVkVersBalayageEx, disp);
  r.balayage = static_cast<std::uint16_t>(c & 0xFF);
  r.etendu = etendu(c) ? 1 : 0;
  // The top bit of the character mapping marks a dead key, which would wait for the next letter
  // instead of typing.
  r.morte = (s.mapVirtualKey(r.vk, kVkVersCaractere, disp) & 0x80000000u) != 0;
  return r;
}

void injecter(const clavier::Sortie& sortie, Systeme& s) {
  for (const auto& e : sortie.evenements)
    if (s.envoyer(clavier::versEntree(e)) != 1) refuse = true;
}

bool refusDuFil() { return refuse; }

bool surLeBureauOrdinaire() { return std::strcmp(agent::bureauCourant(), "Default") == 0; }

}  // namespace clavierWindows
