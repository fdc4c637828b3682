/*
 * Opens a video encoder by trying three chains in order, first above 30 frames per second and then
 * at 30 or below, and lowers the height when a chain refuses. What was learnt steers later calls:
 * the caller's Memoire holds height bounds per chain and class, and the process-wide Absences
 * table, behind its own mutex, holds chains missing on an adapter. ouvrirEncodeurAvec copies the
 * table, lets Ouverture make the attempts without the lock, then writes back and logs. Bounds and
 * table entries expire on deadlines, so the times passed in must come from one clock.
 */
#include "video/ouverture_encodeur.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "agent/dossier_donnees.h"
#include "agent/journal_agent.h"
#include "agent/relay_config.h"
#include "video/encoder_nvenc.h"
#include "video/encodeur_mf.h"

namespace ouverture {

using agent::ChaineEncodage;
using agent::EncodeurVideo;

namespace {

constexpr std::int32_t kPlancherMateriel = 480;
constexpr std::int32_t kPlancherLogiciel = 360;
// In falling order, so the first step that opens is the highest one.
constexpr std::array<std::int32_t, 3> kEchelons = {1440, 1080, 720};

const char* nomChaine(int c) { return agent::codeChaine(static_cast<ChaineEncodage>(c)); }

std::int32_t plancher(int c) { return c == 3 ? kPlancherLogiciel : kPlancherMateriel; }

// c runs from 1 to 3 and k is 0 or 1, which gives 0 to 5: chain 2 in class 1 is at index 3.
std::size_t indexBorne(int c, int k) { return static_cast<std::size_t>((c - 1) * 2 + k); }

// An expired bound no longer limits anything, but its duree stays in the memory so that a new
// refusal can double it. A duree of 0 means that no bound was set.
std::int32_t active(const Borne& b, std::int64_t maintenant) {
  return (b.duree > 0 && maintenant < b.jusqua) ? b.lignes : kSansBorne;
}

// The first entry of the table (or of a copy of it) for this adapter and chain.
template <class Tableau>
auto premiereEntree(Tableau& entrees, std::uint64_t luid, int c) -> decltype(&entrees[0]) {
  // Works on the shared table as well as on a const copy. For the shared table the caller holds
  // its mutex, also while it uses the returned pointer.
  for (auto& e : entrees)
    if (e.occupee && e.luid == luid && e.chaine == c) return &e;
  return nullptr;
}

// absent ends the work on a chain at once; refuse means that a smaller height may still open.
enum class Issue { ouvert, absent, refuse };

// One call of the opening: the working copy of the memory, the encoder of
// the last attempt, the call's result.
class Ouverture {
 public:
  // The options, the rate function, the memory and the result are kept as references and must
  // outlive this object. copie is not filled here: the caller assigns it before the first attempt.
  Ouverture(const Ouvreurs& o, Essai base, Voulues voulues, const RythmeDe& rythme,
            Memoire& memoire, std::int64_t maintenant, Resultat& resultat)
      : o_(o), base_(std::move(base)), voulues_(voulues), rythme_(rythme), memoire_(memoire),
        maintenant_(maintenant), r_(resultat) {}

  // New bounds go here and reach the caller's memory only if the call ends with an open encoder.
  Memoire copie;
  std::unique_ptr<EncodeurVideo> encodeur;

  std::int32_t a(int c, int k) const { return active(copie.bornes[indexBorne(c, k)], maintenant_); }
  // A bound met at 30 im/s or less also limits the faster class, but not the other way round. With
  // 720 in class 0 and 1080 in class 1, class 1 gets 720 and class 0 gets 720; with 1080 and 720,
  // class 0 keeps 1080.
  std::int32_t bornePour(int c, int k) const {
    return k == 0 ? a(c, 0) : std::min(a(c, 0), a(c, 1));
  }
  // The second value is true when either class is refused at the floor, whichever class k is. The
  // rate function receives both values and can pick another rate from them.
  Retenue retenue(int c, int k) const {
    return Retenue{bornePour(c, k), std::min(a(c, 0), a(c, 1)) == kRefuseeAuPlancher};
  }
  Rythme rythme(int c, int k) const { return rythme_(static_cast<ChaineEncodage>(c), retenue(c, k)); }
  std::int32_t voulue(int c, std::int32_t borne) const {
    return std::min({voulues_.lignes[static_cast<std::size_t>(c - 1)], borne, kSansBorne});
  }
  Borne& b(int c, int k) { return copie.bornes[indexBorne(c, k)]; }

