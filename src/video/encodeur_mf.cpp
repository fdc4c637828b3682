// The Media Foundation encoder: opening and settings, bitrate and per-image
// cap, and the per-image loop (submission within bounded waits, drains, the
// long-term reference bookkeeping). Everything here runs over the transform
// seam; only the adapters below it touch Windows.
#include "video/encodeur_mf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "agent/journal_agent.h"

namespace agent {

namespace {

using mf::Hr;
using mf::Reglage;
using mf::Valeur;
namespace em = encodeur_mf;

// Going through 32 bits keeps a negative code at eight hexadecimal digits where long is 64 bits
// wide.
unsigned long hx(Hr r) { return static_cast<unsigned long>(static_cast<std::uint32_t>(r)); }

std::string texte(const char* f, ...) ORVANE_FORMAT_PRINTF(1, 2);
std::string texte(const char* f, ...) {
  char tampon[1024];
  va_list a;
  va_start(a, f);
  const int n = std::vsnprintf(tampon, sizeof tampon, f, a);
  va_end(a);
  // vsnprintf returns the length the full text would have had, so the copy below is limited to the
  // 1023 characters that fit. A formatting error or an empty result gives an empty string.
  if (n <= 0) return {};
  return std::string(tampon, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof tampon - 1));
}

std::uint32_t bornerU32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

// Converts kbit/s to bit/s: 4000 gives 4,000,000. Negative rates count as 0, and a product beyond
// 32 bits stays at the largest value and does not wrap.
std::uint32_t debitMoyenDe(int kbps) {
  return bornerU32(static_cast<std::uint64_t>(std::max(kbps, 0)) * 1000u);
}
// The peak is one and a half times the mean, so 4000 kbit/s gives 6,000,000 bit/s.
std::uint32_t debitMaxDe(int kbps) {
  return bornerU32(static_cast<std::uint64_t>(std::max(kbps, 0)) * 1500u);
}

// What one drain did.
struct Vidange {
  bool livre = false;  // an output sample came out (possibly empty)
  bool vide = false;   // it carried no bytes: nothing was handed on
  bool tempsConnu = false;
  // In units of 100 ns, like the times encoder puts on its input samples. It stays 0 when the
  // sample carries no time.
  std::int64_t temps = 0;
  bool fait = false;   // delivered or changed the stream type
};

// vue: taken, and its output was seen. enRetard: taken, but its output did not come in time.
// priseSansRetard: taken, then the wait ended on a failure or on the round limit. refusee: not
// taken, so encoder returns false.
enum class Issue { vue, enRetard, priseSansRetard, refusee };

// The long-term reference order written for the picture about to be submitted: none, mark it as
// the reference, or predict it from the reference. One picture carries at most one.
enum class Ordre { aucun, marque, emploi };

class EncodeurMf final : public EncodeurVideo {
 public:
  // The default code means that the setting was not written, which differs from a write the
  // transform refused.
  struct PoseDebit {
    Hr moyen = mf::kSansInterface;
    Hr max = mf::kSansInterface;
  };

  EncodeurMf(mf::PlateformeMf& plateforme, MemoirePlafonds& memoire, bool estMateriel,
             FormatVideo f)
      : materiel(estMateriel), formatChoisi(f), plateforme_(plateforme), memoire_(memoire) {}

  // The stream is ended before the transform goes, and only an asynchronous transform needs the
  // extra shutdown. The converter is shared, so dropping it here destroys it only if the session
  // or another encoder no longer holds it.
  ~EncodeurMf() override {
    reglagesOuverts_ = false;
    if (transform) {
      transform->message(mf::Message::finFlux);
      transform->message(mf::Message::finStreaming);
      if (asynchrone) transform->arreter();
      transform.reset();
    }
    minuterie.reset();
    convertisseur.reset();
  }

  bool init(video::Appareil* device, TailleImage source, int l, int h, int ips, int debit,
            std::shared_ptr<ConvertisseurNv12>& convertisseurSession);

  // --- EncodeurVideo -------------------------------------------------------
  bool reconfigurer(int imagesParSecondeIgnorees, int kbpsNouveau) override;
  // The frame rate is fixed at opening: reconfigurer ignores its first argument.
  bool cadenceAChaud() const override { return false; }
  bool encoder(video::Texture* image, const SurSortie& surSortie,
               const SurRemise& surRemise) override;
  bool imagePreparee() const override { return convertisseur && convertisseur->imageGardee(); }
  Empreinte empreinteDeLaDerniere() override {
    return convertisseur ? convertisseur->empreinteDeLImage() : Empreinte{};
  }
  void trameRefusee() override {
    if (convertisseur) convertisseur->oublierImage();
  }
  std::shared_ptr<ConvertisseurNv12> cederPreparation() const override { return convertisseur; }
  bool reduitLaTrame() const override { return true; }
  bool recupererSorties(const SurSortie& surSortie) override;
  // Only records the request. The next encoder call that gets a prepared sample consumes it, and
  // puts it back if the transform refuses the picture.
  void forcerIdr() override { idrDemande.store(true); }
  CapacitesReprise capacitesReprise() const override {
    // The long-term answer holds only for the moment: it turns false while an order is in flight
    // and can turn true again once the stream shows a mark.
    return {false, repriseLonguePossible(), formatChoisi == FormatVideo::h265};
  }
  bool reprendreSurReferenceLongue() override {
    // Sets a wish only. The order itself is written by the next encoder call, just before its
    // picture is submitted.
    if (!repriseLonguePossible()) return false;
    repriseDemandee = true;
    return true;
  }
  plafond_image::Plafond plafond() const override {
    // The third value declares the unit unsure, so the session may conclude that the cap was read
    // in octets and then call reposerPlafond.
    return {plafondActif, unite, false, plafondOctets, capDejaTenu};
  }
  bool reposerPlafond(plafond_image::Unite u) override;
  plafond_image::Decision retenirPlafond(plafond_image::Verdict verdict) override {
    return memoire_.retenir(cle(), verdict, maintenantMs());
  }
  ChaineEncodage chaine() const override {
    return materiel ? ChaineEncodage::materiel : ChaineEncodage::logiciel;
  }
  FormatVideo format() const override { return formatChoisi; }
  CompteursEncodeur compteurs() const override;
  AttenteTravail travailEnAttente() override {
    if (!convertisseur) return {false, false};
    return convertisseur->travailEnAttente();
  }

