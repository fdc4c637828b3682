// The per-adapter cap memory, the platform's one-time start and the small
// rules of the Media Foundation encoder that need no transform.
#include <algorithm>

#include "agent/journal_agent.h"
#include "video/encodeur_mf.h"

namespace mf {

// call_once runs demarrerSysteme a single time per platform object, and concurrent callers wait
// for it, so the result they read afterwards is complete. A failure is kept like a success: later
// calls return the same code with no new attempt and no second log line.
Hr PlateformeMf::demarrer() {
  std::call_once(demarrage_, [this] {
    resultatDemarrage_ = demarrerSysteme();
    if (echoue(resultatDemarrage_))
      agentLog("media foundation: MFStartup a echoue (0x%08lx)",
               static_cast<unsigned long>(static_cast<std::uint32_t>(resultatDemarrage_)));
  });
  return resultatDemarrage_;
}

}  // namespace mf

namespace agent {

// The caller must hold mutex_ and drop the reference with it, because a slot can be reused. A miss
// wipes and claims the slot at suivant_, which turns through 0 to 7, so even a plain read creates
// a record. A ninth distinct key replaces the oldest inserted one, however recently it was used.
MemoirePlafonds::Enregistrement& MemoirePlafonds::trouver(const Cle& cle) {
  for (Enregistrement& e : enregistrements_)
    if (e.utilise && e.luid == cle.luid && e.chaine == cle.chaine && e.format == cle.format)
      return e;
  Enregistrement& e = enregistrements_[suivant_];
  suivant_ = (suivant_ + 1) % 8;
  e = Enregistrement{};
  e.utilise = true;
  e.luid = cle.luid;
  e.chaine = cle.chaine;
  e.format = cle.format;
  return e;
}

MemoirePlafonds::Lecture MemoirePlafonds::lire(const Cle& cle, std::int64_t maintenant) {
  std::lock_guard<std::mutex> verrou(mutex_);
  const Enregistrement& e = trouver(cle);
  Lecture l;
  // At exactly jusquA the cap is free again. retraitMs is left as it is, so that a later failure
  // can still double it.
  if (e.retraitMs > 0 && maintenant < e.jusquA) {
    l.capLibre = false;
    l.capOctets = e.octets;
    l.retraitRestantMs = e.jusquA - maintenant;
  } else {
    l.capLibre = true;
    l.capOctets = e.octets;
    l.capDebitConstant = e.premierEchec;
    l.capDejaTenu = e.tenu;
  }
  return l;
}

// The first nonTenu only sets premierEchec, which lire reports as capDebitConstant. The next one
// clears it and opens a withdrawal, so each withdrawal takes two failures.
plafond_image::Decision MemoirePlafonds::retenir(const Cle& cle, plafond_image::Verdict verdict,
                                                 std::int64_t maintenant) {
  std::lock_guard<std::mutex> verrou(mutex_);
  Enregistrement& e = trouver(cle);
  switch (verdict) {
    case plafond_image::Verdict::luEnOctets:
      e.octets = true;
      e.tenu = false;
      break;
    case plafond_image::Verdict::nonTenu:
      e.tenu = false;
      if (e.premierEchec) {
        e.premierEchec = false;
        // Successive withdrawals last 60000, 120000, 240000, 480000, then 600000, since 960000 is
        // clamped. A failure while one still runs keeps its length and only moves its end.
        if (e.retraitMs <= 0)
          e.retraitMs = 60000;
        else if (maintenant >= e.jusquA)
          e.retraitMs = std::min<std::int64_t>(e.retraitMs * 2, 600000);
        e.jusquA = maintenant + e.retraitMs;
      } else {
        e.premierEchec = true;
      }
      break;
    case plafond_image::Verdict::tenu:
      e.tenu = true;
      // The next withdrawal starts again from 60000. premierEchec stays, so the mode in which the
      // cap held is kept.
      e.retraitMs = 0;
      return {true, e.premierEchec, 0};
    default:
      break;
  }
  // luEnOctets and the default case also arrive here: neither lifts a withdrawal still running.
  if (e.retraitMs > 0 && maintenant < e.jusquA) return {false, false, e.jusquA - maintenant};
  return {true, e.premierEchec, 0};
}

MemoirePlafonds& MemoirePlafonds::processus() {
  static MemoirePlafonds memoire;
  return memoire;
}

namespace encodeur_mf {

bool estImageCle(FormatVideo format, const std::uint8_t* o, std::size_t n) {
  if (o == nullptr || n < 4) return false;
  // A start code at i counts while at least 4 bytes remain after i.
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    // A four-byte start code 00 00 00 01 matches at its second byte.
    if (o[i] != 0 || o[i + 1] != 0 || o[i + 2] != 1) continue;
    const std::uint8_t entete = o[i + 3];
    if (format == FormatVideo::h265) {
      // 0x26 gives type 19, a key picture; 0x40 gives 32, a parameter set, which is skipped. The
      // first slice found decides.
      const int type = (entete >> 1) & 0x3F;
      if (type >= 32) continue;
      return type >= 16 && type <= 23;
    }
    // 0x67 gives 7 and is skipped, 0x65 gives 5 and answers true, 0x41 gives 1 and answers false.
    const int type = entete & 0x1F;
    if (type < 1 || type > 5) continue;
    return type == 5;
  }
  return false;
}

// One frame period, at most 30000: 60 images give 16666, while 30 would give 33333 and is clamped.
std::uint64_t borneAttente(int imagesParSeconde) {
  if (imagesParSeconde < 1) return 30000;
  return std::min<std::uint64_t>(1000000u / static_cast<std::uint64_t>(imagesParSeconde), 30000);
}

namespace {
// 20000 kbps at 60 images gives 666666 bits, or 83333 bytes after the callers' shift by 3. A
// negative rate counts as 0 and a rate below 1 image as 30.
std::uint64_t deuxImagesEnBits(int kbps, int imagesParSeconde) {
  const std::uint64_t f = imagesParSeconde < 1 ? 30u : static_cast<std::uint64_t>(imagesParSeconde);
  return static_cast<std::uint64_t>(std::max(kbps, 0)) * 2000u / f;
}
}  // namespace

std::uint32_t tamponParImage(int kbps, int imagesParSeconde, bool octets) {
  std::uint64_t v = deuxImagesEnBits(kbps, imagesParSeconde);
  if (octets) v >>= 3;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

std::uint64_t plafondOctets(int kbps, int imagesParSeconde) {
  return deuxImagesEnBits(kbps, imagesParSeconde) >> 3;
}

}  // namespace encodeur_mf

// Drains the queue without blocking, up to kEvenementsParLecture events per call, and adds them to
// the counters in attente. Each kind of failure is logged once per bit of journalises; without
// that pointer the bits last for this call only.
void releverEvenements(AttenteSortie& attente, PiloteMf& pilote) {
  if (pilote.evenements == nullptr) return;
  std::uint32_t bidon = 0;
  std::uint32_t& journalises = pilote.journalises ? *pilote.journalises : bidon;
  for (int i = 0; i < encodeur_mf::kEvenementsParLecture; ++i) {
    mf::Evenement e;
    const mf::Hr r = pilote.evenements->lireEvenement(e);
    if (r == mf::kPasDEvenement) return;
    // A success code that brings no event is treated as a failed read, which ends the loop.
    if (mf::echoue(r) || !e.present) {
      if (!(journalises & encodeur_mf::kJournalLectureEvenements)) {
        journalises |= encodeur_mf::kJournalLectureEvenements;
        agentLog("media foundation: lecture des evenements de l'encodeur en echec (0x%08lx)",
                 static_cast<unsigned long>(static_cast<std::uint32_t>(r)));
      }
      attente.erreurs.fetch_add(1);
      attente.echec = true;
      return;
    }
    switch (e.type) {
      case mf::kEvenementBesoinEntree:
        attente.demandes += 1;
        break;
      case mf::kEvenementSortiePrete:
        attente.sortiesPretes += 1;
        break;
      case mf::kEvenementErreur:
        if (!(journalises & encodeur_mf::kJournalErreurTransform)) {
          journalises |= encodeur_mf::kJournalErreurTransform;
          agentLog("media foundation: l'encodeur materiel signale une erreur (0x%08lx)",
                   static_cast<unsigned long>(static_cast<std::uint32_t>(e.statut)));
        }
        attente.erreurs.fetch_add(1);
        attente.echec = true;
        return;
      default:
        break;
    }
  }
}

}  // namespace agent
