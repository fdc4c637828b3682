// The five texts the agent shows to the local user (icon tooltip and menu,
// masking screen). They start with French defaults; agent-tasks may replace
// them through the local API. In memory only, behind one process-wide lock
// that is held for comparisons and copies, never while painting.
#pragma once

#include <mutex>
#include <string>

namespace textes {

struct Textes {
  std::u16string infobulle = u"Orvane";
  std::u16string prise_en_main = u"Prise en main en cours";
  std::u16string ouvrir = u"Ouvrir Orvane";
  std::u16string masque_1 = u"Cet ordinateur est pilot\u00e9 \u00e0 distance avec Orvane.";
  std::u16string masque_2 = u"L'\u00e9cran est masqu\u00e9 pendant la session.";
};

inline constexpr std::size_t kLongueurMax = 120;  // UTF-16 code units

// A copy of the current texts, taken under the lock.
Textes copie();

// The candidates of one request, empty for a key the request did not carry
// (an empty candidate is always refused, so it keeps the current text).
struct Propositions {
  std::u16string infobulle, prise_en_main, ouvrir, masque_1, masque_2;
};

// Judges each of the five candidates alone, in order, under the lock; a
// refused or unchanged candidate leaves its text as it was. True when at
// least one text changed: the caller then tells the icon and the masking
// screen.
bool remplacer(const Propositions& proposes);

namespace detail {
Textes& courants();     // only under verrou()
std::mutex& verrou();
// Replaces `courant` by `propose` when it is acceptable and different, and
// then sets `change` (never clears it).
void garder(std::u16string& courant, const std::u16string& propose, bool& change);
bool acceptable(const std::u16string& propose);
}  // namespace detail

}  // namespace textes