  // Fields in the order the encoder is described; COM objects stand behind
  // `transform`.
  bool materiel;
  FormatVideo formatChoisi;
  std::unique_ptr<mf::TransformMf> transform;
  std::shared_ptr<ConvertisseurNv12> convertisseur;
  // The converter may come from an earlier encoder with its counts already running. compteurs
  // subtracts this reading, taken at opening, to report only this encoder's share.
  MesuresConvertisseur base;
  VerdictReprise verdictConvertisseur = VerdictReprise::neuve;
  bool asynchrone = false;
  // Starts true so that the first picture is requested as a key picture.
  std::atomic<bool> idrDemande{true};
  AttenteSortie attente;
  bool origineFixee = false;
  std::int64_t origineTemps = 0;
  std::int64_t dernierHorodatage = 0;
  bool referenceLongueActive = false;
  // Goes from true to false once, when a recovery order is refused or not honoured, and is not
  // raised again for this encoder.
  bool repriseLongueOfferte = true;
  // Follows what the output units report, not what was ordered: drainerUne sets it when a unit
  // carries the mark and clears it on a loss or an unmarked key picture.
  bool referenceLongueTenue = false;
  // For the key picture, the mark and the recovery, the flag says that an order awaits its output,
  // and the matching time names the picture it went with. drainerUne settles it on the first unit
  // at or after that time.
  bool idrEnVol = false;
  std::int64_t idrEnVolA = 0;
  bool marqueEnVol = false;
  std::int64_t marqueEnVolA = 0;
  bool emploiEnVol = false;
  std::int64_t emploiEnVolA = 0;
  bool repriseDemandee = false;
  // Carries a refused recovery order to the next output unit, where drainerUne reports it as
  // repriseNonTenue.
  bool emploiRefuse = false;
  bool marqueFaite = false;
  std::uint64_t derniereMarqueMicros = 0;
  std::unique_ptr<mf::MinuterieMf> minuterie;
  // One bit for each kind of message already logged, so a condition that repeats on each picture
  // fills one line only.
  std::uint32_t journalises = 0;
  Hr poseMode = mf::kSansInterface, poseImagesB = mf::kSansInterface,
     poseBasseLatence = mf::kSansInterface, poseComplexite = mf::kSansInterface,
     poseReferenceLongue = mf::kSansInterface;
  Hr offreReferenceLongue = mf::kSansInterface, offreMarque = mf::kSansInterface,
     offreEmploi = mf::kSansInterface, offreImageCle = mf::kSansInterface;
  Hr poseTampon = mf::kSansInterface, poseGroupe = mf::kSansInterface;
  // 1 asks for a peak-limited rate and 0 for a constant one. init picks 0 when the cap memory says
  // so.
  std::uint32_t modeDemande = 1;
  std::uint64_t luid = 0;
  bool capLibre = true, capOctets = false, capDebitConstant = false, capDejaTenu = false;
  std::int64_t retraitRestantMs = 0;
  std::uint32_t tamponDemande = 0;
  bool plafondActif = false;
  plafond_image::Unite unite = plafond_image::Unite::bits;
  std::uint64_t plafondOctets = 0;
  // 0: the cap has not been rewritten since opening. 1: the last rewrite was confirmed by reading
  // it back. 2: a rewrite failed, and no other is tried.
  int reposeEnFlux = 0;
  int largeur = 0, hauteur = 0, imagesParSeconde = 30, kbps = 4000;

 private:
  // A recovery needs a mark seen in the stream and nothing in flight. A pending key picture or
  // mark could replace the reference, and a pending recovery must be settled first.
  bool repriseLonguePossible() const {
    return referenceLongueActive && repriseLongueOfferte && referenceLongueTenue && !idrEnVol &&
           !marqueEnVol && !emploiEnVol && !repriseDemandee;
  }
  // Cap findings are kept for each adapter, chain and format, so luid must be filled in before the
  // first use of this key.
  MemoirePlafonds::Cle cle() const {
    return {luid, static_cast<std::int32_t>(chaine()), static_cast<std::int32_t>(formatChoisi)};
  }
  std::int64_t maintenantNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               plateforme_.horloge().maintenant().time_since_epoch())
        .count();
  }
  std::uint64_t maintenantUs() const {
    const std::int64_t ns = maintenantNs();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1000);
  }
  std::int64_t maintenantMs() const { return maintenantNs() / 1000000; }
  // True the first time a bit is presented and false afterwards. The call itself sets the bit, so
  // it must come last in a condition, or the message is lost without being logged.
  bool une(std::uint32_t bit) {
    if (journalises & bit) return false;
    journalises |= bit;
    return true;
  }
  PiloteMf pilote() {
    // Without open events the pilot gets a null transform but keeps the log bits.
    return {asynchrone && evenementsOuverts_ ? transform.get() : nullptr, &journalises};
  }
  void relever() {
    PiloteMf p = pilote();
    releverEvenements(attente, p);
  }
  // Empty samples count as well, because each one answers an input. Leaving them out would make
  // the comparison with the number of inputs lag for good.
  std::uint64_t livrees() const { return attente.sorties.load() + attente.sortiesVides.load(); }

  mf::TypeSortie typeSortie() const {
    return {formatChoisi, debitMoyenDe(kbps), static_cast<std::uint32_t>(std::max(largeur, 0)),
            static_cast<std::uint32_t>(std::max(hauteur, 0)),
            static_cast<std::uint32_t>(std::max(imagesParSeconde, 0))};
  }
  Hr ecrire(Reglage r, const Valeur& v) {
    return reglagesOuverts_ ? transform->ecrire(r, v) : mf::kSansInterface;
  }
  PoseDebit poserDebit(int ancienKbps, int nouveauKbps, bool ouverture);
  void signalerPlafondRefuse(std::uint32_t pointe, Hr r);
  std::string relue(Reglage r);
  std::string element(std::uint32_t demande, Hr pose, Reglage r);
  void relireReglages(const PoseDebit& pose);

  void remettreAttente(std::int64_t horodatage, std::uint64_t borne);
  void noterPrise(std::int64_t horodatage, bool idrForce, Ordre ordre);
  void noterLivraison(const Vidange& v);
  Issue soumettreAsynchrone(mf::EchantillonMf& e, std::int64_t horodatage, bool idrForce,
                            Ordre ordre, const SurSortie& surSortie);
  Issue soumettreSynchrone(mf::EchantillonMf& e, std::int64_t horodatage, bool idrForce,
                           Ordre ordre, const SurSortie& surSortie);
  void patienter(std::uint64_t echeance);
  Vidange drainerUne(const SurSortie& surSortie);

  mf::PlateformeMf& plateforme_;
  MemoirePlafonds& memoire_;
  bool reglagesOuverts_ = false;
  bool evenementsOuverts_ = false;
};

// --- Opening ---------------------------------------------------------------

