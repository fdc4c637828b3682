/*
 * Pulls sound packets from a source, mixes them to mono, converts their rate and feeds the
 * assembler, which calls the block callback. Each pass first checks, about twice a second, whether
 * the default output has changed and reopens on it, then reads at most one packet. A run of sound
 * is closed with silence when packets stop, the output changes or the stream becomes invalid.
 * ouvrir() must come first, as it starts the source.
 */
#include "sound/capture_audio.h"

#include <cstring>

#include "agent/journal_agent.h"

namespace audio {

namespace {

constexpr std::uint16_t kEtiquettePcm = 1;
constexpr std::uint16_t kEtiquetteFlottant = 3;
constexpr std::uint16_t kEtiquetteExtensible = 0xFFFE;
constexpr std::uint8_t kData4Base[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// A run ends when no packet came for this long (100-ns units): 30 ms.
constexpr std::int64_t kFinDeCourse = 300'000;
constexpr std::uint64_t kIntervalleSortieMs = 499;

const char* texteFormat(FormatEchantillon f) {
  return f == FormatEchantillon::entier16 ? "entier" : "flottant";
}

}  // namespace

std::int64_t convertir100ns(std::int64_t compteur, std::int64_t frequence) {
  if (frequence <= 0) frequence = 1;
  // Whole seconds and remainder are scaled apart so that a large counter does not overflow: 10
  // ticks at 3 Hz give 30,000,000 + 3,333,333.
  return (compteur / frequence) * 10'000'000 + (compteur % frequence) * 10'000'000 / frequence;
}

const char* nomRaisonSilence(RaisonSilence raison) {
  switch (raison) {
    case RaisonSilence::aucune: return "aucune";
    case RaisonSilence::aucunPeripherique: return "aucun peripherique de sortie";
    case RaisonSilence::captureRefusee: return "capture refusee par le systeme";
    case RaisonSilence::formatNonPrisEnCharge: return "format de son du PC non pris en charge";
  }
  return "inconnue";
}

JugementFormat jugerFormat(const FormatMelange& f) {
  JugementFormat j;
  std::uint32_t etiquette = f.etiquette;
  if (f.etiquette == kEtiquetteExtensible) {
    // An extensible format carries its real tag in data1. It counts only if the extension is long
    // enough to hold the whole identifier and the other fields match the common base; otherwise
    // the format is refused with sousFormat left at 0.
    const bool base = f.tailleExtension >= 22 && f.data1 < 0x10000 && f.data2 == 0x0000 &&
                      f.data3 == 0x0010 && std::memcmp(f.data4, kData4Base, 8) == 0;
    if (!base) return j;
    etiquette = f.data1;
    j.sousFormat = static_cast<std::uint16_t>(f.data1);
  }
  if (f.frequence < 8000 || f.frequence > 384000 || f.canaux < 1) return j;
  if (etiquette == kEtiquetteFlottant && f.bits == 32) {
    j.accepte = true;
    j.format = FormatEchantillon::flottant32;
  } else if (etiquette == kEtiquettePcm && f.bits == 16) {
    j.accepte = true;
    j.format = FormatEchantillon::entier16;
  }
  return j;
}

void melangerEnMono(const std::uint8_t* donnees, std::uint32_t trames, std::uint32_t canaux,
                    FormatEchantillon format, std::vector<float>& sortie) {
  sortie.resize(trames);
  // Packets flagged silent arrive here without data: as many zeros as frames keep the sample
  // count, and so the block times, moving.
  if (canaux == 0 || !donnees) {
    std::fill(sortie.begin(), sortie.end(), 0.0f);
    return;
  }
  const float inverse = 1.0f / static_cast<float>(canaux);
  if (format == FormatEchantillon::entier16) {
    for (std::uint32_t t = 0; t < trames; ++t) {
      float somme = 0;
      for (std::uint32_t c = 0; c < canaux; ++c) {
        std::int16_t s;
        std::memcpy(&s, donnees + (static_cast<std::size_t>(t) * canaux + c) * 2, 2);
        // Stereo samples 16384 and -8192 become 0.5 and -0.25; their sum 0.25 times inverse 0.5
        // gives 0.125.
        somme += static_cast<float>(s) * (1.0f / 32768.0f);
      }
      sortie[t] = somme * inverse;
    }
  } else {
    for (std::uint32_t t = 0; t < trames; ++t) {
      float somme = 0;
      for (std::uint32_t c = 0; c < canaux; ++c) {
        float s;
        std::memcpy(&s, donnees + (static_cast<std::size_t>(t) * canaux + c) * 4, 4);
        somme += s;
      }
      sortie[t] = somme * inverse;
    }
  }
}

CaptureAudio::CaptureAudio(std::uint32_t canaux, std::uint32_t frequence)
    : CaptureAudio(canaux, frequence, creerSourcePaquets()) {}

CaptureAudio::CaptureAudio(std::uint32_t canaux, std::uint32_t frequence,
                           std::unique_ptr<SourcePaquets> source)
    : source_(std::move(source)), canaux_(canaux), frequence_(frequence) {}

CaptureAudio::~CaptureAudio() { fermer(); }

bool CaptureAudio::ouvrir() {
  if (!demarre_) {
    demarre_ = true;  // fermer() balances whatever the source managed to join
    if (!source_->demarrer()) {
      raison_ = RaisonSilence::captureRefusee;
      return false;
    }
  }
  return ouvrirDefaut();
}

std::wstring CaptureAudio::idDefaut() { return source_->idDefaut(); }

// Prepares the default output, judges its format, then launches it. id_ is set only once all three
// succeed; after a failure it stays empty, so the next look in passe() sees a different id and
// tries again.
bool CaptureAudio::ouvrirDefaut() {
  if (ouvert_) fermerFlux();
  id_.clear();
  ouvert_ = false;
  std::wstring id;
  FormatMelange f;
  switch (source_->preparer(id, f)) {
    case Preparation::aucunPeripherique: raison_ = RaisonSilence::aucunPeripherique; return false;
    case Preparation::refusee: raison_ = RaisonSilence::captureRefusee; return false;
    case Preparation::prete: break;
  }
  // Those retries would repeat the same refusal in the log twice a second, so it is written once
  // per device id until an opening succeeds.
  const bool dejaDit = refusDit_ && idRefus_ == id;
  const JugementFormat j = jugerFormat(f);
  if (!j.accepte) {
    raison_ = RaisonSilence::formatNonPrisEnCharge;
    if (!dejaDit)
      agentLog("audio: format du melangeur non pris en charge (etiquette 0x%04x, sous-format 0x%04x, "
               "%u bits, %lu Hz, %u canaux) — pas de son",
               static_cast<unsigned>(f.etiquette), static_cast<unsigned>(j.sousFormat),
               static_cast<unsigned>(f.bits), static_cast<unsigned long>(f.frequence),
               static_cast<unsigned>(f.canaux));
    refusDit_ = true;
    idRefus_ = id;
    // The source has prepared a stream that will not be launched, so it is told to give it up.
    source_->abandonner();
    return false;
  }
  canaux_ = f.canaux;
  frequence_ = f.frequence;
  format_ = j.format;
  const Lancement l = source_->lancer();
  if (l.etat != Lancement::Etat::lance) {
    raison_ = RaisonSilence::captureRefusee;
    if (l.etat == Lancement::Etat::initialisationRefusee) {
      if (!dejaDit) agentLog("audio: initialisation refusee (0x%08lx)", static_cast<unsigned long>(l.code));
      refusDit_ = true;
      idRefus_ = id;
    }
    return false;
  }
  id_ = std::move(id);
  ouvert_ = true;
  raison_ = RaisonSilence::aucune;
  refusDit_ = false;
  idRefus_.clear();
  conversion_ = ConversionFrequence(frequence_);
  premierPaquet_ = true;
  finDernierPaquet_ = source_->maintenant();
  // Opening counts as a look at the default output, so passe() asks again only 500 ms later.
  derniereVue_ = source_->tickMs();
  vueFaite_ = true;
  if (conversion_.identite())
    agentLog("audio: capture ouverte (%u Hz, %u canaux, %s) — 48000 Hz, sans conversion",
             static_cast<unsigned>(frequence_), static_cast<unsigned>(canaux_), texteFormat(format_));
  else
    agentLog("audio: capture ouverte (%u Hz, %u canaux, %s) — convertie en 48000 Hz",
             static_cast<unsigned>(frequence_), static_cast<unsigned>(canaux_), texteFormat(format_));
  return true;
}

void CaptureAudio::tourner(const std::function<bool()>& keepGoing, const RappelBloc& onBlock) {
  while (keepGoing()) {
    // Waits only when a pass had nothing to hand on, so queued packets are drained back to back.
    if (!passe(onBlock)) attendreReveil();
  }
}

void CaptureAudio::attendreReveil() { source_->attendre(); }

void CaptureAudio::finDeCourse(const RappelBloc& onBlock) {
  assembleur_.taire(onBlock);
  conversion_.reinitialiser();
}

bool CaptureAudio::passe(const RappelBloc& onBlock) {
  const std::uint64_t tick = source_->tickMs();
  if (!vueFaite_ || tick - derniereVue_ > kIntervalleSortieMs) {
    vueFaite_ = true;
    derniereVue_ = tick;
    const std::wstring id = source_->idDefaut();
    // An empty id names no output to move to, so the current stream is kept.
    if (!id.empty() && id != id_) {
      // The listener must hear that this run ended, even if the new output
      // cannot be opened.
      if (assembleur_.enCours()) finDeCourse(onBlock);
      // Must come after finDeCourse: this clears the assembler without a callback, which would
      // lose the partial block and the closing silence.
      fermerFlux();
      if (ouvrirDefaut()) agentLog("audio: la sortie du poste a change — la capture la suit");
    }
  }
  if (!ouvert_) return false;

  Paquet paquet;
  switch (source_->lire(paquet)) {
    case Lecture::invalide:
      if (assembleur_.enCours()) finDeCourse(onBlock);
      fermerFlux();  // the id is forgotten: the next look reopens
      return true;
    case Lecture::lectureRefusee: return false;
    case Lecture::vide:
      // Counted from the end of the last packet's sound: if that was 1,000,000, the first empty
      // read after 1,300,000 closes the run.
      if (assembleur_.enCours() && source_->maintenant() - finDernierPaquet_ > kFinDeCourse)
        finDeCourse(onBlock);
      return false;
    case Lecture::paquet: break;
  }
  traiterPaquet(paquet, onBlock);
  return true;
}

void CaptureAudio::traiterPaquet(const Paquet& p, const RappelBloc& onBlock) {
  const std::int64_t maintenant = source_->maintenant();
  // The packet's duration: 480 frames at 48000 Hz last 100,000 units, or 10 ms.
  const std::int64_t d = static_cast<std::int64_t>(static_cast<std::uint64_t>(p.trames) * 10'000'000 /
                                                   (frequence_ ? frequence_ : 1));
  std::int64_t debut, fin;
  bool valide = false;
  if (p.drapeaux & kDrapeauErreurHeure || p.heure == 0) {
    ++erreursHeure_;
    // Without a usable device time, the packet is taken to have ended just now.
    debut = maintenant - d;
    fin = maintenant;
  } else {
    debut = static_cast<std::int64_t>(p.heure);
    fin = debut + d;
    // A packet ending ahead of the clock counts as 0 late, so -1 keeps meaning that no valid time
    // was seen.
    const std::int64_t retard = maintenant - fin > 0 ? maintenant - fin : 0;
    if (retard > retardMax_) retardMax_ = retard;
    valide = true;
  }
  finDernierPaquet_ = fin;

  if (p.drapeaux & kDrapeauDiscontinuite) {
    if (!premierPaquet_) ++discontinuites_;
    // Samples from before the gap must not share a block with those after it. Ending the run also
    // forces a new anchor below, even when this packet has no valid time.
    assembleur_.effacer();
    conversion_.reinitialiser();
  }
  premierPaquet_ = false;

  if (p.drapeaux & kDrapeauSilence) melangerEnMono(nullptr, p.trames, 0, format_, mono_);
  else melangerEnMono(p.donnees, p.trames, canaux_, format_, mono_);
  // mono_ holds its own copy by now, so the packet can be handed back before conversion.
  source_->rendre(p.trames);

  conversion_.convertir(mono_.data(), mono_.size(), sortie48_);
  if (sortie48_.empty()) return;
  // Each valid time re-anchors the run, which stops drift between the device clock and the sample
  // count from building up. An estimated time only starts a run; one already under way goes on
  // counting samples.
  if (valide || !assembleur_.enCours()) assembleur_.ancrer(debut);
  for (const float x : sortie48_) assembleur_.ajouter(x, onBlock);
}

Compteurs CaptureAudio::prendreCompteurs() {
  const Compteurs c{discontinuites_, erreursHeure_, retardMax_};
  discontinuites_ = 0;
  erreursHeure_ = 0;
  // Taking the counters restarts them, so each call reports only what happened since the previous
  // one.
  retardMax_ = -1;
  return c;
}

void CaptureAudio::fermerFlux() {
  source_->fermerFlux();
  ouvert_ = false;
  id_.clear();
  assembleur_.effacer();
}

void CaptureAudio::fermer() {
  fermerFlux();
  // demarre_ lets the destructor run after an explicit fermer() without closing the source twice.
  if (demarre_) {
    source_->fermer();
    demarre_ = false;
  }
}

}  // namespace audio