  // Written to the caller's memory at once, unlike the bounds, so it outlasts a call that opens
  // nothing. It also keeps the second pass of the same call from trying the chain again.
  void marquerAbsente(int c) {
    const auto i = static_cast<std::size_t>(c - 1);
    memoire_.absente[i] = copie.absente[i] = r_.absentes[i] = true;
  }

  void refuserBorne(int c, int k, std::int32_t lignes) {
    Borne& x = b(c, k);
    x.lignes = lignes;
    appliquerRetenue(x.jusqua, x.duree, maintenant_);
  }

  // The chain in class k under bound L (the active bound of that class):
  // nothing is tried when the bound or the wanted height is -1; an absence
  // is marked at once.
  Issue tenterSousBorne(int c, int k, Rythme R, std::int32_t L, std::int32_t& hauteur) {
    // A bound at the floor value answers without an attempt, so essais does not grow.
    if (L == kRefuseeAuPlancher) return Issue::refuse;
    const std::int32_t V = voulue(c, L);
    if (V == kRefuseeAuPlancher) return Issue::refuse;
    const Issue issue = tenter(c, k, R, V, hauteur);
    if (issue == Issue::absent) marquerAbsente(c);
    return issue;
  }

  // The chain in class k with rythme R and wanted height V; the opened
  // height in `hauteur`.
  Issue tenter(int c, int k, Rythme R, std::int32_t V, std::int32_t& hauteur) {
    const Issue premiere = essayer(c, k, R, V);
    if (premiere == Issue::ouvert) {
      // Success at V proves nothing about greater heights, so a bound still in force stays. An
      // expired one is dropped, and the next refusal starts again from the first duration.
      if (maintenant_ >= b(c, k).jusqua) b(c, k) = Borne{};
      hauteur = V;
      return Issue::ouvert;
    }
    if (premiere == Issue::absent) return Issue::absent;
    const std::int32_t F = plancher(c);
    // Nothing lower is left to try.
    if (V <= F) {
      refuserBorne(c, k, kRefuseeAuPlancher);
      return Issue::refuse;
    }
    // The floor goes before the steps between: if even that fails, they are skipped and the chain
    // is held back in this class.
    if (essayer(c, k, R, F) != Issue::ouvert) {
      refuserBorne(c, k, kRefuseeAuPlancher);
      return Issue::refuse;
    }
    std::int32_t H = 0;
    bool auDessusEssaye = false;
    for (std::int32_t h : kEchelons) {
      // Only heights below the refused one are worth a try: for V = 1440 these are 1080 and 720.
      if (h >= V) continue;
      auDessusEssaye = true;
      if (essayer(c, k, R, h) == Issue::ouvert) {
        H = h;
        break;
      }
    }
    // 480 is already the floor of the other chains; the software chain has its floor at 360, so
    // 480 is one more step for it.
    if (H == 0 && F == kPlancherLogiciel && V > 480) {
      auDessusEssaye = true;
      if (essayer(c, k, R, 480) == Issue::ouvert) H = 480;
    }
    if (H == 0) {
      // With no step tried, the encoder opened at the floor is still there. For a hardware chain
      // with V = 600, no step lies below 600 and H becomes 480 without another attempt.
      if (auDessusEssaye) {
        // Every attempt closed the encoder before it: the floor once more.
        if (essayer(c, k, R, F) != Issue::ouvert) {
          refuserBorne(c, k, kRefuseeAuPlancher);
          return Issue::refuse;
        }
      }
      H = F;
    }
    // The encoder is open, but V was refused: the bound H makes later calls start at the height
    // that worked.
    refuserBorne(c, k, H);
    hauteur = H;
    return Issue::ouvert;
  }