bool EncodeurMf::init(video::Appareil* device, TailleImage source, int l, int h, int ips,
                      int debit, std::shared_ptr<ConvertisseurNv12>& convertisseurSession) {
  largeur = l;
  hauteur = h;
  imagesParSeconde = ips;
  kbps = debit;
  VerdictReprise verdict = VerdictReprise::neuve;
  convertisseur = reprendreOuFabriquer(convertisseurSession, device, source, {largeur, hauteur},
                                       materiel, plateforme_.fabriqueConvertisseur(),
                                       plateforme_.horloge(), verdict);
  verdictConvertisseur = verdict;
  if (!convertisseur) return false;
  // The session receives a newly built converter at once, even if the steps below fail. A second
  // attempt with another format can then take it over.
  if (verdict != VerdictReprise::reprise) convertisseurSession = convertisseur;
  base = convertisseur->mesures();

  if (mf::echoue(plateforme_.demarrer())) return false;

  {
    std::vector<std::unique_ptr<mf::ActivationMf>> activations;
    if (mf::echoue(plateforme_.enumerer(materiel, formatChoisi, activations))) return false;
    // Takes the first candidate that really activates; one that is listed but fails to start is
    // passed over.
    for (auto& a : activations) {
      if (a) transform = a->activer();
      if (transform) break;
    }
  }
  if (!transform) return false;

  bool async = false;
  if (transform->lireAttributs(async)) {
    if (async) {
      // An asynchronous transform refuses other calls until it is unlocked, so this comes before
      // the settings and the media types.
      asynchrone = true;
      transform->deverrouillerAsynchrone();
    }
    transform->poserBasseLatence();
  }
  if (materiel) transform->poserGestionnaireD3d(device);
  reglagesOuverts_ = transform->ouvrirReglages();
  // Must precede the reading of the cap memory, whose key contains this identifier.
  luid = plateforme_.luid(device);

  const MemoirePlafonds::Lecture cap = memoire_.lire(cle(), maintenantMs());
  capLibre = cap.capLibre;
  capOctets = cap.capOctets;
  capDebitConstant = cap.capDebitConstant;
  capDejaTenu = cap.capDejaTenu;
  retraitRestantMs = cap.retraitRestantMs;
  unite = capOctets ? plafond_image::Unite::octets : plafond_image::Unite::bits;

  if (reglagesOuverts_) {
    modeDemande = capDebitConstant ? 0u : 1u;
    poseMode = transform->ecrire(Reglage::modeDebit, Valeur::ui4(modeDemande));
    // Without bidirectional pictures, units come out in input order. drainerUne relies on that
    // when it takes a later time as proof that an earlier unit is missing.
    poseImagesB = transform->ecrire(Reglage::imagesB, Valeur::ui4(0));
    poseBasseLatence = transform->ecrire(Reglage::basseLatence, Valeur::booleen(true));
    poseComplexite = transform->ecrire(Reglage::qualiteVitesse, Valeur::ui4(0));
    offreReferenceLongue = transform->estGere(Reglage::tamponReferenceLongue);
    offreMarque = transform->estGere(Reglage::marqueReferenceLongue);
    offreEmploi = transform->estGere(Reglage::emploiReferenceLongue);
    // Reserving the reference is useful only if pictures can be both marked and predicted from it,
    // so all three settings must be supported before it is asked for.
    if (offreReferenceLongue == mf::kOk && offreMarque == mf::kOk && offreEmploi == mf::kOk)
      poseReferenceLongue =
          transform->ecrire(Reglage::tamponReferenceLongue, Valeur::ui4(0x10001));
    offreImageCle = transform->estGere(Reglage::imageCle);
    // While the cap is withdrawn the buffer is not written at all, and the transform keeps its own
    // value.
    if (capLibre) {
      tamponDemande = em::tamponParImage(kbps, imagesParSeconde, capOctets);
      poseTampon = transform->ecrire(Reglage::tamponParImage, Valeur::ui4(tamponDemande));
    }
    // A group of one hundred seconds, 3000 pictures at 30 per second, leaves key pictures to come
    // almost only on request. A rate below 1 falls back to 3000.
    const std::uint32_t groupe =
        imagesParSeconde < 1 ? 3000u : bornerU32(static_cast<std::uint64_t>(imagesParSeconde) * 100u);
    poseGroupe = transform->ecrire(Reglage::groupeImages, Valeur::ui4(groupe));
  }

  // Media Foundation encoders take their output type first, and the input types they offer depend
  // on it.
  if (mf::echoue(transform->poserTypeSortie(typeSortie()))) return false;

  // The list ends with a failure; a transform that never ends it is cut off.
  bool entreeAcceptee = false;
  for (std::uint32_t i = 0; i < 4096 && !entreeAcceptee; ++i) {
    bool nv12 = false;
    if (mf::echoue(transform->typeEntreeDisponible(i, nv12))) break;
    if (!nv12) continue;
    // With a processor-side converter the row stride is the width rounded down to even, so 1281
    // gives 1280. Otherwise 0 is passed.
    mf::TypeEntree t{static_cast<std::uint32_t>(largeur), static_cast<std::uint32_t>(hauteur),
                     static_cast<std::uint32_t>(std::max(imagesParSeconde, 0)),
                     convertisseur->surProcesseur ? static_cast<std::uint32_t>(largeur & ~1) : 0u};
    entreeAcceptee = mf::reussi(transform->poserTypeEntree(t));
  }
  if (!entreeAcceptee) {
    agentLog("media foundation: aucun type d'entree NV12 accepte");
    return false;
  }

  const PoseDebit pose = poserDebit(0, kbps, true);
  // More than a report: reading the settings back decides whether the long-term reference and the
  // cap count as active, so this call cannot be dropped along with its log line.
  relireReglages(pose);

  if (asynchrone) {
    evenementsOuverts_ = transform->ouvrirEvenements();
    // The asynchronous path learns from events when to submit and when to drain, so without them
    // it could do neither. A missing timer is tolerated, because patienter can sleep instead.
    if (!evenementsOuverts_) return false;
    std::uint32_t erreur = 0;
    minuterie = plateforme_.creerMinuterie(erreur);
    if (!minuterie)
      agentLog(
          "media foundation: minuterie fine indisponible (%lu) — attente de sortie par pas de "
          "l'ordonnanceur",
          static_cast<unsigned long>(erreur));
  }

  // The order matters: old data is flushed, then streaming begins, and the start of the stream
  // comes last. An asynchronous transform asks for input only after that.
  transform->message(mf::Message::vider);
  transform->message(mf::Message::debutStreaming);
  transform->message(mf::Message::debutFlux);
  return true;
}

void EncodeurMf::signalerPlafondRefuse(std::uint32_t pointe, Hr r) {
  if (!une(em::kJournalPlafondRefuse)) return;
  agentLog(
      "media foundation: plafond de debit refuse (%lu kbit/s, 0x%08lx) — les pointes suivent le "
      "plafond en place",
      static_cast<unsigned long>(pointe / 1000), hx(r));
}

