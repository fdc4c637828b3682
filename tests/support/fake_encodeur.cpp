/*
 * Simulates a video encoder in memory: encoder refuses a picture or turns it, with the pending
 * orders and misbehaviour flags, into one queue entry, and livrer emits the entries that are due.
 * appel_ is the clock of that queue, advanced by encoder and recupererSorties alike, while
 * entrees_ counts accepted pictures only and seeds each unit's payload. forcerIdr, invalider and
 * reprendreSurReferenceLongue leave a flag that the next accepted picture consumes.
 */
#include "fake_encodeur.h"

#include <algorithm>

namespace test {

namespace {

// graine is taken by reference, so the NALs of one unit continue a single pseudo-random sequence.
// charge counts payload bytes only, without the start code and header.
void ajouterNal(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> entete,
                std::size_t charge, std::uint64_t& graine) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), entete);
  for (std::size_t i = 0; i < charge; ++i) {
    graine = graine * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is used because the low bits of such a generator repeat after a short period.
    auto b = static_cast<std::uint8_t>(graine >> 56);
    // No zero byte in a payload: no start code and no emulation prevention.
    out.push_back(b == 0 ? 0x5A : b);
  }
}

}  // namespace

std::vector<std::uint8_t> uniteAnnexB(agent::FormatVideo format, bool cle, std::uint64_t graine,
                                      std::size_t taille, bool hevcIdrSansPrecedentes) {
  std::vector<std::uint8_t> out;
  out.reserve(taille);
  std::uint64_t g = graine ^ 0xA5A5A5A5A5A5A5A5ull;
  const bool hevc = format == agent::FormatVideo::h265;
  // Counts every byte except the slice payload, so it must match the ajouterNal calls below. An
  // H.264 key picture has 13 + 9 + 5 = 27, so a taille of 4000 leaves 3973 for the slice.
  std::size_t entetes;
  if (hevc)
    entetes = cle ? (4 + 2 + 8) + (4 + 2 + 8) + (4 + 2 + 4) + (4 + 2) : 4 + 2;
  else
    entetes = cle ? (4 + 1 + 8) + (4 + 1 + 4) + (4 + 1) : 4 + 1;
  const std::size_t tranche = taille > entetes ? taille - entetes : 1;
  if (hevc) {
    if (cle) {
      // An HEVC NAL header holds the type in bits 1 to 6 of its first byte, hence the shift.
      ajouterNal(out, {32 << 1, 1}, 8, g);
      ajouterNal(out, {33 << 1, 1}, 8, g);
      ajouterNal(out, {34 << 1, 1}, 4, g);
      ajouterNal(out, {static_cast<std::uint8_t>((hevcIdrSansPrecedentes ? 20 : 19) << 1), 1},
                 tranche, g);
    } else {
      ajouterNal(out, {1 << 1, 1}, tranche, g);
    }
  } else {
    if (cle) {
      ajouterNal(out, {0x67}, 8, g);
      ajouterNal(out, {0x68}, 4, g);
      ajouterNal(out, {0x65}, tranche, g);
    } else {
      ajouterNal(out, {0x41}, tranche, g);
    }
  }
  return out;
}

bool estImageCle(agent::FormatVideo format, const std::uint8_t* octets, std::size_t taille) {
  if (octets == nullptr) return false;
  // Three bytes are enough to match: a four-byte start code is found at its second zero. Parameter
  // sets fall through to the next NAL, and a unit without a slice is not a key picture.
  for (std::size_t i = 0; i + 3 < taille; ++i) {
    if (octets[i] != 0 || octets[i + 1] != 0 || octets[i + 2] != 1) continue;
    const std::uint8_t h = octets[i + 3];
    if (format == agent::FormatVideo::h265) {
      const int type = (h >> 1) & 0x3F;
      if (type < 32) return type >= 16 && type <= 23;
    } else {
      const int type = h & 0x1F;
      if (type >= 1 && type <= 5) return type == 5;
    }
  }
  return false;
}