  // Replaces the current encoder by one at this height and rate. It counts each attempt, while
  // refusals are listed only up to kRefusGardes; later ones are dropped from the list, not from
  // the count.
  Issue essayer(int c, int k, Rythme R, std::int32_t lignes) {
    r_.essais += 1;
    Essai e = base_;
    e.lignes = lignes;
    e.largeur = largeurPour(lignes, e.ecran);
    e.imagesParSeconde = R.imagesParSeconde;
    e.kbps = R.kbps;
    // Closed before the new one opens, so the two do not hold the adapter's encoder at the same
    // time.
    encodeur.reset();
    const Issue issue = ouvrir(c, e);
    if (issue == Issue::refuse && r_.nombreRefus < kRefusGardes) {
      r_.refus[static_cast<std::size_t>(r_.nombreRefus)] =
          Refus{c, lignes, static_cast<Classe>(k)};
      r_.nombreRefus += 1;
    }
    return issue;
  }

 private:
  Issue ouvrir(int c, const Essai& e) {
    if (c < 0 || c > 3) return Issue::refuse;
    if (c == 0) return Issue::absent;
    if (!o_.presentes[static_cast<std::size_t>(c - 1)]) return Issue::absent;
    if (c == 1) {
      if (!o_.nvenc) return Issue::absent;
      // HEVC goes first if bit 2 of formats allows it, then the other format. Both belong to one
      // attempt, so essais grows by one even when two openings are made.
      for (bool hevc : {true, false}) {
        if (hevc && (e.formats & 2) == 0) continue;
        std::int32_t statut = 0;
        encodeur = o_.nvenc(e, hevc, statut);
        if (encodeur) return Issue::ouvert;
        // An absence ends the loop, as the second format could not open either.
        if (nvencAbsentSelon(statut)) return Issue::absent;
      }
      return Issue::refuse;
    }
    if (!o_.mediaFoundation) return Issue::absent;
    encodeur = o_.mediaFoundation(e, c == 2);
    return encodeur ? Issue::ouvert : Issue::refuse;
  }