// Writes mean and peak so that the mean never exceeds the peak in between:
// peak first when the mean rises, mean first otherwise. Outside the opening a
// refused mean leaves the transform as it was: a peak already raised for it
// is put back.
EncodeurMf::PoseDebit EncodeurMf::poserDebit(int ancienKbps, int nouveauKbps, bool ouverture) {
  PoseDebit pose;
  if (!reglagesOuverts_) return pose;
  const std::uint32_t moyen = debitMoyenDe(nouveauKbps);
  const std::uint32_t pointe = debitMaxDe(nouveauKbps);
  // From 4000 to 8000 kbit/s, the new mean of 8,000,000 would pass the old peak of 6,000,000, so
  // the peak of 12,000,000 goes first. On the way down, the peak of 6,000,000 would fall below the
  // old mean, so the mean goes first. At opening there is no old rate, and any non-zero mean puts
  // the peak first.
  const bool pointeDAbord = ouverture ? moyen != 0 : debitMoyenDe(ancienKbps) < moyen;
  if (pointeDAbord) {
    pose.max = transform->ecrire(Reglage::debitMax, Valeur::ui4(pointe));
    if (mf::echoue(pose.max)) signalerPlafondRefuse(pointe, pose.max);
    pose.moyen = transform->ecrire(Reglage::debitMoyen, Valeur::ui4(moyen));
    // If the peak write failed as well, nothing was changed and nothing has to be put back.
    if (!ouverture && mf::echoue(pose.moyen) && mf::reussi(pose.max))
      transform->ecrire(Reglage::debitMax, Valeur::ui4(debitMaxDe(ancienKbps)));
  } else {
    pose.moyen = transform->ecrire(Reglage::debitMoyen, Valeur::ui4(moyen));
    // The peak has not been touched yet, so returning here leaves both old values in force.
    if (!ouverture && mf::echoue(pose.moyen)) return pose;
    pose.max = transform->ecrire(Reglage::debitMax, Valeur::ui4(pointe));
    // A refused peak is logged but does not fail the change: reconfigurer judges success by the
    // mean alone.
    if (mf::echoue(pose.max)) signalerPlafondRefuse(pointe, pose.max);
  }
  return pose;
}

std::string EncodeurMf::relue(Reglage r) {
  Valeur v;
  const Hr lu = transform->lire(r, v);
  if (mf::echoue(lu)) return texte("illisible 0x%08lx", hx(lu));
  switch (v.type) {
    case Valeur::Type::ui4:
      return texte("%lu", static_cast<unsigned long>(static_cast<std::uint32_t>(v.n)));
    case Valeur::Type::booleen:
      return texte("%d", v.n != 0 ? 1 : 0);
    case Valeur::Type::ui8:
      return texte("%llu", static_cast<unsigned long long>(v.n));
    default:
      return texte("de type %u", static_cast<unsigned>(v.vt));
  }
}

std::string EncodeurMf::element(std::uint32_t demande, Hr pose, Reglage r) {
  return texte("%lu : 0x%08lx, relue %s", static_cast<unsigned long>(demande), hx(pose),
                relue(r).c_str());
}

void EncodeurMf::relireReglages(const PoseDebit& pose) {
  std::string conversion;
  if (convertisseur->surProcesseur) {
    conversion = "sur le processeur";
  } else {
    conversion = texte(
        "processeur video en usage vitesse, traitements automatiques relus %d, %dx%d vers %dx%d en "
        "un passage",
        static_cast<int>(convertisseur->traitementsAutomatiques), convertisseur->source.largeur,
        convertisseur->source.hauteur, largeur, hauteur);
  }
  conversion = texte("%s (%s)", conversion.c_str(), texteVerdictReprise(verdictConvertisseur));
  const char* texteChaine = codeChaine(chaine());
  const char* texteFormat = codeFormat(formatChoisi);

  // With no settings to read, the long-term reference stays off and plafondActif keeps its initial
  // false, so the session gets neither feature.
  if (!reglagesOuverts_) {
    referenceLongueActive = false;
    agentLog("media foundation: encodeur %s en %s — l'encodeur n'offre aucun reglage ; conversion %s",
             texteChaine, texteFormat, conversion.c_str());
    return;
  }

  const std::string mode = element(modeDemande, poseMode, Reglage::modeDebit);
  const std::string moyen = element(debitMoyenDe(kbps), pose.moyen, Reglage::debitMoyen);
  const std::string pointe = element(debitMaxDe(kbps), pose.max, Reglage::debitMax);
  const std::string imagesB = element(0, poseImagesB, Reglage::imagesB);
  const std::string latence = element(1, poseBasseLatence, Reglage::basseLatence);
  const std::string complexite = element(0, poseComplexite, Reglage::qualiteVitesse);
  // The same test as in init. It separates a setting that was written from one that was not
  // requested, for which no demanded value can be shown.
  const bool longueEcrite =
      offreReferenceLongue == mf::kOk && offreMarque == mf::kOk && offreEmploi == mf::kOk;
  const std::string longue =
      longueEcrite ? element(0x10001, poseReferenceLongue, Reglage::tamponReferenceLongue)
                   : texte("non demandee, relue %s", relue(Reglage::tamponReferenceLongue).c_str());
  const std::string tampon =
      capLibre ? element(tamponDemande, poseTampon, Reglage::tamponParImage)
               : texte("non demandee, relue %s", relue(Reglage::tamponParImage).c_str());
  // Repeats the computation made in init; the two must stay equal, or the report would show a
  // demand that was not sent.
  const std::uint32_t groupeDemande =
      imagesParSeconde < 1 ? 3000u : bornerU32(static_cast<std::uint64_t>(imagesParSeconde) * 100u);
  const std::string groupe = element(groupeDemande, poseGroupe, Reglage::groupeImages);

  // An accepted write is not enough: a transform may report success and keep another value. The
  // feature counts only if the same value, in the expected type, is read back.
  if (longueEcrite && mf::reussi(poseReferenceLongue)) {
    Valeur v;
    referenceLongueActive = mf::reussi(transform->lire(Reglage::tamponReferenceLongue, v)) &&
                            v.type == Valeur::Type::ui4 && v.n == 0x10001;
  } else {
    referenceLongueActive = false;
  }
  plafondActif = false;
  plafondOctets = 0;
  // The cap follows the same rule as the long-term reference: written, accepted, and read back
  // unchanged. Otherwise it is reported inactive with 0 octets.
  if (capLibre && mf::reussi(poseTampon)) {
    Valeur v;
    if (mf::reussi(transform->lire(Reglage::tamponParImage, v)) && v.type == Valeur::Type::ui4 &&
        v.n == tamponDemande) {
      plafondActif = true;
      plafondOctets = em::plafondOctets(kbps, imagesParSeconde);
    }
  }

  std::string cap;
  if (capLibre) {
    const char* annonce = plafondActif && capDejaTenu ? "annonce, tenu a l'ouverture precedente"
                          : plafondActif              ? "annonce, a constater"
                                         : "non annonce : l'image de reprise s'allege";
    cap = texte("%s, deux images de %llu octets comptees en %s, %s — %s", tampon.c_str(),
                 static_cast<unsigned long long>(em::plafondOctets(kbps, imagesParSeconde)),
                 unite == plafond_image::Unite::octets ? "octets" : "bits",
                 capDebitConstant ? "debit constant" : "debit plafonne", annonce);
  } else {
    // Milliseconds are rounded up to seconds, so 1500 shows as 2 and a single remaining
    // millisecond as 1, not 0.
    cap = texte("retire encore %lld s (%s) — debit plafonne sans tampon, l'image de reprise s'allege",
                 static_cast<long long>((retraitRestantMs + 999) / 1000), tampon.c_str());
  }

  struct Sonde {
    const char* nom;
    Reglage r;
  };
  static const Sonde kSondes[] = {
      {"BufferSize", Reglage::tamponParImage},  {"MPVGOPSize", Reglage::groupeImages},
      {"QualityVsSpeed", Reglage::qualiteVitesse}, {"MaxQP", Reglage::qpMax},
      {"GradualIntraRefresh", Reglage::rafraichissementGraduel},
      {"AVLowLatencyMode", Reglage::basseLatence},
  };
  std::string sonde;
  for (const Sonde& s : kSondes) {
    const std::string item = texte("%s%s IsSupported 0x%08lx relue %s", sonde.empty() ? "" : ", ",
                                    s.nom, hx(transform->estGere(s.r)), relue(s.r).c_str());
    // The probe text stays within 512 characters by stopping before an item that would not fit, so
    // no item is cut in half.
    if (sonde.size() + item.size() + 1 > 512) break;
    sonde += item;
  }

  agentLog(
      "media foundation: encodeur %s en %s — reglages (demande : code de pose, relue) : mode %s ; "
      "moyenne %s ; plafond %s ; images bidirectionnelles %s ; basse latence %s ; complexite %s ; "
      "ForceKeyFrame IsSupported 0x%08lx ; reference longue %s (IsSupported 0x%08lx 0x%08lx "
      "0x%08lx) ; plafond par image %s ; groupe d'images %s ; conversion %s — reference longue %s ; "
      "sonde : %s",
      texteChaine, texteFormat, mode.c_str(), moyen.c_str(), pointe.c_str(), imagesB.c_str(),
      latence.c_str(), complexite.c_str(), hx(offreImageCle), longue.c_str(),
      hx(offreReferenceLongue), hx(offreMarque), hx(offreEmploi), cap.c_str(), groupe.c_str(),
      conversion.c_str(),
      referenceLongueActive
          ? "acceptee par l'encodeur — employee pour les reprises des que son flux la montre"
          : "non offerte par l'encodeur — une perte se repare par une image cle allegee",
      sonde.c_str());
}

