// The pointer model: plays the phone's numbered pointer orders once each, in
// order, on the screen they name; turns relative motion into placements
// unless an application holds the cursor; keeps gestures from merging into
// double clicks; counts the hidden-cursor episodes and the order numbers.
//
// It reaches Windows only through pointeur::Systeme. One Pointeur per
// session, used on the session's command thread only; no lock.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "port/serie.h"
#include "session/ecran_pointeur.h"

namespace pointeur {

// 16-bit serial comparison: a is newer than b when (a - b) read as a signed
// 16-bit number is positive. A difference of exactly 32768 is not newer.
constexpr bool plusRecent(std::uint16_t a, std::uint16_t b) { return port::apres16(a, b); }

// The cursor's state; callers preset it to {montre 1, all else 0}.
struct EtatCurseur {
  std::uint8_t montre = 1;
  bool supprime = false;
  bool sansImage = false;
  std::uint8_t forme = 0;  // forme_curseur code 0..13
  bool formeInconnue = false;
};

// The PC's pointer situation when a hidden-cursor episode opens; -1 where a
// value could not be read.
struct ReleveCache {
  std::int64_t sourisPresente = -1;
  std::int64_t sourisVues = -1;
  std::int64_t drapeaux = -1;
  std::int64_t image = -1;
  std::int64_t pleinEcran = -1;
  std::int64_t notification = -1;
  std::int64_t masqueALaFrappe = -1;
  std::int64_t dureeUs = -1;
  friend bool operator==(const ReleveCache&, const ReleveCache&) = default;
};

struct ReglageDoubleClic {
  std::int64_t tempsMs = 500;
  std::int32_t largeur = 4;
  std::int32_t hauteur = 4;
};

// What the model needs of the PC; coordinates are virtual-desktop pixels.
// Buttons: 0 left, 1 right, 2 middle. Modifiers: 1 Ctrl, 2 Shift, 4 Alt, 8 Win.
class Systeme {
 public:
  virtual ~Systeme() = default;
  virtual bool position(std::int32_t& x, std::int32_t& y) = 0;
  virtual bool poser(std::int32_t x, std::int32_t y) = 0;
  virtual void deplacer(std::int32_t dx, std::int32_t dy) = 0;
  virtual void bouton(std::uint8_t bouton, bool bas, std::uint8_t modificateurs) = 0;
  virtual void clic(std::uint8_t bouton, std::uint8_t modificateurs) = 0;
  virtual void doubleClic(std::uint8_t bouton, std::uint8_t modificateurs) = 0;
  virtual std::uint8_t etatCurseur(EtatCurseur& etat) = 0;
  virtual bool confine() = 0;
  virtual void releveCurseurCache(ReleveCache& releve, const Ecran& ecran) = 0;
  virtual std::int64_t maintenantMs() = 0;
  virtual ReglageDoubleClic reglageDuDoubleClic() = 0;
};

enum Nature : std::uint8_t {
  kRelatif = 0,
  kAbsolu = 1,
  kAbsoluClic = 2,
  kAbsoluDoubleClic = 3,
  kAbsoluBas = 4,
  kAbsoluHaut = 5,
  kRelatifBas = 6,
  kRelatifHaut = 7,
  kRelatifClic = 8,
  kRelatifDoubleClic = 9,
};

struct Ordre {
  std::uint16_t numero = 0;
  std::uint8_t nature = 0;
  std::int32_t ecran = 0;
  std::int32_t x = 0, y = 0;
  std::uint8_t bouton = 0;
  std::uint8_t modificateurs = 0;
  std::int32_t cumulX = 0, cumulY = 0;
  friend bool operator==(const Ordre&, const Ordre&) = default;
};

enum Lecture : std::uint8_t {
  kLue = 0,
  kLongueur = 1,
  kCompte = 2,
  kNonCroissants = 3,
  kNatureInconnue = 4,
};
const char* raisonDuRefus(std::uint8_t lecture);

inline constexpr int kOrdresMax = 6;
inline constexpr std::size_t kTailleOrdre = 18;
// The body of kind 17 (after the header). `compte` is 0 unless kLue.
Lecture lireFenetrePointeur(const std::uint8_t* corps, std::size_t longueur,
                            Ordre (&ordres)[kOrdresMax], int& compte);

// Kind 6 and kind 3 (whole plaintext; at least 16 and 21 bytes).
struct ChoixEcran {
  std::uint8_t ecran = 0;
  std::uint16_t numero = 0;
  friend bool operator==(const ChoixEcran&, const ChoixEcran&) = default;
};
std::optional<ChoixEcran> lireChoixEcran(std::span<const std::uint8_t> clair);
struct Molette {
  std::int16_t horizontal = 0;  // towards the right
  std::int16_t vertical = 0;    // away from the user
  friend bool operator==(const Molette&, const Molette&) = default;
};
std::optional<Molette> lireMolette(std::span<const std::uint8_t> clair);

// Carries a point from one screen to another in proportion.
void reporter(std::int32_t x, std::int32_t y, const Ecran& de, const Ecran& vers, std::int32_t& rx,
              std::int32_t& ry);

struct Constat {
  bool cache = false;
  bool confine = false;
  bool epingle = false;
};

enum FinEpisode : std::uint8_t { kReaffiche = 0, kFinDeSession = 1, kUneMinute = 2 };

struct Episode {
  std::uint64_t dureeMs = 0;
  std::uint64_t deplacements = 0;
  std::uint64_t enSouris = 0;
  std::uint64_t confines = 0;
  std::uint64_t epingles = 0;
  FinEpisode fin = kReaffiche;
};

// Hidden-cursor episodes: only the first kEpisodesDits of a session are told
// (logged, with a snapshot of the PC's pointer situation).
class Episodes {
 public:
  static constexpr std::uint64_t kEpisodesDits = 20;
  static constexpr std::int64_t kDureeMaxMs = 59'999;

