/*
 * Prepares one NV12 image at a time for an encoder, either in a slot of a ring of three targets or
 * in a memory buffer filled by the processor. reprendreOuFabriquer settles the path once per
 * converter, and surProcesseur then steers the later calls. On the ring path, preparerPlace picks
 * a slot, convertir fills it between its queries, and the slot becomes courante only on success.
 * Timing and completion results are collected on later calls, so a conversion does not wait for
 * its own figures. Each new preparation invalidates the cached fingerprint, which
 * empreinteDeLImage recomputes on demand.
 */
#include "video/convertisseur_nv12.h"

#include <chrono>

#include "agent/journal_agent.h"

namespace anneau_images {

// Tries the two slots after the last choice, then that choice itself: with derniere at 2 the order
// is 0, 1, 2. The prepared slot is passed over even when its count is zero, because its image may
// still be wanted.
std::int32_t choisirPlace(Anneau<3>& anneau) {
  const std::int32_t c = anneau.derniere;
  for (std::int32_t i : {1, 2, 0}) {
    const std::int32_t s = (c + i) % 3;
    if (s == anneau.courante) continue;
    if (anneau.enCours[static_cast<std::size_t>(s)].load() == 0) return s;
  }
  // Falls back on overwriting the prepared image. The range test comes first because courante is
  // -1 when nothing is prepared, which would index outside the array.
  if (anneau.courante >= 0 && anneau.courante < 3 &&
      anneau.enCours[static_cast<std::size_t>(anneau.courante)].load() == 0)
    return anneau.courante;
  anneau.saturations.fetch_add(1);
  anneau.courante = -1;
  return -1;
}

}  // namespace anneau_images