  const Ouvreurs& o_;
  const Essai base_;
  const Voulues voulues_;
  const RythmeDe& rythme_;
  Memoire& memoire_;
  const std::int64_t maintenant_;
  Resultat& r_;
};

}  // namespace

const char* texteClasse(Classe classe) {
  return classe == Classe::plusDeTrente ? "plus de 30 im/s" : "30 im/s ou moins";
}

// Concurrent first calls build a single table; access to its contents still needs the table's own
// mutex.
Absences& absencesDuProcessus() {
  static Absences* table = new Absences();  // lives to the end of the process
  return *table;
}

// The duration doubles only when a refusal comes after the deadline; within it, the same duration
// starts again from now. With duree 1000 and jusqua 5000, a call at 6000 gives 2000 and 8000 if
// the maximum allows, and another at 7000 gives 2000 and 9000.
void appliquerRetenue(std::int64_t& jusqua, std::int64_t& duree, std::int64_t maintenant) {
  if (duree == 0) {
    duree = kPremiereRetenueMs;
  } else if (maintenant >= jusqua) {
    duree = std::min(2 * duree, kRetenueMaxMs);
  }
  jusqua = maintenant + duree;
}

// Keeps the screen's proportions and rounds to the nearest multiple of 16: 480 lines on a
// 1920x1080 screen give 853, then 848. The product is made in 64 bits, and a height of 0 divides
// by 1.
std::int32_t largeurPour(std::int32_t lignes, Ecran ecran) {
  const std::int64_t proportion =
      static_cast<std::int64_t>(lignes) * ecran.largeur / std::max<std::int32_t>(ecran.hauteur, 1);
  return static_cast<std::int32_t>((proportion + 8) / 16 * 16);
}

// Any other status counts as a refusal, after which lower heights are tried.
bool nvencAbsentSelon(std::int32_t statut) { return statut == 1 || statut == 2 || statut == 4; }

ChaineEncodage chaineNommee(std::string_view reglage) {
  if (reglage == "nvenc") return ChaineEncodage::nvenc;
  if (reglage == "materiel") return ChaineEncodage::materiel;
  if (reglage == "logiciel") return ChaineEncodage::logiciel;
  return ChaineEncodage::aucune;
}

// The last "chaine" line wins, even with an empty value: "chaine=nvenc" followed by
// "chaine=logiciel" gives "logiciel". The result is empty if no line sets it.
std::string reglageDeFichier(std::string_view texte) {
  std::string reglage;
  std::size_t pos = 0;
  while (pos < texte.size()) {
    // Pieces of at most 255 bytes up to and including a line feed, as a
    // 256-byte line reader gives them: a longer line is several lines.
    std::size_t fin = pos;
    while (fin < texte.size() && fin - pos < 255) {
      if (texte[fin++] == '\n') break;
    }
    const std::string ligne = agent::detail::trim(texte.substr(pos, fin - pos));
    pos = fin;
    if (ligne.empty() || ligne[0] == '#') continue;
    const std::size_t egal = ligne.find('=');
    if (egal == std::string::npos) continue;
    if (agent::detail::trim(std::string_view(ligne).substr(0, egal)) != "chaine") continue;
    reglage = agent::detail::trim(std::string_view(ligne).substr(egal + 1));
  }
  return reglage;
}

// The environment comes first, and the file is read only when that is empty. An unknown name in
// the environment gives aucune without a look at the file.
ChaineEncodage chaineImposeeDepuis(const std::string& environnement,
                                   const std::function<std::optional<std::string>()>& fichier) {
  std::string reglage = environnement;
  if (reglage.empty()) {
    const std::optional<std::string> texte = fichier ? fichier() : std::nullopt;
    if (!texte) return ChaineEncodage::aucune;
    reglage = reglageDeFichier(*texte);
  }
  if (reglage.empty()) return ChaineEncodage::aucune;
  const ChaineEncodage c = chaineNommee(reglage);
  if (c == ChaineEncodage::aucune)
    agentLog("encodeur: reglage de chaine incomprehensible (%s) \xE2\x80\x94 ignore", reglage.c_str());
  return c;
}

ChaineEncodage meilleureChaineDisponibleAvec(const Ouvreurs& o, Absences& table, std::uint64_t luid,
                                             std::int64_t maintenant) {
  // Asked before the lock is taken, since it may read a file.
  const ChaineEncodage imposee = o.chaineImposee ? o.chaineImposee() : ChaineEncodage::aucune;
  const int I = static_cast<int>(imposee);
  std::lock_guard<std::mutex> g(table.verrou);
  for (int c = 1; c <= 3; ++c) {
    // An imposed chain that is missing or held back gives aucune; no other chain takes its place.
    if (I != 0 && I != c) continue;
    if (!o.presentes[static_cast<std::size_t>(c - 1)]) continue;
    const Absence* e = premiereEntree(table.entrees, luid, c);
    if (!e || maintenant >= e->jusqua) return static_cast<ChaineEncodage>(c);
  }
  return ChaineEncodage::aucune;
}

std::unique_ptr<EncodeurVideo> ouvrirEncodeurAvec(
    const Ouvreurs& o, Absences& table, video::Appareil* appareil, std::uint64_t luid, Ecran ecran,
    Voulues voulues, const RythmeDe& rythme, std::uint8_t formats, Memoire& memoire,
    std::int64_t maintenant, Resultat& resultat,
    std::shared_ptr<agent::ConvertisseurNv12> convertisseur) {
  // 1-3.
  const int I = static_cast<int>(o.chaineImposee ? o.chaineImposee() : ChaineEncodage::aucune);
  if (I != 0) agentLog("encodeur: chaine imposee par reglage \xE2\x80\x94 %s", nomChaine(I));
  std::uint32_t vendeur = 0, peripherique = 0;
  // The two identifiers serve the log lines only and stay 0 without this function.
  if (o.adaptateur) o.adaptateur(appareil, vendeur, peripherique);
  std::array<Absence, kEntreesAbsences> vue;
  {
    // A copy, so that other sessions need not wait while encoders are being opened.
    std::lock_guard<std::mutex> g(table.verrou);
    vue = table.entrees;
  }

  // 4-6.
  resultat = Resultat{};
  // Bounds and absences hold for one adapter only, so another one starts from an empty memory.
  // refusOublies is set only if there was something to forget.
  if (memoire.luid != luid) {
    bool tenu = std::any_of(memoire.absente.begin(), memoire.absente.end(), [](bool x) { return x; });
    for (const Borne& x : memoire.bornes) tenu = tenu || x.duree > 0;
    resultat.refusOublies = tenu;
    memoire = Memoire{};
    memoire.luid = luid;
  }
  for (int c = 1; c <= 3; ++c) {
    const auto i = static_cast<std::size_t>(c - 1);
    if (memoire.absente[i]) continue;
    const Absence* e = premiereEntree(vue, luid, c);
    // What another session found goes into this memory. absentesAvant is set only when it is newly
    // learnt, so the log line is not repeated at each call.
    if (e && maintenant < e->jusqua) memoire.absente[i] = resultat.absentesAvant[i] = true;
  }
  if (I != 0) {
    for (int c = 1; c <= 3; ++c) {
      if (c == I) continue;
      // A chain that is ruled out by the setting starts without bounds once it is allowed again.
      memoire.bornes[indexBorne(c, 0)] = Borne{};
      memoire.bornes[indexBorne(c, 1)] = Borne{};
    }
  }

  // 7-9.
  Essai base;
  base.appareil = appareil;
  base.ecran = ecran;
  base.formats = formats;
  base.convertisseur = std::move(convertisseur);
  Ouverture ov(o, base, voulues, rythme, memoire, maintenant, resultat);
  // Taken after the memory was brought up to date and before the first attempt, as the bounds are
  // read from this copy.
  ov.copie = memoire;

  int chaineOuverte = 0;
  int classeOuverte = 0;
  std::int32_t hauteur = 0;
  Rythme rythmeOuvert;
  // Class 1 is tried on all chains before class 0, so a later chain above 30 im/s goes before an
  // earlier one at 30 or less.
  for (int k = 1; k >= 0 && chaineOuverte == 0; --k) {
    for (int c = 1; c <= 3 && chaineOuverte == 0; ++c) {
      if ((I != 0 && I != c) || memoire.absente[static_cast<std::size_t>(c - 1)]) continue;
      const Rythme R = ov.rythme(c, k);
      // The rate for this chain may fall outside the class of this pass: 30 is left to class 0, 31
      // belongs to class 1. An expired bound is dropped here, since no attempt will renew it.
      if ((R.imagesParSeconde > 30) != (k == 1)) {
        Borne& x = ov.b(c, k);
        if (x.duree > 0 && maintenant >= x.jusqua) x = Borne{};
        continue;
      }
      std::int32_t H = 0;
      if (ov.tenterSousBorne(c, k, R, ov.bornePour(c, k), H) != Issue::ouvert) continue;
      if (k == 1) {
        chaineOuverte = c, classeOuverte = 1, hauteur = H, rythmeOuvert = R;
        break;
      }
      // Opened at 30 im/s or less: try to raise the frame rate.
      const Rythme R2 = ov.rythme(c, 0);
      // Asked again because the attempt may have lowered the height bound, and a smaller picture
      // may allow a higher rate.
      if (R2.imagesParSeconde <= 30) {
        chaineOuverte = c, classeOuverte = 0, hauteur = H, rythmeOuvert = R;
        break;
      }
      const Rythme R3 = ov.rythme(c, 1);
      std::int32_t H1 = 0;
      // The first attempt in here closes the encoder just opened in class 0; if class 1 fails, the
      // chain has to be opened again below.
      if (R3.imagesParSeconde > 30 &&
          ov.tenterSousBorne(c, 1, R3, ov.bornePour(c, 1), H1) == Issue::ouvert) {
        chaineOuverte = c, classeOuverte = 1, hauteur = H1, rythmeOuvert = R3;
        break;
      }
      // Otherwise the chain opens again in class 0 (the attempt closes any
      // encoder still open).
      const Rythme R4 = ov.rythme(c, 0);
      std::int32_t H0 = 0;
      if (ov.tenterSousBorne(c, 0, R4, ov.a(c, 0), H0) == Issue::ouvert) {
        chaineOuverte = c, classeOuverte = 0, hauteur = H0, rythmeOuvert = R4;
        break;
      }
    }
  }

  std::unique_ptr<EncodeurVideo> encodeur;
  // Only success keeps the new bounds. Otherwise they go with the working copy, and the next call
  // tries those heights afresh.
  if (chaineOuverte != 0) {
    // 10.
    memoire = ov.copie;
    encodeur = std::move(ov.encodeur);
    resultat.chaine = chaineOuverte;
    resultat.classe = static_cast<Classe>(classeOuverte);
    resultat.hauteur = hauteur;
    resultat.largeur = largeurPour(hauteur, ecran);
    resultat.rythme = rythmeOuvert;
    ov.copie = memoire;
    resultat.retenue = ov.retenue(chaineOuverte, classeOuverte);
  } else {
    ov.encodeur.reset();
    // The log takes the hold-back times from memoire, which did not receive the bounds of these
    // refusals.
    resultat.nombreRefus = 0;
  }

  // 11a.
  {
    std::lock_guard<std::mutex> g(table.verrou);
    for (int c = 1; c <= 3; ++c) {
      const auto i = static_cast<std::size_t>(c - 1);
      // A chain not present in the process is ruled out by presentes already and takes no place in
      // the table.
      if (!resultat.absentes[i] || !o.presentes[i]) continue;
      if (Absence* e = premiereEntree(table.entrees, luid, c)) {
        appliquerRetenue(e->jusqua, e->duree, maintenant);
        continue;
      }
      Absence* libre = nullptr;
      for (Absence& e : table.entrees) {
        if (!e.occupee) {
          libre = &e;
          break;
        }
      }
      // With the table full, the entry whose deadline comes first gives way.
      if (!libre) {
        libre = &table.entrees[0];
        for (Absence& e : table.entrees)
          if (e.jusqua < libre->jusqua) libre = &e;
      }
      *libre = Absence{true, luid, c, maintenant + kPremiereRetenueMs, kPremiereRetenueMs};
    }
    if (chaineOuverte != 0) {
      Absence* e = premiereEntree(table.entrees, luid, chaineOuverte);
      // The chain works again, so its next absence starts from the first duration. An entry still
      // in force is left as it is.
      if (e && maintenant >= e->jusqua) *e = Absence{};
    }
    // Copied again so that logging runs without the lock but shows the new deadlines.
    vue = table.entrees;
  }

  // 11b-e.
  if (resultat.refusOublies) agentLog("encodeur: refus oublies (adaptateur change)");
  for (int c = 1; c <= 3; ++c) {
    const auto i = static_cast<std::size_t>(c - 1);
    const Absence* e = premiereEntree(vue, luid, c);
    // Rounded up, so 1500 ms shows as 2 s and 1 ms as 1 s. It is 0 when no entry is in force, as
    // for a chain left out of the table.
    const long long S = (e && maintenant < e->jusqua) ? (e->jusqua - maintenant + 999) / 1000 : 0;
    if (resultat.absentes[i]) {
      char suffixe[96] = "";
      if (S > 0)
        std::snprintf(suffixe, sizeof suffixe,
                      " \xE2\x80\x94 retenue %lld s pour les sessions suivantes", S);
      agentLog("encodeur: %s absente sur cet adaptateur (%04x:%04x)%s", nomChaine(c), vendeur,
               peripherique, suffixe);
    }
    if (resultat.absentesAvant[i])
      agentLog("encodeur: %s absente sur cet adaptateur (%04x:%04x) depuis une session precedente "
               "\xE2\x80\x94 non essayee, retenue encore %lld s",
               nomChaine(c), vendeur, peripherique, S);
  }
  for (int n = 0; n < resultat.nombreRefus; ++n) {
    const Refus& x = resultat.refus[static_cast<std::size_t>(n)];
    const int k = static_cast<int>(x.classe);
    agentLog("encodeur: %s refuse %d lignes a %s \xE2\x80\x94 retenue %lld s",
             agent::codeChaine(static_cast<ChaineEncodage>(x.chaine)), x.lignes, texteClasse(x.classe),
             static_cast<long long>(memoire.bornes[indexBorne(x.chaine, k)].duree / 1000));
  }
  if (!encodeur) {
    agentLog("encodeur: aucune chaine disponible sur cette machine");
    return nullptr;
  }
  agentLog("encodeur: %s en %s, %dx%d a %d im/s (%s) \xE2\x80\x94 %d essai(s)",
           agent::codeChaine(encodeur->chaine()), agent::codeFormat(encodeur->format()),
           resultat.largeur, resultat.hauteur, resultat.rythme.imagesParSeconde,
           texteClasse(resultat.classe), resultat.essais);
  return encodeur;
}

}  // namespace ouverture