// --- Bitrate and cap -------------------------------------------------------

bool EncodeurMf::reconfigurer(int, int kbpsNouveau) {
  if (!transform || !reglagesOuverts_) return false;
  const PoseDebit pose = poserDebit(kbps, kbpsNouveau, false);
  // On a refused mean, kbps keeps the old rate, so later calculations still match what the
  // transform is using.
  if (mf::echoue(pose.moyen)) return false;
  // Stored before the cap is computed, since the buffer size follows the new rate. typeSortie also
  // reads it if the stream type changes later.
  kbps = kbpsNouveau;
  if (plafondActif && reposeEnFlux != 2) {
    const bool octets = unite == plafond_image::Unite::octets;
    const std::uint32_t v = em::tamponParImage(kbps, imagesParSeconde, octets);
    const Hr r = transform->ecrire(Reglage::tamponParImage, Valeur::ui4(v));
    Valeur lu;
    if (mf::reussi(r) && mf::reussi(transform->lire(Reglage::tamponParImage, lu)) &&
        lu.type == Valeur::Type::ui4 && lu.n == v) {
      reposeEnFlux = 1;
      plafondOctets = em::plafondOctets(kbps, imagesParSeconde);
    } else {
      // The new bitrate is in force, so the method still returns true. plafondOctets keeps its
      // former value, which plafond goes on reporting, and no later rate change tries the buffer
      // again.
      reposeEnFlux = 2;
      agentLog(
          "media foundation: tampon par image refuse en cours de flux (%lu en %s, 0x%08lx) — le "
          "plafond reste de %llu octets : il ne suit plus la consigne, et le raffinement reste "
          "dessous",
          static_cast<unsigned long>(v), octets ? "octets" : "bits", hx(r),
          static_cast<unsigned long long>(plafondOctets));
    }
  }
  return true;
}

bool EncodeurMf::reposerPlafond(plafond_image::Unite u) {
  // Nothing is written without an active cap, for the unit already in use, or after a failed
  // rewrite.
  if (!plafondActif || unite == u || reposeEnFlux == 2) return false;
  if (!reglagesOuverts_) {
    reposeEnFlux = 2;
    return false;
  }
  const std::uint32_t v =
      em::tamponParImage(kbps, imagesParSeconde, u == plafond_image::Unite::octets);
  const Hr r = transform->ecrire(Reglage::tamponParImage, Valeur::ui4(v));
  Valeur lu;
  if (mf::reussi(r) && mf::reussi(transform->lire(Reglage::tamponParImage, lu)) &&
      lu.type == Valeur::Type::ui4 && lu.n == v) {
    // The unit changes only after the value has been read back. plafondOctets stays as it is,
    // because the limit is the same and only the way of counting it differs.
    unite = u;
    reposeEnFlux = 1;
    return true;
  }
  reposeEnFlux = 2;
  return false;
}

// --- Per image -------------------------------------------------------------

