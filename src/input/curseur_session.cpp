/*
 * Feeds one session with the place of the text caret. Each turn asks the source for a new reading
 * at a limited rate, places the latest reading on the given screens and lets envoi_ decide whether
 * the result is worth a message. The caller sends the body, then calls envoye so that envoi_
 * learns what went out. At the end, the growth of the source's counters since demarrer is logged.
 */
#include "input/curseur_session.h"

#include "agent/journal_agent.h"

namespace entree {

namespace {

using curseur_ecriture::Comptes;
using curseur_ecriture::Corps;

class CurseurDeSession final : public session::CurseurTexte {
 public:
  explicit CurseurDeSession(SourceCurseur s) : s_(std::move(s)) {}

  void demarrer(std::uint64_t session) override {
    session_ = session;
    debut_ = s_.comptes();
  }

  bool tour(std::int64_t maintenantMs, std::span<const pointeur::Ecran> ecrans,
            std::array<std::uint8_t, 10>& corps) override {
    // aDemande_ lets the first turn through whatever the clock says; after a request at 1000 ms, a
    // turn at 1049 stops here and one at 1050 goes on.
    if (aDemande_ && maintenantMs - derniereDemandeMs_ < kIntervalleDemandeMs) return false;
    aDemande_ = true;
    derniereDemandeMs_ = maintenantMs;
    s_.demander(maintenantMs);
    const Corps c = curseur_ecriture::placer(s_.derniere(), maintenantMs, ecrans);
    if (!envoi_.aEnvoyer(c, maintenantMs)) return false;
    // Kept because envoye receives only a time and must hand this same placement to envoi_.
    enAttente_ = c;
    corps = curseur_ecriture::octets(c);
    return true;
  }

  void envoye(std::int64_t maintenantMs) override { envoi_.envoye(enAttente_, maintenantMs); }

  void terminer() override {
    const Comptes f = s_.comptes();
    // The source can serve more than this session, so each figure is the final count minus the one
    // stored by demarrer.
    auto d = [](std::uint64_t a, std::uint64_t b) { return static_cast<unsigned long long>(a - b); };
    agentLog("session %016llx: curseur d'ecriture : %llu message(s) emis dont %llu present(s) ; "
             "lectures win32 %llu, msaa %llu, uia %llu, uia selection %llu, focus %llu, aucune "
             "%llu ; refus du point d'insertion %llu, curseur win32 cache %llu, focus elargi "
             "%llu ; appels msaa annules %llu",
             static_cast<unsigned long long>(session_),
             static_cast<unsigned long long>(envoi_.messages()),
             static_cast<unsigned long long>(envoi_.presents()), d(f.win32, debut_.win32),
             d(f.msaa, debut_.msaa), d(f.uia, debut_.uia), d(f.uiaSelection, debut_.uiaSelection),
             d(f.focus, debut_.focus), d(f.aucune, debut_.aucune),
             d(f.refusPointDInsertion, debut_.refusPointDInsertion),
             d(f.win32Cache, debut_.win32Cache), d(f.focusElargi, debut_.focusElargi),
             d(f.msaaAnnules, debut_.msaaAnnules));
  }

 private:
  SourceCurseur s_;
  std::uint64_t session_ = 0;
  Comptes debut_;
  bool aDemande_ = false;
  std::int64_t derniereDemandeMs_ = 0;
  curseur_ecriture::Envoi envoi_;
  Corps enAttente_;
};

}  // namespace

std::unique_ptr<session::CurseurTexte> creerCurseurTexte(SourceCurseur source) {
  return std::make_unique<CurseurDeSession>(std::move(source));
}

}  // namespace entree