  void noter(const Constat& c, bool tenu, Systeme& systeme, const Ecran& ecran);
  void clore(FinEpisode fin);
  // The session's command loop ends.
  void finir();
  // The lines of the closed told episodes; empties the list.
  std::vector<std::string> prendre();
  std::uint64_t dits() const { return dits_; }
  std::uint64_t nonDits() const { return nonDits_; }
  bool ouvert() const { return ouvert_; }

 private:
  bool ouvert_ = false;
  bool dit_ = false;
  std::int64_t debut_ = 0, dernier_ = 0;
  Episode episode_;
  ReleveCache releve_;
  std::uint64_t dits_ = 0, nonDits_ = 0;
  std::vector<std::string> lignes_;
};

// Tally of the numbers of orders and selections received.
class Releve {
 public:
  void arrive(std::uint16_t numero);
  void applique() { ++appliques_; }
  void lectureSeule(bool oui);
  std::uint64_t prendreRecusDeuxFois();
  std::uint64_t prendreJamaisRecus();
  std::string ligne() const;

  std::uint64_t recus() const { return recus_; }
  std::uint64_t appliques() const { return appliques_; }
  std::uint64_t recusDeuxFois() const { return deuxFois_; }
  std::uint64_t apresPlusRecent() const { return apres_; }
  std::uint64_t jamaisRecus() const { return jamais_; }
  std::uint64_t plusLongueSuite() const { return suite_; }

 private:
  std::uint64_t recus_ = 0, appliques_ = 0, deuxFois_ = 0, apres_ = 0, jamais_ = 0, suite_ = 0;
  std::uint64_t deuxFoisPris_ = 0, jamaisPris_ = 0;
  bool demarre_ = false;
  std::uint16_t plusHaut_ = 0;
  std::bitset<1024> fenetre_;
  bool pause_ = false;
  bool repris_ = false;
};

struct Mesure {
  bool numerote = false;
  std::uint16_t dernierNumero = 0;
  bool aReference = false;
  std::uint16_t dernierApplique = 0;
  std::uint32_t ecranCourant = 0;
  std::int32_t ecranSous = -1;
  std::int32_t x = 0, y = 0;
  std::uint32_t largeur = 0, hauteur = 0;
  bool boutonsRelaches = false;
  bool tenue = false;
  bool montreSansImage = false;
  bool supprime = false;
  std::uint8_t forme = 0;
  bool formeInconnue = false;
};

class Pointeur {
 public:
  static constexpr std::int64_t kEcartGesteMs = 40;
  static constexpr std::int32_t kRatesMax = 7;

  Pointeur(Systeme& systeme, std::vector<Ecran> ecrans);
  ~Pointeur();

  void ecrans(std::vector<Ecran> liste) { ecrans_ = std::move(liste); }
  const std::vector<Ecran>& ecrans() const { return ecrans_; }
  void ecranInitial(std::int32_t id);
  std::int32_t ecranCourant() const { return courant_; }

  void appliquerFenetre(const Ordre* ordres, int compte);
  // 0 applied, 1 ignored, 2 must wait.
  std::uint8_t jouer(const Ordre& o);
  bool selectionnerEcran(std::int32_t id, std::uint16_t numero, bool peutBouger);
  bool mesurer(Mesure& m);

  // The session's signals: the next order's relative motion counts as zero;
  // held buttons were released because the phone lost the hand.
  void rebaser() { rebase_ = true; }
  void boutonsRelachesDOffice() {
    rebase_ = true;
    boutonsRelaches_ = true;
  }
  // The phone pauses (true) or resumes (false) its image.
  void pause(bool oui);

  Releve& releve() { return releve_; }
  Episodes& episodes() { return episodes_; }
  bool tenueParLApplication() const { return tenue_; }

 private:
  const Ecran* ecranDe(std::int32_t id) const;
  const Ecran* ecranSous(std::int32_t x, std::int32_t y) const;
  bool attendre(const Ordre& o, const Ecran& cible, std::int32_t dx, std::int32_t dy);
  void deplacerDe(const Ecran& courant, std::int32_t dx, std::int32_t dy);
  bool tenueParLApplication(std::int32_t x, std::int32_t y, Constat& c);
  void noterGeste(std::uint8_t nature);
  void adopter(std::int32_t id, std::uint16_t numero);
  void placer(std::int32_t x, std::int32_t y);

  Systeme& systeme_;
  std::vector<Ecran> ecrans_;
  std::int32_t courant_ = 0;
  bool numerote_ = false;
  std::uint16_t dernier_ = 0;
  std::int32_t refX_ = 0, refY_ = 0;
  bool rebase_ = false;
  bool aReference_ = false;
  std::uint16_t dernierApplique_ = 0;
  bool boutonsRelaches_ = false;
  bool gesteVu_ = false;
  std::int64_t tGeste_ = 0;
  bool clic_ = false;
  std::int64_t tClic_ = 0;
  std::int32_t clicX_ = 0, clicY_ = 0;
  bool tenue_ = false;
  bool place_ = false;
  std::int32_t placeX_ = 0, placeY_ = 0;
  std::int32_t vuX_ = 0, vuY_ = 0;
  std::int32_t rates_ = 0;
  Episodes episodes_;
  Releve releve_;
};

}  // namespace pointeur