bool EncodeurMf::encoder(video::Texture* image, const SurSortie& surSortie,
                         const SurRemise& surRemise) {
  if (!transform) return false;
  std::unique_ptr<mf::EchantillonMf> e;
  if (convertisseur) e = plateforme_.preparer(*convertisseur, image);
  if (!e) {
    // Counted both as refused and as an error. The key picture request has not been consumed at
    // this point, so it remains for the next call.
    attente.refusees.fetch_add(1);
    attente.erreurs.fetch_add(1);
    return false;
  }
  // The conversion is submitted to the GPU before the captured frame is given back, so that its
  // commands are issued while the frame is still held. With a processor-side converter the
  // callback is not called.
  if (surRemise && !convertisseur->surProcesseur) {
    plateforme_.soumettreConversion(*convertisseur);
    surRemise();
  }

  const std::int64_t t = maintenantNs() / 100;
  // The nominal duration in 100 ns units, 333,333 at 30 pictures per second. The lower bound of 1
  // prevents a division by zero.
  const std::int64_t d = 10000000 / std::max(imagesParSeconde, 1);
  std::int64_t horodatage = 0, duree = d;
  if (!origineFixee) {
    origineFixee = true;
    origineTemps = t;
  } else {
    // Times start at 0 and strictly increase even if the clock stands still, because drainerUne
    // matches orders to units by time.
    horodatage = std::max(t - origineTemps, dernierHorodatage + 1);
    // The duration is the gap since the previous picture, up to twice the nominal one. At 30 per
    // second, a 40 ms gap gives 400,000, while a one-second pause gives 666,666.
    duree = std::min(horodatage - dernierHorodatage, 2 * d);
  }
  // Advanced even if the picture is refused later, so no two submissions share a time.
  dernierHorodatage = horodatage;
  e->horodater(horodatage, duree);

  const bool idrForce = idrDemande.exchange(false);
  // The key picture is requested twice, on the sample and through a setting. A refusal of the
  // setting is only logged, since the sample's mark may still be honoured.
  if (idrForce) {
    e->marquerIdr();
    if (reglagesOuverts_) {
      const Hr r = transform->ecrire(Reglage::imageCle, Valeur::ui4(1));
      if (mf::echoue(r) && une(em::kJournalImageCleRefusee))
        agentLog(
            "media foundation: ordre d'image cle refuse par l'encodeur (0x%08lx) — la sortie dit "
            "s'il est honore",
            hx(r));
    }
  }

  Ordre ordre = Ordre::aucun;
  if (referenceLongueActive && repriseLongueOfferte) {
    if (idrForce) {
      // A key picture repairs a loss by itself, so a recovery still waiting is dropped.
      repriseDemandee = false;
    } else if (repriseDemandee) {
      if (reglagesOuverts_ &&
          mf::reussi(transform->ecrire(Reglage::emploiReferenceLongue, Valeur::ui4(0x10001)))) {
        ordre = Ordre::emploi;
      } else {
        // A refused order ends long-term recovery for this encoder. The next unit delivered will
        // tell the session, which can then ask for a key picture.
        repriseLongueOfferte = false;
        repriseDemandee = false;
        emploiRefuse = true;
      }
    } else if (!marqueEnVol && !emploiEnVol &&
               (!marqueFaite || maintenantUs() - derniereMarqueMicros > 999999) &&
               reglagesOuverts_) {
      // A new mark is ordered at most about once a second, and not while a mark or a recovery is
      // in flight. A refused write is simply tried again with the next picture.
      if (mf::reussi(transform->ecrire(Reglage::marqueReferenceLongue, Valeur::ui4(0))))
        ordre = Ordre::marque;
    }
  }

  const Issue issue = asynchrone ? soumettreAsynchrone(*e, horodatage, idrForce, ordre, surSortie)
                                 : soumettreSynchrone(*e, horodatage, idrForce, ordre, surSortie);
  switch (issue) {
    case Issue::vue:
    case Issue::priseSansRetard:
      return true;
    case Issue::enRetard:
      // A late picture has been taken, so the result is still true; its unit comes out during a
      // later call.
      attente.enRetard.fetch_add(1);
      if (une(em::kJournalSortieEnRetard))
        agentLog(
            "media foundation: une image n'est pas sortie dans la borne d'attente — elle sortira "
            "au tour suivant (comptee au bilan)");
      return true;
    case Issue::refusee:
      break;
  }
  attente.refusees.fetch_add(1);
  // After a failure the cause is not a missing request, so this message is kept for a plain
  // timeout.
  if (!attente.echec && une(em::kJournalAucuneDemande))
    agentLog(
        "media foundation: l'encodeur n'a demande aucune image dans la borne d'attente — image non "
        "encodee (comptee au bilan)");
  // The request was consumed above but no picture carried it, so it is raised again for the next
  // call.
  if (idrForce) idrDemande.store(true);
  // The mark order is already in the transform although its picture was refused. Keeping it in
  // flight prevents a second order until the next unit shows whether it took effect. A recovery
  // needs no such step, because repriseDemandee is cleared only when the picture is taken.
  if (ordre == Ordre::marque) {
    marqueEnVol = true;
    marqueEnVolA = horodatage;
  }
  return false;
}

// Resets only what belongs to one picture. The pending input requests and ready outputs are left
// alone, since they describe the stream and may date from an earlier call.
void EncodeurMf::remettreAttente(std::int64_t horodatage, std::uint64_t borne) {
  attente.horodatage = horodatage;
  attente.priseMicros = 0;
  attente.borneEntree = attente.borneSortie = borne;
  attente.prise = attente.sortieVue = attente.echec = false;
  attente.enAttente = true;
  attente.tours = 0;
  attente.debutMicros = maintenantUs();
}

// Called only once the transform has accepted the picture, so a refused one leaves no key picture
// or recovery in flight.
void EncodeurMf::noterPrise(std::int64_t horodatage, bool idrForce, Ordre ordre) {
  const std::uint64_t maintenant = maintenantUs();
  if (idrForce) {
    idrEnVol = true;
    idrEnVolA = horodatage;
    // A key picture restarts the one-second delay before the next mark order.
    marqueFaite = true;
    derniereMarqueMicros = maintenant;
    attente.ordreIdr = true;
    attente.ordreIdrA = horodatage;
    // The rank of this picture among the accepted inputs; entrees is raised only at the end, hence
    // the added 1. It identifies the answer when output samples carry no time.
    attente.ordreIdrEntree = attente.entrees.load() + 1;
  }
  if (ordre == Ordre::marque) {
    marqueEnVol = true;
    marqueEnVolA = horodatage;
    marqueFaite = true;
    derniereMarqueMicros = maintenant;
  } else if (ordre == Ordre::emploi) {
    emploiEnVol = true;
    emploiEnVolA = horodatage;
    repriseDemandee = false;
  }
  // Each accepted input uses up one request. The synchronous path also comes through here without
  // waiting for requests, so the count must not go below 0.
  if (attente.demandes > 0) attente.demandes -= 1;
  attente.prise = true;
  attente.priseMicros = maintenant;
  attente.entrees.fetch_add(1);
}

void EncodeurMf::noterLivraison(const Vidange& v) {
  if (!v.livre) return;
  if (v.vide)
    attente.sortiesVides.fetch_add(1);
  else
    attente.sorties.fetch_add(1);
  // The picture's own output is recognised by its time or, failing that, by count: with ten inputs
  // taken, the tenth delivery must be its own.
  if (attente.enAttente && attente.prise &&
      ((v.tempsConnu && v.temps >= attente.horodatage) || livrees() >= attente.entrees.load()))
    attente.sortieVue = true;
}

void EncodeurMf::patienter(std::uint64_t echeance) {
  if (minuterie) {
    const std::uint64_t maintenant = maintenantUs();
    std::int64_t r = echeance > maintenant ? static_cast<std::int64_t>(echeance - maintenant) : 1;
    // Waits are cut into slices of at most 500 µs so the caller returns to the events often. A
    // deadline already past gives 1 µs. If the timer is missing or fails, the method sleeps for
    // one millisecond.
    r = std::clamp<std::int64_t>(r, 1, 500);
    if (minuterie->armer(r) && minuterie->attendre(100)) return;
  }
  plateforme_.dormirUneMilliseconde();
}