namespace agent {

// A null ring or a place outside 0..2 makes a token that counts nothing. The destructor repeats
// the same test on the same members, so each increment gets exactly one decrement. The shared
// pointer keeps the counts alive for a token that outlasts the converter.
PlaceTenue::PlaceTenue(std::shared_ptr<anneau_images::Anneau<3>> anneau, std::int32_t place)
    : anneau_(std::move(anneau)), place_(place) {
  if (anneau_ && place_ >= 0 && place_ < 3)
    anneau_->enCours[static_cast<std::size_t>(place_)].fetch_add(1);
}

PlaceTenue::~PlaceTenue() {
  if (anneau_ && place_ >= 0 && place_ < 3)
    anneau_->enCours[static_cast<std::size_t>(place_)].fetch_sub(1);
}

const char* texteVerdictReprise(VerdictReprise v) {
  switch (v) {
    case VerdictReprise::reprise: return "reprise de l'encodeur precedent";
    case VerdictReprise::neuve: return "neuve";
    case VerdictReprise::captureNeuve: return "neuve : capture neuve";
    case VerdictReprise::autreTailleEcran: return "neuve : ecran d'une autre taille";
    case VerdictReprise::autreDefinition: return "neuve : autre definition";
    case VerdictReprise::voieProcesseurRefusee:
      return "neuve : voie du processeur refusee a cette chaine";
    case VerdictReprise::placesTenues: return "neuve : places tenues par l'encodeur precedent";
  }
  // Reached only by a value outside the enumeration, since each named case returns.
  return "neuve";
}

// The counters are unsigned, so b must be an earlier snapshot of the same converter; a later one
// would wrap around to huge values.
MesuresConvertisseur operator-(MesuresConvertisseur a, const MesuresConvertisseur& b) {
  a.microsCopie -= b.microsCopie;
  a.microsConversion -= b.microsConversion;
  a.dureeGpu -= b.dureeGpu;
  a.lecturesRatees -= b.lecturesRatees;
  a.chronosEcrases -= b.chronosEcrases;
  a.delaiAchevement -= b.delaiAchevement;
  a.achevementsPerdus -= b.achevementsPerdus;
  a.saturations -= b.saturations;
  return a;
}

ConvertisseurNv12::ConvertisseurNv12(std::unique_ptr<MoteurNv12> moteur, bool surProcesseurVoie,
                                     Origine o, const port::Horloge& horloge)
    : origine(o),
      surProcesseur(surProcesseurVoie),
      source(o.source),
      encodee(o.encodee),
      moteur_(std::move(moteur)),
      horloge_(horloge) {}

std::uint64_t ConvertisseurNv12::maintenantUs() const {
  const auto t = std::chrono::duration_cast<std::chrono::microseconds>(
      horloge_.maintenant().time_since_epoch());
  // A clock reading before its epoch becomes 0, because a negative count cast to unsigned would
  // turn into an enormous time.
  return t.count() < 0 ? 0 : static_cast<std::uint64_t>(t.count());
}

// The order matters: the null test protects the reads that follow, and when several reasons apply
// the first one is reported. A software encoder may take over either path; only a hardware one
// refuses the processor path.
VerdictReprise ConvertisseurNv12::verdictReprise(const ConvertisseurNv12* existant,
                                                 video::Appareil* peripherique,
                                                 TailleImage sourceVoulue,
                                                 TailleImage encodeeVoulue, bool materiel) {
  if (existant == nullptr) return VerdictReprise::neuve;
  if (existant->origine.peripherique != peripherique) return VerdictReprise::captureNeuve;
  if (existant->origine.source != sourceVoulue) return VerdictReprise::autreTailleEcran;
  if (existant->origine.encodee != encodeeVoulue) return VerdictReprise::autreDefinition;
  if (materiel && existant->origine.surProcesseur) return VerdictReprise::voieProcesseurRefusee;
  // A converter on the processor path has no ring, hence the test. A single held slot is enough to
  // refuse the takeover.
  if (existant->anneau) {
    for (const auto& n : existant->anneau->enCours)
      if (n.load() > 0) return VerdictReprise::placesTenues;
  }
  return VerdictReprise::reprise;
}

void ConvertisseurNv12::moissonnerAchevements() {
  anneau_requetes::relever(anneauAchevements(), maintenantUs(),
                           [this](int k, bool& fait) { return moteur_->lireAchevement(k, fait); });
}

anneau_requetes::Etat ConvertisseurNv12::anneauAchevements() {
  return anneau_requetes::Etat{achevementEnVol,   soumisMicros,    achevementSuivant,
                               achevementDernier, delaiAchevement, achevementsPerdus};
}

void ConvertisseurNv12::moissonnerChronos() {
  using L = MoteurNv12::Lecture;
  for (int i = 0; i < 4; ++i) {
    // Starts at the slot that will be reused next, which is the oldest: with chronoSuivant at 2
    // the order is 2, 3, 0, 1.
    const int j = (chronoSuivant + i) % 4;
    if (!chronoEnVol[j]) continue;
    std::uint64_t frequence = 0;
    bool disjoint = true;
    const L d = moteur_->lireDisjoint(j, frequence, disjoint);
    // The slot stays marked in flight, so a later pass reads it again.
    if (d == L::pasPrete) continue;
    if (d == L::echec) {
      chronoEnVol[j] = false;
      lecturesRatees += 1;
      continue;
    }
    std::uint64_t debut = 0, fin = 0;
    const L a = moteur_->lireHorodatage(j, false, debut);
    const L b = moteur_->lireHorodatage(j, true, fin);
    // Tested before failure: while either timestamp is pending the slot is kept, and both are read
    // again on a later pass.
    if (a == L::pasPrete || b == L::pasPrete) continue;
    chronoEnVol[j] = false;
    if (a == L::echec || b == L::echec) {
      lecturesRatees += 1;
      continue;
    }
    // A disjoint interval, a zero frequency or an end before the start gives no usable duration,
    // so it counts as a failed reading and stays out of the histogram.
    if (!disjoint && frequence != 0 && fin >= debut) {
      // Whole seconds and remainder are converted separately, so a long interval does not overflow
      // 64 bits when multiplied by a million. With 25,000,000 ticks at 10,000,000 per second, 2
      // gives 2,000,000 and the remainder 5,000,000 gives 500,000, hence 2,500,000 microseconds.
      const std::uint64_t e = fin - debut;
      const std::uint64_t us =
          e / frequence * 1000000u +
          static_cast<std::uint64_t>(static_cast<unsigned __int128>(e % frequence) * 1000000u /
                                     frequence);
      dureeGpu.ajouter(us);
    } else {
      lecturesRatees += 1;
    }
  }
}

// Once the input view is open there is no early return, so fermerEntree always matches
// ouvrirEntree. The guards come before any query slot is taken, so a refused call leaves the query
// rings untouched.
bool ConvertisseurNv12::convertir(video::Texture* texture, std::int32_t place) {
  if (surProcesseur || !moteur_ || texture == nullptr || place < 0 || place > 2) return false;
  if (!moteur_->ouvrirEntree(texture)) return false;
  if (achevementDispo) moissonnerAchevements();
  int j = -1;
  if (chronoDispo) {
    // Collecting first gives the slot about to be reused a last chance to deliver its result. If
    // it is still in flight afterwards, its measurement is lost and counted in chronosEcrases.
    moissonnerChronos();
    j = chronoSuivant;
    chronoSuivant = (j + 1) % 4;
    if (chronoEnVol[j]) chronosEcrases += 1;
    chronoEnVol[j] = true;
    moteur_->commencerChrono(j);
  }
  const bool ok = moteur_->blit(place);
  // Ended even when the blit failed, since the queries were begun and the slot is already marked
  // in flight.
  if (j >= 0) moteur_->terminerChrono(j);
  // Signalled after the blit so that its completion covers that work; a failed blit takes no
  // completion slot.
  if (ok && achevementDispo) {
    moteur_->signalerAchevement(anneau_requetes::prendre(anneauAchevements(), maintenantUs()));
  }
  moteur_->fermerEntree();
  return ok;
}

std::int32_t ConvertisseurNv12::preparerPlace(video::Texture* texture) {
  empreinteValide = false;
  const std::uint64_t t0 = maintenantUs();
  // Called on every exit, so refused images also add their time to microsConversion.
  auto compter = [&] { microsConversion.fetch_add(maintenantUs() - t0); };
  if (surProcesseur || !anneau) {
    compter();
    return -1;
  }
  const std::int32_t place = anneau_images::choisirPlace(*anneau);
  if (place < 0) {
    compter();
    return -1;
  }
  // Recorded before the conversion, so after a failure the search starts from the following slot.
  anneau->derniere = place;
  if (!convertir(texture, place)) {
    // A failed conversion leaves nothing prepared, not even the image of an earlier call.
    anneau->courante = -1;
    compter();
    return -1;
  }
  anneau->courante = place;
  compter();
  return place;
}

bool ConvertisseurNv12::preparerSurProcesseur(video::Texture* texture) {
  empreinteValide = false;
  if (!surProcesseur || !moteur_ || texture == nullptr) return false;
  // Dropped before any step that can fail, so a refused image never leaves the previous one
  // looking current.
  moteur_->oublierTampon();
  const TailleImage t = moteur_->tailleDe(texture);
  // tailleTransit holds the size of the existing staging texture and goes back to empty when
  // creation fails. A later image of nonzero size therefore differs from it and tries the creation
  // again, while the flag keeps the log to one line.
  if (t != tailleTransit) {
    moteur_->libererTransit();
    tailleTransit = {};
    if (t.largeur > 0 && t.hauteur > 0 && moteur_->creerTransit(t)) {
      tailleTransit = t;
    } else {
      if (!transitRefuseeSignalee) {
        transitRefuseeSignalee = true;
        agentLog(
            "media foundation: texture de transit refusee (%dx%d) — images refusees jusqu'a la "
            "reouverture de l'encodeur",
            t.largeur, t.hauteur);
      }
      return false;
    }
  }
  const std::uint64_t t0 = maintenantUs();
  const std::uint8_t* donnees = nullptr;
  std::size_t pas = 0;
  const bool lu = moteur_->copierEtOuvrir(texture, &donnees, &pas);
  // This instant ends the copy time and starts the conversion time, so the two counters do not
  // overlap. A failed copy still counts in the first.
  const std::uint64_t t1 = maintenantUs();
  microsCopie.fetch_add(t1 - t0);
  if (!lu) return false;
  bool ok = false;
  const std::size_t taille = tailleNv12(encodee);
  if (taille != 0) {
    if (std::uint8_t* tampon = moteur_->ouvrirTampon(taille)) {
      ok = preparerNv12SurProcesseur(donnees, pas, t.largeur, t.hauteur, encodee, travail, tampon,
                                     taille);
      // The buffer is closed whatever the outcome and is kept as the prepared image only when the
      // conversion succeeded.
      moteur_->fermerTampon(ok, taille);
    }
  }
  moteur_->fermerLecture();
  microsConversion.fetch_add(maintenantUs() - t1);
  return ok;
}

bool ConvertisseurNv12::imageGardee() const {
  if (surProcesseur) return moteur_ && moteur_->tamponGarde();
  return anneau && anneau->courante != -1;
}

void ConvertisseurNv12::oublierImage() {
  empreinteValide = false;
  if (surProcesseur) {
    if (moteur_) moteur_->oublierTampon();
  } else if (anneau) {
    anneau->courante = -1;
  }
}

// Only a complete hash is cached; each failure returns an empty result and leaves empreinteValide
// false, so the next call tries again.
Empreinte ConvertisseurNv12::empreinteDeLImage() {
  if (empreinteValide) return {empreinte, true};
  if (!imageGardee()) return {};
  std::uint64_t h = 0;
  if (surProcesseur) {
    // The buffer is packed without row padding and its sides are rounded down to even: 1367 x 769
    // is hashed as 1366 x 768. Chroma starts right after the w x hh luma bytes and takes half as
    // many, hence the 3/2 in the length test.
    const std::size_t w = static_cast<std::size_t>(encodee.largeur & ~1);
    const std::size_t hh = static_cast<std::size_t>(encodee.hauteur & ~1);
    const std::uint8_t* d = nullptr;
    std::size_t longueur = 0;
    if (encodee.largeur <= 1 || encodee.hauteur <= 1) return {};
    if (!moteur_->ouvrirTamponGarde(&d, &longueur)) return {};
    const bool assez = d != nullptr && longueur >= w * hh * 3 / 2;
    if (assez)
      h = empreinte::hacherNv12(d, d + w * hh, w, static_cast<std::uint32_t>(w),
                                static_cast<std::uint32_t>(hh));
    moteur_->fermerTamponGarde();
    if (!assez) return {};
  } else {
    if (encodee.largeur <= 0 || encodee.hauteur <= 0) return {};
    // The transform must not reuse the target while it is read back.
    PlaceTenue tenue(anneau, anneau->courante);
    const std::uint8_t* d = nullptr;
    std::size_t pas = 0;
    if (!moteur_->ouvrirCible(anneau->courante, &d, &pas)) return {};
    const auto w = static_cast<std::uint32_t>(encodee.largeur);
    const auto hh = static_cast<std::uint32_t>(encodee.hauteur);
    const bool assez = d != nullptr && pas >= w;
    // Here rows are pas bytes apart, so chroma starts after hh full strides rather than after w x
    // hh bytes.
    if (assez) h = empreinte::hacherNv12(d, d + static_cast<std::size_t>(hh) * pas, pas, w, hh);
    moteur_->fermerCible();
    if (!assez) return {};
  }
  empreinte = h;
  empreinteValide = true;
  return {h, true};
}

AttenteTravail ConvertisseurNv12::travailEnAttente() {
  // Without completion queries nothing can be known, so the second value is false; it is true
  // whenever the first comes from the queries.
  if (!achevementDispo) return {false, false};
  moissonnerAchevements();
  const bool enVol = anneau_requetes::enAttente(anneauAchevements());
  return {enVol, true};
}

MesuresConvertisseur ConvertisseurNv12::mesures() const {
  MesuresConvertisseur m;
  m.microsCopie = microsCopie.load();
  m.microsConversion = microsConversion.load();
  m.dureeGpu = dureeGpu;
  m.lecturesRatees = lecturesRatees;
  m.chronosEcrases = chronosEcrases;
  m.delaiAchevement = delaiAchevement;
  m.achevementsPerdus = achevementsPerdus;
  // This counter lives in the ring, which the processor path does not have.
  m.saturations = anneau ? anneau->saturations.load() : 0;
  return m;
}

std::shared_ptr<ConvertisseurNv12> reprendreOuFabriquer(
    std::shared_ptr<ConvertisseurNv12>& existant, video::Appareil* peripherique,
    TailleImage source, TailleImage encodee, bool materiel, FabriqueMoteurNv12& fabrique,
    const port::Horloge& horloge, VerdictReprise& verdict) {
  verdict = ConvertisseurNv12::verdictReprise(existant.get(), peripherique, source, encodee,
                                              materiel);
  if (verdict == VerdictReprise::reprise) return existant;
  // Lets go of the old converter before building the new one, so that its resources can be freed
  // first if no one else shares it.
  existant.reset();
  bool chronos = false, achevements = false;
  std::int32_t traitements = 1;
  if (auto m = fabrique.moteurVideo(peripherique, source, encodee, chronos, achevements,
                                    traitements)) {
    auto c = std::make_shared<ConvertisseurNv12>(
        std::move(m), false, ConvertisseurNv12::Origine{peripherique, source, encodee, false},
        horloge);
    c->chronoDispo = chronos;
    c->achevementDispo = achevements;
    c->traitementsAutomatiques = traitements;
    c->anneau = std::make_shared<anneau_images::Anneau<3>>();
    return c;
  }
  // A hardware encoder gets no processor path, in line with the verdict that refuses it at
  // takeover.
  if (materiel) return nullptr;
  // An empty source size counts as a refused staging texture without asking the factory.
  bool transitRefuse = source.largeur <= 0 || source.hauteur <= 0;
  std::unique_ptr<MoteurNv12> m;
  if (!transitRefuse) m = fabrique.moteurProcesseur(peripherique, source, transitRefuse);
  if (!m) {
    if (transitRefuse)
      agentLog("media foundation: texture de transit refusee (%dx%d)", source.largeur,
               source.hauteur);
    return nullptr;
  }
  auto c = std::make_shared<ConvertisseurNv12>(
      std::move(m), true, ConvertisseurNv12::Origine{peripherique, source, encodee, true}, horloge);
  // The engine arrives with a staging texture of this size, so a first image of the same size does
  // not recreate it.
  c->tailleTransit = source;
  agentLog(
      "media foundation: conversion sur processeur (pas de moteur video) — source %dx%d, encodee "
      "%dx%d",
      source.largeur, source.hauteur, encodee.largeur, encodee.hauteur);
  return c;
}

}  // namespace agent