namespace ouverture {

// Built on first use and kept to the end of the process: the chains are probed once, so one that
// appears later is not noticed. The order in presentes is the chain number less one.
const Ouvreurs& ouvreursDuProcessus() {
  static const Ouvreurs* table = [] {
    auto* o = new Ouvreurs();
    o->presentes = {agent::NvencEncoder::disponible(), agent::chaineMediaFoundationDisponible(true),
                    agent::chaineMediaFoundationDisponible(false)};
    agentLog("encodeur: chaines presentes \xE2\x80\x94 nvenc=%d materiel=%d logiciel=%d",
             o->presentes[0] ? 1 : 0, o->presentes[1] ? 1 : 0, o->presentes[2] ? 1 : 0);
    o->chaineImposee = agent::chaineImposee;
    o->adaptateur = agent::adaptateurDe;
    o->nvenc = [](const Essai& e, bool hevc, std::int32_t& statut) {
      return agent::ouvrirEncodeurNvenc(e.appareil, e.largeur, e.lignes, e.imagesParSeconde,
                                        e.kbps, hevc, statut);
    };
    o->mediaFoundation = [](const Essai& e, bool materiel) {
      // The transform may replace or drop the converter it was handed; the
      // attempt works on its own copy of the handle.
      std::shared_ptr<agent::ConvertisseurNv12> convertisseur = e.convertisseur;
      return agent::ouvrirEncodeurMediaFoundation(
          e.appareil, agent::TailleImage{e.ecran.largeur, e.ecran.hauteur}, e.largeur, e.lignes,
          e.imagesParSeconde, e.kbps, materiel, e.formats, convertisseur);
    };
    return o;
  }();
  return *table;
}

}  // namespace ouverture