// Each round reads the events and then takes a single step: drain an output, submit the picture,
// or wait. Ready outputs come first, so units of earlier pictures reach the session before the new
// one is submitted.
Issue EncodeurMf::soumettreAsynchrone(mf::EchantillonMf& e, std::int64_t horodatage,
                                      bool idrForce, Ordre ordre, const SurSortie& surSortie) {
  remettreAttente(horodatage, em::borneAttente(imagesParSeconde));
  bool lire = true;
  for (;;) {
    if (lire) relever();
    lire = true;
    attente.tours += 1;
    // Bounds the loop even if events keep arriving without the picture moving forward. A picture
    // already taken is still reported as taken, so it is not counted as refused.
    if (attente.tours > static_cast<std::uint32_t>(em::kToursMax)) {
      attente.erreurs.fetch_add(1);
      attente.echec = true;
      attente.enAttente = false;
      return attente.prise ? Issue::priseSansRetard : Issue::refusee;
    }
    if (attente.echec) {
      attente.enAttente = false;
      return attente.prise ? Issue::priseSansRetard : Issue::refusee;
    }
    if (attente.sortiesPretes > 0) {
      const Vidange v = drainerUne(surSortie);
      // Each ready-output event allows one drain, so it is used up whatever the drain produced.
      attente.sortiesPretes -= 1;
      noterLivraison(v);
      continue;
    }
    const std::uint64_t maintenant = maintenantUs();
    if (attente.prise) {
      // This bound runs from the moment the picture was taken, and the input bound from the start
      // of the call. The waits can therefore follow one another, up to about twice the bound in
      // all.
      if (attente.sortieVue || maintenant - attente.priseMicros >= attente.borneSortie) {
        attente.enAttente = false;
        return attente.sortieVue ? Issue::vue : Issue::enRetard;
      }
      patienter(attente.priseMicros + attente.borneSortie);
      continue;
    }
    // An asynchronous transform accepts input only after asking for it, so nothing is submitted
    // without a pending request.
    if (attente.demandes > 0) {
      if (mf::reussi(transform->entrer(e))) {
        noterPrise(horodatage, idrForce, ordre);
      } else {
        attente.erreurs.fetch_add(1);
        attente.echec = true;
        // The events are read once more here, so the next round skips its own reading and leaves
        // on echec.
        relever();
        lire = false;
      }
      continue;
    }
    // No request came in time. The picture was not submitted, so refusing it leaves nothing inside
    // the transform.
    if (maintenant - attente.debutMicros >= attente.borneEntree) {
      attente.enAttente = false;
      return Issue::refusee;
    }
    patienter(attente.debutMicros + attente.borneEntree);
  }
}

Issue EncodeurMf::soumettreSynchrone(mf::EchantillonMf& e, std::int64_t horodatage, bool idrForce,
                                     Ordre ordre, const SurSortie& surSortie) {
  remettreAttente(horodatage, 30000);
  if (mf::echoue(transform->entrer(e))) {
    attente.erreurs.fetch_add(1);
    attente.echec = true;
    attente.enAttente = false;
    return Issue::refusee;
  }
  noterPrise(horodatage, idrForce, ordre);
  // One input may release several outputs, including those of earlier pictures, so draining goes
  // on until a turn does nothing or the limit is reached. There is no wait: a picture whose output
  // is not ready yet is reported late.
  for (int i = 0; i < em::kVidangesMax; ++i) {
    const Vidange v = drainerUne(surSortie);
    noterLivraison(v);
    if (!v.fait) break;
  }
  attente.enAttente = false;
  return attente.sortieVue ? Issue::vue : Issue::enRetard;
}

Vidange EncodeurMf::drainerUne(const SurSortie& surSortie) {
  Vidange v;
  std::uint32_t drapeaux = 0, taille = 0;
  if (mf::echoue(transform->infoSortie(drapeaux, taille))) return v;
  // The buffer comes from this side only if the transform neither provides samples nor can provide
  // them.
  const bool fournir = (drapeaux & (mf::kFournitEchantillons | mf::kPeutFournirEchantillons)) == 0;
  // If no size is announced, one mebibyte is offered instead of an empty buffer.
  if (fournir && taille == 0) taille = 1048576;
  std::unique_ptr<mf::SortieMf> s;
  Hr r = transform->sortir(fournir, taille, s);
  // The transform wants its output type set again before it delivers, so the type is set and the
  // drain retried once. After a second change, fait stays true, which gives the synchronous loop
  // another turn.
  if (r == mf::kChangementDeFlux) {
    transform->poserTypeSortie(typeSortie());
    v.fait = true;
    s.reset();
    r = transform->sortir(fournir, taille, s);
    if (r == mf::kChangementDeFlux) {
      transform->poserTypeSortie(typeSortie());
      return v;
    }
  }
  if (mf::echoue(r) || !s) return v;

  s->oterJeton();
  v.livre = v.fait = true;
  std::int64_t t = 0;
  v.tempsConnu = s->temps(t);
  v.temps = v.tempsConnu ? t : 0;
  std::int64_t quantificateur = -1;
  std::uint64_t qp = 0;
  if (s->quantificateur(qp) && static_cast<std::int64_t>(qp) >= 0)
    quantificateur = static_cast<std::int64_t>(qp);
  bool marque = false, predit = false;
  if (referenceLongueActive) {
    std::uint32_t info = 0;
    if (s->infoReferenceLongue(info)) {
      // Low sixteen bits of 0 mean the unit is marked, matching the 0 written with the mark order.
      // Bit 16 means it was predicted from the reference. So 0x10000 says both and 0xFFFF neither.
      marque = (info & 0xFFFFu) == 0;
      predit = (info & 0x10000u) != 0;
    }
  }

  const std::uint8_t* octets = nullptr;
  std::size_t n = 0;
  // An empty sample returns before the order bookkeeping, so a key picture, mark or recovery in
  // flight stays open until a unit with bytes arrives.
  if (!s->ouvrir(&octets, &n) || octets == nullptr || n == 0) {
    s->fermer();
    v.vide = true;
    return v;
  }

  const bool cle = em::estImageCle(formatChoisi, octets, n);
  // An unknown time is 0 here, so it can settle only an order that went with the first picture,
  // whose time is 0 as well.
  const std::int64_t tt = v.temps;
  bool reparation = false, abandon = false, refus = false;
  if (referenceLongueActive) {
    bool perdu = false;
    if (emploiRefuse) {
      emploiRefuse = false;
      refus = true;
    }
    // A unit later than the awaited key picture means that picture's own unit did not come, so the
    // reference is treated as lost.
    if (idrEnVol && tt >= idrEnVolA) {
      idrEnVol = false;
      perdu = tt > idrEnVolA;
    }
    if (marqueEnVol && tt >= marqueEnVolA) {
      marqueEnVol = false;
      // The marked picture came out without its mark, or a later unit came in its place; either
      // way the expected reference is not there.
      perdu = perdu || !marque;
    }
    if (emploiEnVol && tt >= emploiEnVolA) {
      emploiEnVol = false;
      // The recovery holds only if the very picture it was ordered for is predicted from the
      // reference or is a key picture. A key picture needs no repair flag. Anything else ends
      // long-term recovery for this encoder.
      if (tt == emploiEnVolA && (cle || predit)) {
        reparation = predit && !cle;
      } else {
        repriseLongueOfferte = false;
        abandon = true;
      }
    }
    // A mark wins over the other signs. An unmarked key picture clears the reference, because
    // pictures after it no longer refer to what came before.
    if (marque)
      referenceLongueTenue = true;
    else if (perdu || cle)
      referenceLongueTenue = false;
    if ((abandon || refus) && une(em::kJournalRepriseNonTenue))
      agentLog(
          "media foundation: reprise sur reference longue non tenue par l'encodeur — les pertes se "
          "reparent desormais par une image cle pour cet encodeur");
  }

  InfoSortie info;
  info.horodatage = 0;
  info.referenceLongue = referenceLongueActive && marque;
  info.apresInvalidation = reparation;
  info.repriseNonTenue = abandon || refus;
  // The count comparison adds 1 because noterLivraison counts this unit only after the method
  // returns. Clearing ordreIdr lets one unit alone answer the request.
  if (attente.ordreIdr && ((v.tempsConnu && tt >= attente.ordreIdrA) ||
                           livrees() + 1 >= attente.ordreIdrEntree)) {
    info.reponseALOrdre = true;
    attente.ordreIdr = false;
  }
  // During a wait, only units of earlier pictures are late. Outside one, as when recupererSorties
  // drains, each unit missed the call that submitted it.
  if (attente.enAttente && attente.prise)
    info.enRetard = v.tempsConnu ? tt < attente.horodatage : livrees() + 1 < attente.entrees.load();
  else
    info.enRetard = true;
  info.quantificateur = quantificateur;
  // The bytes belong to the open sample, so the callback must finish with them before fermer
  // below.
  if (surSortie) surSortie(octets, n, info);
  s->fermer();
  return v;
}

