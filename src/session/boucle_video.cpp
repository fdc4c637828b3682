/*
 * Turns the rate controller's state into the frame rate and bitrate for an encoder opening, and
 * holds the video loop's timing tests and log lines. etatCadence copies the controller's values
 * into a plain struct, and choisirCadence then works on that copy and the opening's own limits,
 * without touching the controller. The timing tests depend on their arguments alone. Only
 * LignesReconstruction keeps state from one call to the next, to silence repeated lines.
 */
#include "session/boucle_video.h"

#include <algorithm>
#include <cstdio>

#include "session/marches.h"
#include "session/palier_pc.h"
#include "session/rate_controller.h"

namespace boucle_video {

ouverture::Rythme choisirCadence(const EtatCadence& e, const ouverture::Retenue& r) {
  // Capped before the cast, since a larger unsigned pixel rate would turn negative.
  const regulation::Situation s{e.largeur, e.hauteur,
                                static_cast<std::int64_t>(std::min<std::uint64_t>(e.debitPixels, INT64_MAX))};
  const std::int32_t h30 = s.m30();
  const std::int32_t autres = std::min({r.lignes, e.ligneTropGrosse, e.lignesTelephone, e.hauteur});
  const std::int32_t b = std::min(e.lignePalier, autres);
  const std::int32_t permis = std::min(h30, b);
  // An unmeasured refresh does not forbid 60 fps. The threshold is in mHz: 59940 passes, 50000
  // does not.
  const bool rafraichi = e.rafraichissementMhz == 0 || e.rafraichissementMhz >= 59000;
  // A tier that is not the tightest limit cannot veto 60 fps. With h30 at 1440 and autres at 1080,
  // a tier bound of 1080 passes by itself, while 720 needs palierPermet60.
  const bool palier = e.lignePalier >= std::min(h30, autres) || e.palierPermet60;
  std::int32_t ips = s.tient(permis, 60) && rafraichi && !r.refusee && palier ? 60 : 30;
  // The network step can only lower the rate; zero or less means it sets no limit.
  if (e.cadenceMarche > 0 && e.cadenceMarche < ips) ips = e.cadenceMarche;

  const std::int64_t f = e.ips;
  const std::int64_t k = e.kbps;
  std::int64_t kbps = k;
  if (f > ips) {
    // Bits per frame stay about constant when the rate drops: 8000 kbps at 60 fps becomes 4000 at
    // 30, unless kDebitMin is higher. Here f exceeds ips, which is at least 1, so the division is
    // sound.
    kbps = std::max<std::int64_t>(k * ips / f, regulation::kDebitMin);
  } else if (f < ips) {
    std::int64_t v = regulation::debitA(ips, s.nominal(e.hauteurVoulue));
    // The ceiling first, then the floor: a bitrate in force above the ceiling
    // (the controller allowed it) is kept rather than cut because the frame
    // rate rises.
    v = std::min<std::int64_t>(v, regulation::kDebitMax);
    kbps = std::max(v, k);
  }
  return {ips, static_cast<std::int32_t>(std::clamp<std::int64_t>(kbps, 0, INT32_MAX))};
}

EtatCadence etatCadence(const RateController& rc, bool chaineLogicielle) {
  const regulation::Situation s = rc.situation();
  EtatCadence e;
  e.largeur = s.largeur;
  e.hauteur = s.hauteur;
  e.debitPixels = static_cast<std::uint64_t>(std::max<std::int64_t>(s.pixelsParSeconde, 0));
  const palier_pc::Palier& p = chaineLogicielle ? rc.palierLogiciel() : rc.palierMateriel();
  e.lignePalier = p.borne();
  e.palierPermet60 = p.soixante();
  e.ligneTropGrosse = rc.plafondTropGrand();
  e.lignesTelephone = rc.lignesTelephone();
  e.rafraichissementMhz =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(rc.rafraichissement(), 0, INT32_MAX));
  e.cadenceMarche = marches::kTable[static_cast<std::size_t>(rc.echelle().marche())][1];
  e.ips = rc.cadence();
  e.kbps = rc.debit();
  e.hauteurVoulue = rc.hauteurVoulue();
  return e;
}