FakeEncodeur::FakeEncodeur(Reglages r)
    : r_(r), fps_(r.imagesParSeconde), kbps_(r.kbps), plafond_(r.plafond) {}

FakeEncodeur::~FakeEncodeur() {
  detruit = true;
  if (surDestruction) surDestruction();
}

bool FakeEncodeur::reconfigurer(int imagesParSeconde, int kbps) {
  reconfigurations.emplace_back(imagesParSeconde, kbps);
  if (refuserReconfigurer) return false;
  // A refused frame rate also drops the new bit rate: at 30 fps without cadenceAChaud, (60, 8000)
  // changes nothing, while (30, 8000) is accepted.
  if (imagesParSeconde != fps_ && (!r_.cadenceAChaud || refuserCadence)) return false;
  fps_ = imagesParSeconde;
  kbps_ = kbps;
  return true;
}

bool FakeEncodeur::encoder(video::Texture* image, const agent::SurSortie& surSortie,
                           const agent::SurRemise& surRemise) {
  // Refused calls advance the clock too, so units already queued still come out on time.
  ++appel_;
  if (image == nullptr) {
    ++encodagesSansImage;
    if (!prepare_) {
      compteurs_.refusees += 1;
      livrer(surSortie);
      return false;
    }
  } else {
    // Like an encoder that keeps a copy of its input: the frame can go back
    // to the capture at once, and the copy can be encoded again later.
    prepare_ = copierImage(image);
    // The cached fingerprint belongs to the previous image; empreinteDeLaDerniere computes the new
    // one on demand.
    empreinte_ = {};
    if (surRemise && r_.appelerSurRemise) {
      ++remises;
      surRemise();
    }
  }
  // Both refusals return before the pending orders are read, so an IDR order waits for the next
  // accepted picture. An error is served before a plain refusal, one per call.
  if (erreursProchaines > 0) {
    --erreursProchaines;
    compteurs_.erreurs += 1;
    compteurs_.refusees += 1;
    livrer(surSortie);
    return false;
  }
  if (refuserProchaines > 0) {
    --refuserProchaines;
    compteurs_.refusees += 1;
    livrer(surSortie);
    return false;
  }

  ++entrees_;
  compteurs_.entrees += 1;
  EnFile u;
  u.entree = entrees_;
  const int retard = r_.mode == Mode::asynchrone ? std::max(r_.retard, 0) : 0;
  // With retard 1, a picture taken at call 5 is due at call 6. Synchronous mode makes it due now,
  // so the livrer call below emits it.
  u.echeance = appel_ + retard;
  u.appelPris = appel_;
  const bool ouverture = entrees_ == 1;
  const bool ordonnee = idrDemande_;
  idrDemande_ = false;
  if (ordonnee) {
    // idrDemande_ starts true, so the first picture answers an order without forcerIdr.
    // reponseALOrdre is set even when a misbehaviour makes the unit ordinary.
    u.cle = ouverture ? !premiereSortieOrdinaire : !ignorerIdr;
    u.info.reponseALOrdre = true;
    repriseDemandee_ = false;  // the IDR picture repairs on its own
  }
  if (cleSpontaneeProchaine) {
    cleSpontaneeProchaine = false;
    u.cle = true;
  }
  u.info.horodatage = r_.numeroteEntrees ? entrees_ : 0;
  u.info.quantificateur = quantificateur;
  if (apresInvalidation_) {
    apresInvalidation_ = false;
    u.info.apresInvalidation = true;
  }
  if (repriseDemandee_) {
    repriseDemandee_ = false;
    if (repriseLongueNonTenue)
      u.info.repriseNonTenue = true;
    else
      u.info.apresInvalidation = true;
  }
  // Subtracting 1 marks the first picture: with marqueToutesLes at 4, entries 1, 5 and 9 are
  // marked.
  if (r_.capacites.referenceLongue && r_.marqueToutesLes > 0 &&
      (entrees_ - 1) % static_cast<std::uint64_t>(r_.marqueToutesLes) == 0)
    u.info.referenceLongue = true;
  if (!taillesSuivantes.empty()) {
    u.taille = taillesSuivantes.front();
    taillesSuivantes.pop_front();
  } else {
    u.taille = u.cle ? r_.tailleCle : r_.tailleOrdinaire;
  }
  if (perdreProchainesSorties > 0) {
    --perdreProchainesSorties;
    // A lost unit stays in the queue until it is due, then livrer drops it uncounted.
    u.perdue = true;
  }
  if (retard > 0 && !u.perdue) compteurs_.enRetard += 1;
  file_.push_back(u);
  livrer(surSortie);
  return true;
}

