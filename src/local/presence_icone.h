// What the notification-area icon does, apart from the shell: which image
// and tooltip it shows, when it is added (again), and the announcement that
// waits for it. The target gives the shell calls (Coquille: Shell_NotifyIconW
// on Windows, a recorder on Linux) and the thread that drives one Icone; the
// hand-over of announcements is the only part used by other threads.
#pragma once

#include <cstdint>
#include <string>

namespace presence {

inline constexpr std::uint32_t kReposMs = 10000;  // retry of an icon the shell refused

// The shell's three calls; each carries the whole icon (image of the control
// state, tooltip) and says whether the shell accepted it.
class Coquille {
 public:
  virtual ~Coquille() = default;
  virtual bool ajouter(bool priseMontree, const std::u16string& infobulle) = 0;
  virtual bool modifier(bool priseMontree, const std::u16string& infobulle) = 0;
  // A balloon over the icon, with the icon's own image and tooltip.
  virtual bool annoncer(bool priseMontree, const std::u16string& infobulle,
                        const std::u16string& texte) = 0;
};

// Lives on the icon thread, which alone calls it. The texts are copied
// under their lock at each shell call.
class Icone {
 public:
  explicit Icone(Coquille* coquille) : coquille_(coquille) {}
  // The thread's start: the control state and any announcement handed over
  // so far, then the first add. False when the shell was not ready.
  bool demarrer(bool priseEnMain);
  // The shell restarted ("TaskbarCreated"): its icons are gone. An add the
  // shell refuses is followed by an update, which it takes when it still
  // holds the icon.
  void barreRecreee();
  // Every kReposMs: adds the icon the shell refused so far.
  void ticDeRepos();
  void priseEnMain(bool voulu);
  void textesChanges();
  // Takes what remettreAnnonce handed over; shown now when the icon is
  // added, else as soon as it is.
  void annonceRemise();

  bool ajoutee() const { return ajoutee_; }
  bool priseMontree() const { return priseMontree_; }
  bool annonceEnAttente() const { return annonceEnAttente_; }

 private:
  void ajouter();
  void montrerAnnonce();

  Coquille* coquille_;  // not owned
  bool ajoutee_ = false;
  bool priseMontree_ = false;
  bool annonceEnAttente_ = false;
  std::u16string annonce_;
};

// Any thread: replaces the announcement not yet taken by the icon thread.
void remettreAnnonce(const std::u16string& texte);
// The icon thread: the handed-over announcement, now empty.
std::u16string prendreAnnonceRemise();

namespace detail {
// What the icon last asked of the shell and what the shell answered,
// readable from any thread (the tests of both targets look at it).
struct Vu {
  unsigned ajouts = 0;          // NIM_ADD tried
  bool ajoutee = false;
  bool priseMontree = false;
  std::u16string infobulle;     // of the last call the shell accepted
  std::u16string annonce;       // the last balloon the shell accepted
  unsigned annonces = 0;
};
Vu vu();
}  // namespace detail

}  // namespace presence