std::int64_t attenteAcquisitionMs(std::int32_t ips) {
  const std::int32_t f = std::max(ips, 1);
  // Whole milliseconds, rounded down: 60 fps waits 16 ms, while 5 fps would give 200 and is cut to
  // 100.
  return std::min<std::int64_t>(1000 / f, 100);
}

bool rendreTot(std::int64_t dernierEncodageUs, std::int64_t d, std::int32_t ips) {
  if (dernierEncodageUs <= 0 || d <= 0) return false;
  const std::int32_t f = std::clamp(ips, 1, 240);
  // Adds 2 ms to the encode time, then rounds up to a multiple of d. With d = 16666 at 60 fps the
  // limit is 18666: an encode of 14000 µs rounds to 16666 and keeps the frame, 15000 rounds to
  // 33332 and releases it early.
  const std::int64_t arrondi = (dernierEncodageUs + d + 1999) / d * d;
  return arrondi > 1000000 / f + 2000;
}

bool soumissionTardive(std::int64_t chargeUs, std::int32_t ips) {
  // In 128 bits: a charge of hours at 240 fps must not wrap into "on time".
  return static_cast<__int128>(chargeUs) * std::max(ips, 0) * 100 > 89999996;
}

const DisplayInfo* trouverAffichage(const std::vector<DisplayInfo>& liste, std::int32_t id) {
  const DisplayInfo* trouve = nullptr;
  // No early exit, so a later duplicate replaces an earlier one. The result points into the
  // caller's list and is valid only while that list is left unchanged.
  for (const auto& d : liste)
    if (d.id == id) trouve = &d;
  return trouve;
}

std::string ligneEcranAbsent(std::uint64_t session, std::int32_t id, std::size_t nombre) {
  char t[200];
  if (nombre == 0)
    std::snprintf(t, sizeof t,
                  "session %016llx: aucun ecran dans la liste de la session — pas d'image, la "
                  "session est close",
                  static_cast<unsigned long long>(session));
  else
    std::snprintf(t, sizeof t,
                  "session %016llx: ecran %d absent des %zu ecran(s) de la session — pas "
                  "d'image, la session est close",
                  static_cast<unsigned long long>(session), id, nombre);
  return t;
}

std::string lignePremiereOuverture(std::uint64_t session, std::int64_t ms, bool formats,
                                   bool capacite) {
  char t[256];
  std::snprintf(t, sizeof t,
                "session %016llx: premiere ouverture %lld ms apres l'armement — formats %s, "
                "capacite de decodage %s",
                static_cast<unsigned long long>(session), static_cast<long long>(ms),
                formats ? "annonces" : "NON annonces (h264)",
                capacite ? "annoncee" : "NON annoncee (1080 lignes, 1920x1080 a 30 im/s)");
  return t;
}

std::optional<std::string> LignesReconstruction::ligne(bool encodeurSeul,
                                                       const std::string& raison,
                                                       std::int32_t ecranDemande,
                                                       std::int32_t ecranCapture,
                                                       std::int64_t maintenant) {
  // Only the reason is compared, so a change of screen or of rebuild kind alone stays silent.
  // ecrite_ lets a first line with an empty reason through, and a clock that went back also forces
  // a line.
  if (ecrite_ && raison == derniere_ && maintenant >= quandMs_ &&
      maintenant - quandMs_ < kSilenceMs) {
    // quandMs_ is not moved here, so a steady repeat still surfaces: written at 0, silenced at
    // 4000 and 8000, written again at 10000 with a count of 2.
    tues_ += 1;
    return std::nullopt;
  }
  char t[400];
  // A long reason is truncated to the buffer rather than overrunning it.
  std::snprintf(t, sizeof t,
                "session: %s — %s (ecran demande %d, capture %d) ; %u %s tue(s) depuis la ligne "
                "precedente",
                encodeurSeul ? "encodeur rouvert sur la capture en place"
                             : "boucle video reconstruite",
                raison.c_str(), ecranDemande, ecranCapture, tues_,
                encodeurSeul ? "reouverture(s)" : "reconstruction(s)");
  ecrite_ = true;
  derniere_ = raison;
  quandMs_ = maintenant;
  tues_ = 0;
  return std::string(t);
}

}  // namespace boucle_video
