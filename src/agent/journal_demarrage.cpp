/*
 * Works out how the previous agent ended from the last lines of the log. lireHistorique joins the
 * ends of the two log files into one window; constat cuts it into lines, steps back over the
 * service's lines to the last other line and takes that line's stamp as the moment the agent fell
 * silent. The service lines after it, the age of the stamp and the time since Windows started then
 * decide the verdict. Ligne values only point into the window, so its text must outlive them.
 */
#include "agent/journal_demarrage.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "agent/journal_agent.h"
#include "agent/textes_service.h"

namespace journal_demarrage {
namespace {

// Length of "YYYY-MM-DD HH:MM:SS " with its closing space: 10 + 1 + 8 + 1 bytes.
constexpr std::size_t kStamp = 20;

std::string_view vue(detail::Ligne l) { return std::string_view(l.debut, l.longueur); }

// substr clamps at the end of the line, so a line shorter than `debut` compares unequal and is not
// read past its end.
bool commencePar(detail::Ligne l, std::string_view debut) {
  return vue(l).substr(0, debut.size()) == debut;
}

bool chiffres(const char* p, std::size_t n, unsigned& valeur) {
  valeur = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    valeur = valeur * 10 + static_cast<unsigned>(p[i] - '0');
  }
  return true;
}

// The message of a stamped line follows its stamp; any other line is all
// message.
detail::Ligne message(detail::Ligne l) {
  std::int64_t ignore = 0;
  if (detail::horodatage(l, ignore)) return {l.debut + kStamp, l.longueur - kStamp};
  return l;
}

// A line without a valid stamp never counts as the service's, so it ends the walk back in constat.
bool ligneDuService(detail::Ligne l) {
  std::int64_t ignore = 0;
  return detail::horodatage(l, ignore) && commencePar(message(l), textes_service::kPrefixe);
}

}  // namespace

const char* texteVerdict(Verdict v) {
  switch (v) {
    case Verdict::premierDemarrage: return "premier demarrage";
    case Verdict::arretAnnonce: return "arret annonce";
    case Verdict::sessionWindowsFermee: return "session Windows fermee";
    case Verdict::arretEnDemarrageRapide: return "arret en demarrage rapide";
    case Verdict::windowsRedemarre: return "Windows redemarre";
    case Verdict::agentSeul: return "l'agent seul";
    default: return "inconnu";
  }
}

const char* texteCause(Cause c) {
  switch (c) {
    case Cause::sessionChangee: return textes_service::kCauseSessionChangee;
    case Cause::serviceArrete: return textes_service::kCauseServiceArrete;
    case Cause::systemeArrete: return textes_service::kCauseSystemeArrete;
  }
  return nullptr;
}

namespace detail {

bool sessionFermee(Ligne l) {
  return commencePar(l, textes_service::kSessionFermee) ||
         commencePar(l, textes_service::kSessionTerminee);
}

// The comma must follow the cause at once, so a longer cause that merely begins with the same text
// does not match. The strict size test guarantees that the comma's byte exists.
bool arretPour(Ligne l, Cause c) {
  const char* cause = texteCause(c);
  if (!cause) return false;
  const std::string_view prefixe(textes_service::kOuvrierArrete);
  const std::string_view texte(cause);
  const std::string_view m = vue(l);
  return m.size() > prefixe.size() + texte.size() && m.substr(0, prefixe.size()) == prefixe &&
         m.substr(prefixe.size(), texte.size()) == texte && m[prefixe.size() + texte.size()] == ',';
}

std::int64_t joursDepuisCivil(std::int64_t annee, unsigned mois, unsigned jour) {
  // Counted in years that begin on 1 March, so that the leap day is the last
  // day of its year and every month before it has a fixed length; 400 years
  // hold exactly 146,097 days. 719,468 days lie between 0000-03-01 and
  // 1970-01-01.
  const std::int64_t a = annee - (mois <= 2 ? 1 : 0);
  // Integer division rounds toward zero, so a negative year is shifted first: a = -1 gives -400 /
  // 400 = -1, and anDansEre becomes 399.
  const std::int64_t ere = (a >= 0 ? a : a - 399) / 400;
  const std::int64_t anDansEre = a - ere * 400;                      // 0..399
  const std::int64_t moisDepuisMars = (mois + 9) % 12;                // March 0 .. February 11
  // Five months from March hold 153 days, which spreads the 30s and 31s: April (1) gives 155 / 5 =
  // 31 days before it, May (2) gives 308 / 5 = 61.
  const std::int64_t jourDansAn = (153 * moisDepuisMars + 2) / 5 + jour - 1;
  const std::int64_t jourDansEre = anDansEre * 365 + anDansEre / 4 - anDansEre / 100 + jourDansAn;
  // For 1970-01-01, a = 1969, ere = 4, anDansEre = 369 and jourDansAn = 306, so 4 * 146097 +
  // 135080 - 719468 = 0.
  return ere * 146097 + jourDansEre - 719468;
}

bool horodatage(Ligne l, std::int64_t& secondes) {
  if (l.longueur < kStamp) return false;
  const char* p = l.debut;
  if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':' || p[19] != ' ')
    return false;
  unsigned an, mois, jour, heure, minute, seconde;
  if (!chiffres(p, 4, an) || !chiffres(p + 5, 2, mois) || !chiffres(p + 8, 2, jour) ||
      !chiffres(p + 11, 2, heure) || !chiffres(p + 14, 2, minute) || !chiffres(p + 17, 2, seconde))
    return false;
  if (mois < 1 || mois > 12 || jour < 1 || jour > 31 || heure > 23 || minute > 59 || seconde > 60)
    return false;
  secondes = joursDepuisCivil(an, mois, jour) * 86400 + heure * 3600 + minute * 60 + seconde;
  return true;
}

}  // namespace detail