namespace agent {

namespace {
// Deadlines in the shared table are compared with this clock, so callers of ouvrirEncodeur must
// pass a maintenant from the steady clock in milliseconds too.
std::int64_t maintenantMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ChaineEncodage chaineImposee() {
  return ouverture::chaineImposeeDepuis(detail::env("ORVANE_ENCODAGE"),
                                        []() -> std::optional<std::string> {
    // Without this condition met, the file is not read and no chain is imposed.
    if (!dossierDonneesDeConfiance()) return std::nullopt;
    std::string texte = detail::lireFichierConfig(detail::cheminVoisin("encodage.conf"));
    // Read as the C runtime's text mode would: CR LF is one line feed.
    std::string lu;
    lu.reserve(texte.size());
    for (std::size_t i = 0; i < texte.size(); ++i) {
      // Drops a CR only before a LF; a lone CR stays. Done before the text is cut into pieces of
      // 255 bytes, where the extra byte would count.
      if (texte[i] == '\r' && i + 1 < texte.size() && texte[i + 1] == '\n') continue;
      lu.push_back(texte[i]);
    }
    return lu;
  });
}

// Opens nothing: the answer rests on presence, the setting and known absences, so the opening may
// still end on another chain.
ChaineEncodage meilleureChaineDisponible(std::uint64_t luid) {
  return ouverture::meilleureChaineDisponibleAvec(ouverture::ouvreursDuProcessus(),
                                                  ouverture::absencesDuProcessus(), luid,
                                                  maintenantMs());
}

std::string codeMeilleureChaine(std::uint64_t luid) {
  return codeChaine(meilleureChaineDisponible(luid));
}

// memoire belongs to the caller and must be kept from call to call for the bounds to work;
// resultat is reset at each call.
std::unique_ptr<EncodeurVideo> ouvrirEncodeur(
    video::Appareil* appareil, std::uint64_t luid, ouverture::Ecran ecran,
    ouverture::Voulues voulues, const ouverture::RythmeDe& rythme, std::uint8_t formats,
    ouverture::Memoire& memoire, std::int64_t maintenant, ouverture::Resultat& resultat,
    std::shared_ptr<ConvertisseurNv12> convertisseur) {
  return ouverture::ouvrirEncodeurAvec(ouverture::ouvreursDuProcessus(),
                                       ouverture::absencesDuProcessus(), appareil, luid, ecran,
                                       voulues, rythme, formats, memoire, maintenant, resultat,
                                       std::move(convertisseur));
}

}  // namespace agent