void FakeEncodeur::livrer(const agent::SurSortie& surSortie) {
  while (!file_.empty() && file_.front().echeance <= appel_) {
    const EnFile u = file_.front();
    file_.pop_front();
    if (u.perdue) continue;
    // Late: the unit comes out in a later call than the one that took it.
    emettre(u, surSortie, u.appelPris != appel_);
  }
}

void FakeEncodeur::emettre(const EnFile& u, const agent::SurSortie& surSortie, bool enRetard) {
  Sortie s;
  // The last argument gives an ordered HEVC key picture type 19 and a spontaneous one type 20.
  s.octets = uniteAnnexB(r_.format, u.cle, u.entree, u.taille, !u.info.reponseALOrdre);
  s.info = u.info;
  s.info.enRetard = enRetard;
  s.cle = u.cle;
  s.entree = u.entree;
  compteurs_.sorties += 1;
  sorties.push_back(s);
  if (surSortie) surSortie(sorties.back().octets.data(), sorties.back().octets.size(), s.info);
}

bool FakeEncodeur::recupererSorties(const agent::SurSortie& surSortie) {
  ++appel_;
  const std::size_t avant = sorties.size();
  livrer(surSortie);
  return sorties.size() > avant;
}

void FakeEncodeur::forcerIdr() {
  ++ordresIdr;
  idrDemande_ = true;
}

bool FakeEncodeur::invalider(std::uint64_t horodatage) {
  // Only inputs already accepted can be invalidated, so the valid range is 1 to entrees_.
  if (!r_.capacites.invalidation || refuserInvalidation || horodatage == 0 ||
      horodatage > entrees_)
    return false;
  invalidations.push_back(horodatage);
  apresInvalidation_ = true;
  return true;
}

bool FakeEncodeur::reprendreSurReferenceLongue() {
  ++reprisesLongues;
  if (!r_.capacites.referenceLongue || refuserRepriseLongue) return false;
  repriseDemandee_ = true;
  return true;
}

bool FakeEncodeur::reposerPlafond(plafond_image::Unite unite) {
  reposes.push_back(unite);
  if (!reposerPlafondAccepte) return false;
  plafond_.unite = unite;
  plafond_.uniteSure = true;
  return true;
}

plafond_image::Decision FakeEncodeur::retenirPlafond(plafond_image::Verdict verdict) {
  verdicts.push_back(verdict);
  return decisionPlafond;
}

void FakeEncodeur::trameRefusee() {
  ++tramesRefusees;
  // Without a prepared copy, encoder(nullptr) is refused until a new image arrives.
  prepare_ = false;
  copie_.clear();
  empreinte_ = {};
}

agent::Empreinte FakeEncodeur::empreinteDeLaDerniere() {
  if (!prepare_ || copie_.empty()) return {};
  if (!empreinte_.connue) {
    const auto octets = static_cast<std::uint32_t>(largeur_) * 4;
    empreinte_ = {agent::empreinte::hacherImage(copie_.data(), octets,
                                                static_cast<std::uint32_t>(largeur_),
                                                static_cast<std::uint32_t>(hauteur_), octets),
                  true};
  }
  return empreinte_;
}

}  // namespace test