Bilan constat(const char* texte, std::size_t longueur, bool depuisLeDebut,
              std::int64_t maintenant, std::int64_t depuisDemarrage) {
  const Bilan inconnu{Verdict::inconnu, -1};
  if (texte == nullptr) longueur = 0;
  std::size_t i = 0;
  if (!depuisLeDebut) {
    // The window may have begun inside a line.
    const void* lf = longueur ? std::memchr(texte, '\n', longueur) : nullptr;
    // Without a line feed the window holds nothing but a possible fragment, which proves nothing.
    if (!lf) return inconnu;
    i = static_cast<std::size_t>(static_cast<const char*>(lf) - texte) + 1;
  }

  std::vector<detail::Ligne> lignes;
  while (i < longueur) {
    const void* lf = std::memchr(texte + i, '\n', longueur - i);
    const std::size_t fin = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - texte)
                               : longueur;
    std::size_t n = fin - i;
    if (n > 0 && texte[i + n - 1] == '\r') --n;
    if (n > 0) lignes.push_back({texte + i, n});
    i = fin + 1;
  }

  std::size_t k = lignes.size();
  while (k > 0 && ligneDuService(lignes[k - 1])) --k;
  // Nothing but service lines, or no line at all: a first start if the window holds the whole
  // history, otherwise the agent's lines may lie before it.
  if (k == 0) return depuisLeDebut ? Bilan{Verdict::premierDemarrage, -1} : inconnu;

  const detail::Ligne derniere = lignes[k - 1];
  std::int64_t quand = 0;
  if (!detail::horodatage(derniere, quand)) return inconnu;
  const std::int64_t age = maintenant - quand;
  if (age < 0) return inconnu;  // the clock was set back

  bool annonce = false, ferme = false, demarrageRapide = false;
  for (std::size_t j = k; j < lignes.size(); ++j) {
    const detail::Ligne m = message(lignes[j]);
    if (commencePar(m, textes_service::kWindowsSArrete)) {
      annonce = true;
    } else if (detail::arretPour(m, Cause::serviceArrete) ||
               detail::arretPour(m, Cause::systemeArrete)) {
      annonce = true;
    } else if (detail::arretPour(m, Cause::sessionChangee) || detail::sessionFermee(m)) {
      ferme = true;
    } else if (commencePar(m, textes_service::kMiseEnVeille) && ferme) {
      // The order matters: a sleep line counts only when a closed session was seen earlier in this
      // loop.
      demarrageRapide = true;
    }
  }

  // An announced stop outranks the rest. Next, an uptime shorter than the age means Windows
  // started after the last line, for example 40 s of uptime against an age of 100 s. The agent's
  // own stop banner is consulted last, when the service's lines and the uptime settle nothing.
  Verdict v = Verdict::agentSeul;
  if (annonce)
    v = Verdict::arretAnnonce;
  else if (depuisDemarrage < age)
    v = Verdict::windowsRedemarre;
  else if (demarrageRapide)
    v = Verdict::arretEnDemarrageRapide;
  else if (ferme)
    v = Verdict::sessionWindowsFermee;
  else if (vue(message(derniere)) == textes_service::kBanniereArret)
    v = Verdict::arretAnnonce;
  return {v, age};
}

Historique lireHistorique(const std::filesystem::path& courant,
                          const std::filesystem::path& precedent) {
  const std::uint64_t tc = detail::tailleSansOuvrir(courant);
  const std::uint64_t tp = detail::tailleSansOuvrir(precedent);
  Historique h;
  // The test on tc comes first because kFenetre - tc is unsigned and would wrap. With tc = 20000,
  // 45536 bytes remain for the older file, so tp = 50000 makes this false.
  h.depuisLeDebut = tc <= kFenetre && tp <= kFenetre - tc;
  if (tc >= kFenetre) {
    h.texte = lireDepuis(courant, tc - kFenetre);
    return h;
  }
  const std::uint64_t besoin = kFenetre - tc;
  // Older text goes first to keep the lines in time order. With tp = 50000 and besoin = 45536,
  // reading starts at byte 4464.
  if (tp > 0) h.texte = lireDepuis(precedent, tp <= besoin ? 0 : tp - besoin);
  h.texte += lireDepuis(courant, 0);
  return h;
}

Bilan constatDuDemarrage() {
  // The history is read before the clock: a line appended between the two in the other order could
  // seem to lie in the future and give inconnu.
  const Historique h = lireHistorique(cheminJournalAgent(), cheminJournalAgentPrecedent());
  return constat(h.texte.data(), h.texte.size(), h.depuisLeDebut, maintenantLocal(),
                 secondesDepuisDemarrage());
}

}  // namespace journal_demarrage