bool EncodeurMf::recupererSorties(const SurSortie& surSortie) {
  // A synchronous transform is drained inside encoder itself and has no events to announce more.
  if (!transform || !asynchrone) return false;
  attente.echec = false;
  // With no picture waiting, noterLivraison only counts deliveries, and drainerUne flags the units
  // as late.
  attente.enAttente = false;
  attente.tours = 0;
  relever();
  bool une = false;
  for (int i = 0; i < em::kVidangesMax && attente.sortiesPretes > 0; ++i) {
    const Vidange v = drainerUne(surSortie);
    attente.sortiesPretes -= 1;
    noterLivraison(v);
    // Empty samples use up a ready output but do not count as a delivery to the session.
    une = une || (v.livre && !v.vide);
  }
  return une;
}

CompteursEncodeur EncodeurMf::compteurs() const {
  CompteursEncodeur c;
  c.entrees = attente.entrees.load();
  c.sorties = attente.sorties.load();
  c.enRetard = attente.enRetard.load();
  c.refusees = attente.refusees.load();
  c.erreurs = attente.erreurs.load();
  if (convertisseur) {
    // Subtracting the opening reading removes the work a reused converter did for earlier
    // encoders. Without a converter these fields stay 0.
    const MesuresConvertisseur m = convertisseur->mesures() - base;
    c.descenteUs = m.microsCopie;
    c.preparationUs = m.microsConversion;
    c.mesurees = m.dureeGpu;
    c.illisibles = m.lecturesRatees;
    c.nonLues = m.chronosEcrases;
    c.constats = m.delaiAchevement;
    c.constatsNonLus = m.achevementsPerdus;
    c.anneauPlein = m.saturations;
  }
  return c;
}

}  // namespace

bool chaineMediaFoundationDisponible(mf::PlateformeMf& plateforme, bool materiel) {
  if (mf::echoue(plateforme.demarrer())) return false;
  std::vector<std::unique_ptr<mf::ActivationMf>> activations;
  // Looks only for H.264 and activates nothing, so a positive answer means that a candidate is
  // listed, not that opening it will succeed.
  const Hr r = plateforme.enumerer(materiel, FormatVideo::h264, activations);
  return mf::reussi(r) && !activations.empty();
}

bool chaineMediaFoundationDisponible(bool materiel) {
  return chaineMediaFoundationDisponible(mf::plateformeSysteme(), materiel);
}

std::unique_ptr<EncodeurVideo> ouvrirEncodeurMediaFoundation(
    mf::PlateformeMf& plateforme, MemoirePlafonds& memoire, video::Appareil* device,
    TailleImage source, int largeur, int hauteur, int imagesParSeconde, int kbps, bool materiel,
    std::uint8_t formats, std::shared_ptr<ConvertisseurNv12>& convertisseur) {
  // H.265 is tried first, and only on hardware when bit value 2 is set in formats. H.264 is the
  // fallback in all cases: formats equal to 1 starts the loop directly at it.
  const bool hevc = materiel && (formats & 2) != 0;
  const FormatVideo essais[2] = {FormatVideo::h265, FormatVideo::h264};
  for (int i = hevc ? 0 : 1; i < 2; ++i) {
    // Each attempt uses a fresh object, so settings and flags from a failed H.265 opening do not
    // carry over to H.264. The converter is the exception, since it passes through the session's
    // pointer.
    auto e = std::make_unique<EncodeurMf>(plateforme, memoire, materiel, essais[i]);
    if (e->init(device, source, largeur, hauteur, imagesParSeconde, kbps, convertisseur))
      return e;
    // The destructor ends the stream, shuts an asynchronous transform down
    // and releases everything the failed initialisation took.
  }
  return nullptr;
}

std::unique_ptr<EncodeurVideo> ouvrirEncodeurMediaFoundation(
    video::Appareil* device, TailleImage source, int largeur, int hauteur, int imagesParSeconde,
    int kbps, bool materiel, std::uint8_t formats,
    std::shared_ptr<ConvertisseurNv12>& convertisseur) {
  // Fills in the system platform and the cap memory shared by the process, so findings from one
  // encoder are there when the next one opens.
  return ouvrirEncodeurMediaFoundation(mf::plateformeSysteme(), MemoirePlafonds::processus(),
                                       device, source, largeur, hauteur, imagesParSeconde, kbps,
                                       materiel, formats, convertisseur);
}

}  // namespace agent
