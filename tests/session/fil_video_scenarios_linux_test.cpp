// The video thread driven one path at a time: the scripted capture, the
// fake encoder handed out by the encoder-opening seam and a manual clock
// that only the thread's naps move. Every scripted step runs inside a nap,
// on the video thread itself, at a time of the manual clock, so a scenario
// is deterministic: the capture script, what the phone reports, then the
// decisions and lines expected.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/displays.h"
#include "fake_encodeur.h"
#include "fake_session_entourage.h"
#include "session/session.h"
#include "session/video_sender.h"
#include "support.h"
#include "video/capture_script_linux.h"

namespace {

using namespace std::chrono_literals;

struct Banc;

// A step of the script: at `quandMs` of the session's life (manual clock),
// or, with `si`, at the first nap from then on at which `si` holds. Steps
// run in order: a step waiting on its condition holds back the later ones.
struct Pas {
  std::int64_t quandMs = 0;
  std::function<void(Banc&)> faire;
  std::function<bool(Banc&)> si;
};

struct Ouverture {
  int numero = 0;          // 1 for the first opening of the session
  std::int64_t quandMs = 0;
  std::int32_t hauteur = 0;
  std::int32_t ips = 0;
  std::int32_t kbps = 0;
  agent::ChaineEncodage chaine = agent::ChaineEncodage::nvenc;
  std::uint8_t formats = 0;  // the formats the phone offers, as asked of the opening
};

struct Banc {
  // Per opening: the fake's settings and the Resultat the opening reports
  // (filled with 1080 lines at the chooser's rhythm beforehand).
  std::function<void(int numero, test::FakeEncodeur::Reglages&, ouverture::Resultat&,
                     ouverture::Memoire&, std::int64_t maintenantMs)>
      regler;
  // Per opening, on the encoder just made.
  std::function<void(int numero, test::FakeEncodeur&)> apresOuverture;
  std::vector<Pas> script;
  // The phone confirms every image handed over, at every nap.
  bool telephoneSuit = true;
  std::vector<DisplayInfo> ecrans;
  // Dotted text of the relay: 255.255.255.255 makes every datagram fail
  // (broadcast without permission), so no image leaves a datagram.
  std::string relai = "127.0.0.1";
  // The hand-off of an image to the sender throws from then on.
  bool remiseEnPanne = false;
  // What an encoder opening takes on the manual clock.
  std::int64_t ouvertureEncodeurMs = 0;
  // The frames that keep the capture fed carry only a pointer move: the
  // desktop stays still (no update after the first frame of a duplication).
  bool bureauImmobile = false;

  // Written by the video thread, read after the stop.
  std::vector<Ouverture> ouvertures;
  test::FakeEncodeur* encodeur = nullptr;  // the live one, video thread only
  std::vector<std::pair<int, int>> reconfigurations;  // of every encoder, in order
  std::atomic<bool> sonTermine{false};
  std::atomic<std::int64_t> ecouleMs{0};
  std::atomic<int> marque{-1};  // what a scripted step noted
  int cible = 0;                // a frame count a scripted step waits for

  test::JournalDepuis journal;
  std::unique_ptr<StreamSession> s;

  Banc() {
    capture_script::reinitialiser();
    capture_script::ecranUnique(320, 180);
    capture_script::horloge(&h_);
  }
  ~Banc() {
    if (s) s->stop();
    capture_script::horloge(nullptr);
  }

  std::int64_t us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(h_.maintenant().time_since_epoch())
        .count();
  }
  std::int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(h_.maintenant().time_since_epoch())
        .count();
  }

  void demarrer() {
    if (ecrans.empty()) ecrans = enumerateDisplays();
    session::Entourage e;
    e.horloge = &h_;
    e.dormir = [this](std::chrono::microseconds d) { dormir(d); };
    // The test plays the phone's side on the session itself.
    e.corpsCommandes = [](StreamSession& s) {
      while (s.patienter(10ms)) {
      }
    };
    e.imageRemise = [this](std::uint32_t, std::int64_t, std::int64_t, std::int64_t) {
      if (remiseEnPanne) throw std::runtime_error("remise en panne");
    };
    e.corpsSon = [this](StreamSession& s, VideoSender&) {
      while (s.patienter(5ms)) {
      }
      sonTermine = true;
    };
    e.ouvrirEncodeur = [this](video::Appareil*, std::uint64_t, ouverture::Ecran,
                              ouverture::Voulues v, const ouverture::RythmeDe& rythme,
                              std::uint8_t formats, ouverture::Memoire& memoire,
                              std::int64_t maintenant, ouverture::Resultat& r,
                              std::shared_ptr<agent::ConvertisseurNv12>)
        -> std::unique_ptr<agent::EncodeurVideo> {
      test::FakeEncodeur::Reglages rg;
      rg.reduitLaTrame = true;  // no rescaling of the small scripted desktop
      r.chaine = static_cast<std::int32_t>(rg.chaine);
      r.hauteur = v.lignes[0];
      r.largeur = r.hauteur * 16 / 9;
      r.rythme = rythme(rg.chaine, r.retenue);
      h_.avancer(std::chrono::milliseconds(ouvertureEncodeurMs));
      const int numero = static_cast<int>(ouvertures.size()) + 1;
      if (regler) regler(numero, rg, r, memoire, maintenant);
      rg.imagesParSeconde = r.rythme.imagesParSeconde;
      rg.kbps = r.rythme.kbps;
      ouvertures.push_back({numero, maintenant - debutMs_, r.hauteur, r.rythme.imagesParSeconde,
                            r.rythme.kbps, rg.chaine, formats});
      auto f = std::make_unique<test::FakeEncodeur>(rg);
      test::FakeEncodeur* p = f.get();
      encodeur = p;
      if (apresOuverture) apresOuverture(numero, *f);
      f->surDestruction = [this, p] {
        reconfigurations.insert(reconfigurations.end(), p->reconfigurations.begin(),
                                p->reconfigurations.end());
        if (encodeur == p) encodeur = nullptr;
      };
      return f;
    };
    s = std::make_unique<StreamSession>(0x31, relai, 9, 9, ecrans, nullptr, std::move(e));
    debutMs_ = ms();
    std::array<std::uint8_t, 32> a{}, b{}, r{};
    a.fill(1);
    b.fill(2);
    r.fill(3);
    s->arm(a.data(), b.data(), 1, 2, r.data());
    s->formatsAnnonces = true;
    s->capaciteAnnoncee = true;
    // Frames are always there: an empty script would make the capture wait
    // in real time; the naps keep it topped up from then on.
    completerCapture();
    s->start();
  }

  // Until the log has `ligne` or the clock has run `limiteMs` (bounded in
  // real time too).
  bool attendre(const std::string& ligne, std::int64_t limiteMs = 30000) {
    const auto fin = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < fin) {
      // Slots that go by without a nap (a key image pending is not paced)
      // must still find frames: an empty script would wait in real time.
      completerCapture();
      if (!ligne.empty() && journal.contient(ligne)) return true;
      if (ecouleMs.load() >= limiteMs || !s->actif.load())
        return ligne.empty() || journal.contient(ligne);
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::uint32_t derniereRemise() {
    std::lock_guard<std::mutex> l(s->mutexEmetteur);
    return s->emetteur ? s->emetteur->prochaineImage() - 1 : 0;
  }

  // New frames that keep the previous image: painting a whole desktop for
  // every slot would only cost time here. Both threads top the queue up.
  void completerCapture() {
    std::lock_guard<std::mutex> l(file_);
    while (capture_script::enAttente() < 2) {
      capture_script::Trame t;
      t.pointeurSeul = bureauImmobile;
      t.peindre = [](video::Texture&) {};
      capture_script::ajouter(std::move(t));
    }
  }

  // Queues `t` behind the frames already there (from a step, on the video
  // thread, so nothing is taken meanwhile). Returns the count of frames
  // handed out (capture_script::compteurs().acquises) once every frame
  // before `t` is: `t` comes next from then on.
  int ajouterDerriere(capture_script::Trame t) {
    std::lock_guard<std::mutex> l(file_);
    const int avant =
        capture_script::compteurs().acquises + static_cast<int>(capture_script::enAttente());
    capture_script::ajouter(std::move(t));
    return avant;
  }

  // From a step: time passes at once, as in a long nap.
  void avancer(std::chrono::milliseconds d) {
    h_.avancer(d);
    ecouleMs = ms() - debutMs_;
  }

 private:
  void dormir(std::chrono::microseconds d) {
    h_.avancer(d);
    const std::int64_t ecoule = ms() - debutMs_;
    ecouleMs = ecoule;
    completerCapture();
    if (telephoneSuit) s->derniereImageVue = derniereRemise();
    while (prochain_ < script.size() && script[prochain_].quandMs <= ecoule &&
           (!script[prochain_].si || script[prochain_].si(*this)))
      script[prochain_++].faire(*this);
    std::this_thread::yield();
  }

  test::HorlogeManuelle h_;
  std::mutex file_;  // the capture queue's top-ups
  std::int64_t debutMs_ = 0;
  std::size_t prochain_ = 0;
};

// --- The table ---------------------------------------------------------------

struct Scenario {
  const char* nom;
  std::function<void(Banc&)> preparer;
  // The run ends on this line (or at `limiteMs` of the manual clock).
  std::string fin;
  std::int64_t limiteMs;
  std::vector<std::string> lignes;    // each present in the log
  std::vector<std::string> absentes;  // none present
  std::function<void(Banc&)> verifier;
};

void jouer(const Scenario& sc) {
  SCOPED_TRACE(sc.nom);
  Banc b;
  if (sc.preparer) sc.preparer(b);
  b.demarrer();
  EXPECT_TRUE(b.attendre(sc.fin, sc.limiteMs)) << sc.fin << "\n" << b.journal.sansHorodatage();
  b.s->stop();
  const std::string log = b.journal.sansHorodatage();
  for (const std::string& l : sc.lignes) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
  for (const std::string& l : sc.absentes) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
  if (sc.verifier) sc.verifier(b);
}

Pas a(std::int64_t ms, std::function<void(Banc&)> f) { return {ms, std::move(f), nullptr}; }
Pas quand(std::int64_t ms, std::function<bool(Banc&)> si, std::function<void(Banc&)> f) {
  return {ms, std::move(f), std::move(si)};
}
int acquises() { return capture_script::compteurs().acquises; }

// A failing row is named, not dumped as bytes.
void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.nom; }

class ScenariosBoucleVideo : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenariosBoucleVideo, Joue) { jouer(GetParam()); }

// Two 320x180 outputs side by side on the scripted adapter.
void deuxEcrans() {
  video::Adaptateur ad;
  ad.affichage.descriptionLue = true;
  ad.affichage.luid = 0x10000abcdull;
  ad.affichage.sorties = {{true, {0, 0, 320, 180}}, {true, {320, 0, 640, 180}}};
  capture_script::adaptateurs({ad});
}

capture_script::Trame perte() {
  capture_script::Trame t;
  t.genre = capture_script::Genre::accesPerdu;
  return t;
}

// A slot in which the still screen gave no frame.
capture_script::Trame sansTrame() {
  capture_script::Trame t;
  t.genre = capture_script::Genre::attente;
  return t;
}

// The first encoder opens at `hauteur` and its first two pictures (the
// opening key image and the one asked after its refusal) are too big for
// any phone.
void clesGeantes(Banc& b, std::int32_t hauteur) {
  b.regler = [hauteur](int n, test::FakeEncodeur::Reglages&, ouverture::Resultat& r,
                       ouverture::Memoire&, std::int64_t) {
    if (n == 1) r.hauteur = hauteur;
  };
  b.apresOuverture = [](int n, test::FakeEncodeur& f) {
    if (n == 1) f.taillesSuivantes = {1100000, 1100000};
  };
}

void annoncerHevc(Banc& b) {
  b.s->formatsApp = 3;
  b.s->annonceChangee = true;
}

// A thread left by an error: said once, the session stopped, the sound
// joined, the sender withdrawn and closed.
void arreteSurErreur(Banc& b) {
  EXPECT_EQ(b.journal.occurrences("arrete sur une erreur"), 1);
  EXPECT_TRUE(b.s->enEchec.load());
  EXPECT_FALSE(b.s->actif.load());
  EXPECT_TRUE(b.sonTermine.load());
  std::lock_guard<std::mutex> l(b.s->mutexEmetteur);
  EXPECT_EQ(b.s->emetteur, nullptr);
}

// What the first opening reports, changed by `f`; later ones as the
// cadence chooser says.
void premiereOuverture(Banc& b, std::function<void(ouverture::Resultat&)> f) {
  b.regler = [f](int n, test::FakeEncodeur::Reglages&, ouverture::Resultat& r,
                 ouverture::Memoire&, std::int64_t) {
    if (n == 1) f(r);
  };
}

// One second of the phone's reports, as the command thread hands them over.
void rapportDuTelephone(Banc& b, std::int32_t perteLienPct, std::int32_t perdues) {
  regulation::RapportDebit r;
  r.perteLienPct = perteLienPct;
  r.allerRetourMs = 40;
  r.images = 30;
  r.perduesApresReparation = perdues;
  r.imagesTelephone = 30;
  std::lock_guard<std::mutex> l(b.s->regulation.verrou());
  b.s->regulation.noterRapport(r);
}

const Scenario kScenarios[] = {
    {"screen change: everything rebuilt on the other display",
     [](Banc& b) {
       deuxEcrans();
       b.script = {a(500, [](Banc& b) { b.s->ecranDemande = 1; })};
     },
     "", 1500,
     {"session: boucle video reconstruite — changement d'ecran (ecran demande 1, capture 0)"},
     {},
     [](Banc& b) { EXPECT_EQ(b.ouvertures.size(), 2u); }},
    {"the same screen asked again: a key image, no rebuild",
     [](Banc& b) { b.script = {a(500, [](Banc& b) { b.s->ecranDemande = 0; })}; },
     "image cle (ecran redemande)", 3000,
     {},
     {"changement d'ecran"},
     [](Banc& b) { EXPECT_EQ(b.ouvertures.size(), 1u); }},
    {"capture lost, displays unchanged: the list is taken again",
     [](Banc& b) { b.script = {a(500, [](Banc&) { capture_script::ajouter(perte()); })}; },
     "session: boucle video reconstruite — capture acces perdu (0x887A0026)", 3000,
     {},
     {"ecran(s) au lieu de"},
     [](Banc& b) {
       std::lock_guard<std::mutex> l(b.s->mutexEcrans);
       EXPECT_EQ(b.s->generationEcrans, 1u);
     }},
    {"capture lost, one display more: the session keeps its list",
     [](Banc& b) {
       b.script = {a(500, [](Banc&) {
         deuxEcrans();
         capture_script::ajouter(perte());
       })};
     },
     "session: 2 ecran(s) au lieu de 1 — la session garde la liste de son ouverture", 3000,
     {"session: boucle video reconstruite — capture acces perdu"},
     {},
     [](Banc& b) {
       EXPECT_EQ(b.s->affichages.size(), 1u);
       std::lock_guard<std::mutex> l(b.s->mutexEcrans);
       EXPECT_EQ(b.s->generationEcrans, 0u);
     }},
    {"key image too big for the phone at 1080 lines: cap lowered to 720, encoder reopened",
     [](Banc& b) {
       // A display tall enough that only the new cap makes the next opening
       // smaller.
       capture_script::ecranUnique(1920, 1080);
       clesGeantes(b, 1080);
     },
     "", 1500,
     {"session: encodeur rouvert sur la capture en place — image cle trop grosse pour le telephone "
      "en 1080 lignes"},
     {},
     [](Banc& b) {
       ASSERT_GE(b.ouvertures.size(), 2u);
       EXPECT_EQ(b.ouvertures[0].hauteur, 1080);
       EXPECT_EQ(b.ouvertures[1].hauteur, 720);
       std::lock_guard<std::mutex> l(b.s->regulation.verrou());
       EXPECT_EQ(b.s->regulation.plafondTropGrand(), 720);
     }},
    {"key image too big at 480 lines: nothing lower to go to, left alone",
     [](Banc& b) { clesGeantes(b, 480); },
     "", 1500,
     {"image cle trop grosse pour le telephone : 1100000 octets"},
     {"image cle trop grosse pour le telephone en"},
     [](Banc& b) {
       EXPECT_EQ(b.journal.occurrences("image cle trop grosse pour le telephone : 1100000"), 2);
       EXPECT_EQ(b.ouvertures.size(), 1u);
       std::lock_guard<std::mutex> l(b.s->regulation.verrou());
       EXPECT_EQ(b.s->regulation.plafondTropGrand(), 100000);
     }},
    {"back to a better chain once its refusal hold has run out",
     [](Banc& b) {
       b.regler = [](int n, test::FakeEncodeur::Reglages& rg, ouverture::Resultat&,
                     ouverture::Memoire& m, std::int64_t maintenant) {
         if (n != 1) return;
         rg.chaine = agent::ChaineEncodage::materiel;
         m.bornes[0] = {-1, maintenant + 1500, 1500};
       };
     },
     "", 2500,
     {"session: chaine d'encodage materiel en h264",
      "session: encodeur rouvert sur la capture en place — retour a la chaine nvenc"},
     {},
     [](Banc& b) {
       ASSERT_GE(b.ouvertures.size(), 2u);
       EXPECT_GE(b.ouvertures[1].quandMs, 1500);
       EXPECT_EQ(b.ouvertures[1].chaine, agent::ChaineEncodage::nvenc);
     }},
    {"formats announced that the encoder in place does not offer: reopened",
     [](Banc& b) { b.script = {a(500, annoncerHevc)}; },
     "", 1500,
     {"session: encodeur rouvert sur la capture en place — format ou definition annonces par le "
      "telephone"},
     {},
     [](Banc& b) {
       ASSERT_EQ(b.ouvertures.size(), 2u);
       EXPECT_EQ(static_cast<int>(b.ouvertures[0].formats), 1);
       EXPECT_EQ(static_cast<int>(b.ouvertures[1].formats), 3)
           << "reopened without the formats announced";
     }},
    {"a definition announced below the one opened: reopened at it",
     [](Banc& b) {
       capture_script::ecranUnique(1280, 720);
       b.script = {a(500, [](Banc& b) {
         {
           std::lock_guard<std::mutex> l(b.s->regulation.verrou());
           b.s->regulation.annoncerTelephone(480, 62208000);
         }
         b.s->annonceChangee = true;
       })};
     },
     "", 1500,
     {"session: encodeur rouvert sur la capture en place — "},
     {},
     [](Banc& b) {
       ASSERT_EQ(b.ouvertures.size(), 2u);
       EXPECT_EQ(b.ouvertures[0].hauteur, 720);
       EXPECT_EQ(b.ouvertures[1].hauteur, 480);
     }},
    {"a steady lossy link: two copies per resent fragment, back to one when calm",
     [](Banc& b) {
       // A report a second: 8 % of the link lost for fourteen seconds, then
       // none.
       for (std::int64_t t = 500; t < 24000; t += 1000) {
         b.script.push_back(a(t, [t](Banc& b) { rapportDuTelephone(b, t < 14000 ? 8 : 0, 0); }));
         // Still lossy, well after the second copy came: one copy again
         // would be too early.
         if (t == 13500)
           b.script.push_back(a(13900, [](Banc& b) {
             b.marque = b.journal.contient("renvoi: 1 exemplaire") ? 1 : 0;
           }));
       }
     },
     "renvoi: 1 exemplaire(s) (perte du lien 0 %", 24000,
     {"renvoi: 2 exemplaire(s) (perte du lien 8 % a 8 % par seconde"},
     {},
     [](Banc& b) { EXPECT_EQ(b.marque.load(), 0) << "back to one copy on a lossy link"; }},
    {"frame rate changed by the turn, applied while the encoder runs",
     [](Banc& b) {
       premiereOuverture(b, [](ouverture::Resultat& r) { r.rythme.imagesParSeconde = 60; });
     },
     "@ 30 fps", 3000,
     {},
     {"nouvelle cadence"},
     [](Banc& b) {
       EXPECT_EQ(b.ouvertures.size(), 1u);
       ASSERT_FALSE(b.reconfigurations.empty());
       EXPECT_EQ(b.reconfigurations[0].first, 30);
     }},
    {"frame rate changed by the turn, encoder without hot change: reopened",
     [](Banc& b) {
       b.regler = [](int n, test::FakeEncodeur::Reglages& rg, ouverture::Resultat& r,
                     ouverture::Memoire&, std::int64_t) {
         rg.cadenceAChaud = false;
         if (n == 1) r.rythme.imagesParSeconde = 60;
       };
     },
     "", 2000,
     {"session: encodeur rouvert sur la capture en place — nouvelle cadence 30 im/s"},
     {},
     [](Banc& b) {
       ASSERT_EQ(b.ouvertures.size(), 2u);
       EXPECT_EQ(b.ouvertures[1].ips, 30);
     }},
    {"bitrate refused by the encoder: the old one kept, the turn's said",
     [](Banc& b) {
       premiereOuverture(b, [](ouverture::Resultat& r) { r.rythme.kbps = 1234; });
       b.script = {a(100, [](Banc& b) { b.encodeur->refuserReconfigurer = true; })};
     },
     "video 5", 7000,
     {"rate: 5000 kbps @ 30 fps, refusee par l'encodeur"},
     {},
     [](Banc& b) {
       EXPECT_EQ(b.ouvertures.size(), 1u);
       // Every change was refused: the whole period ran at the opening's.
       std::smatch m;
       const std::string log = b.journal.sansHorodatage();
       ASSERT_TRUE(std::regex_search(log, m, std::regex("consigne moyenne ([0-9]+)"))) << log;
       EXPECT_EQ(std::stoll(m[1]), 1234) << log;
     }},
    {"the first regulation turn a second after the session was created",
     [](Banc& b) {
       premiereOuverture(b, [](ouverture::Resultat& r) { r.rythme.kbps = 1234; });
       b.script = {a(990, [](Banc& b) { b.marque = b.journal.contient("rate: ") ? 1 : 0; })};
     },
     "", 1500,
     {"rate: 5000 kbps @ 30 fps"},
     {},
     [](Banc& b) { EXPECT_EQ(b.marque.load(), 0) << "a turn before a second had passed"; }},
    {"the time before a turn counts at the bitrate then in force",
     [](Banc& b) {
       // The first opening takes 1500 ms at 1234 kbit/s; the turn right
       // after it sets the controller's 5000 for the rest of the period.
       b.ouvertureEncodeurMs = 1500;
       premiereOuverture(b, [](ouverture::Resultat& r) { r.rythme.kbps = 1234; });
     },
     "video 5", 7000,
     {"rate: 5000 kbps @ 30 fps"},
     {},
     [](Banc& b) {
       std::smatch m;
       const std::string log = b.journal.sansHorodatage();
       ASSERT_TRUE(std::regex_search(log, m, std::regex("video ([0-9]+) ms : .*consigne moyenne ([0-9]+)")));
       const long long duree = std::stoll(m[1]), moyenne = std::stoll(m[2]);
       // 1500 ms at 1234, the rest at 5000 at most (the silent phone has
       // the controller halve it later): counted at the turn's 5000, the
       // first 1500 ms would lift the mean above this bound.
       EXPECT_LE(moyenne, (1500 * 1234 + (duree - 1500) * 5000) / duree) << log;
     }},
    {"refresh requests: a copy of the prepared image, the report counts them",
     [](Banc& b) {
       b.script = {a(500, [](Banc& b) { b.s->demandesRafraichissement = 2; })};
     },
     "rafraichir : 2 demande(s)", 7000,
     {"rafraichir : 2 demande(s), 1 copie(s), 0 par une autre image"},
     {},
     nullptr},
    {"a refinement of the still screen serves the refresh waiting for it",
     [](Banc& b) {
       b.bureauImmobile = true;
       b.script = {
           // The still screen's empty slot, behind the two frames queued:
           // the refinement comes there.
           a(1000, [](Banc& b) { b.cible = b.ajouterDerriere(sansTrame()); }),
           // A refresh, copied at once, between those two frames.
           quand(1000, [](Banc& b) { return acquises() >= b.cible - 1; },
                 [](Banc& b) { b.s->demandesRafraichissement = 1; }),
           // Another one just before the empty slot: too soon after the copy
           // for a second one, it waits.
           quand(1000, [](Banc& b) { return acquises() >= b.cible; },
                 [](Banc& b) { b.s->demandesRafraichissement = 1; }),
           // Once the refinement was submitted, the screen stays still
           // longer than the copies' spacing: a refresh still waiting would
           // get its own copy then.
           quand(1000, [](Banc& b) { return b.encodeur->encodagesSansImage >= 2; },
                 [](Banc& b) { b.avancer(150ms); }),
       };
     },
     "rafraichir : 2 demande(s)", 7000,
     {"images cles servies 2 (dont 1 raffinement(s)",
      "rafraichir : 2 demande(s), 1 copie(s), 1 par une autre image"},
     {},
     nullptr},
    {"the phone credited only by the new encoder's images after a reopening",
     [](Banc& b) {
       b.relai = "255.255.255.255";
       b.telephoneSuit = false;
       b.script = {a(300, [](Banc& b) { b.s->derniereImageVue = b.derniereRemise(); }),
                   a(500, annoncerHevc)};
     },
     "", 2500,
     {"format ou definition annonces par le telephone"},
     {},
     [](Banc& b) {
       ASSERT_EQ(b.ouvertures.size(), 2u);
       EXPECT_EQ(b.journal.occurrences("session: telephone confirme"), 1)
           << b.journal.sansHorodatage();
     }},
    {"an image lost while the capture is lost: the repair line times the reopening",
     [](Banc& b) {
       b.ouvertureEncodeurMs = 7;
       b.script = {a(500, [](Banc& b) {
         b.s->pertesSignaleesUs = b.us();
         b.s->pertesSignalees = 1;
         // The frames already queued go nowhere; then the capture is lost
         // before the repair's key image could leave.
         b.encodeur->refuserProchaines = b.ajouterDerriere(perte()) - acquises();
       })};
     },
     "reparation (image cle)", 3000,
     {"session: boucle video reconstruite — capture acces perdu",
      "capture rouverte en 0 ms, encodeur ouvert en 7 ms"},
     {},
     nullptr},
    {"a phone that never confirms: the ladder's recovery rule fires",
     [](Banc& b) {
       // A 720-line display leaves the ladder a step with fewer lines.
       capture_script::ecranUnique(1280, 720);
       b.telephoneSuit = false;
       // Every second the phone reports one image it lost after repair.
       for (std::int64_t t = 500; t < 12000; t += 1000)
         b.script.push_back(a(t, [](Banc& b) { rapportDuTelephone(b, 0, 1); }));
     },
     "regle \"images de reprise non recues\"", 8000,
     {},
     {},
     nullptr},
    {"an error at the opening ends the session cleanly",
     [](Banc& b) {
       b.regler = [](int, test::FakeEncodeur::Reglages&, ouverture::Resultat&,
                     ouverture::Memoire&, std::int64_t) -> void {
         throw std::runtime_error("ouverture en panne");
       };
     },
     "session 0000000000000031: fil video arrete sur une erreur (ouverture en panne)", 3000,
     {"emission video: fermee"},
     {},
     arreteSurErreur},
    {"an error in the capture ends the session cleanly",
     [](Banc& b) {
       b.script = {a(400, [](Banc&) {
         capture_script::Trame t;
         t.peindre = [](video::Texture&) { throw std::runtime_error("capture en panne"); };
         capture_script::ajouter(std::move(t));
       })};
     },
     "fil video arrete sur une erreur (capture en panne)", 3000,
     {"emission video: fermee"},
     {},
     arreteSurErreur},
    {"an error in the hand-off to the sender ends the session cleanly",
     [](Banc& b) { b.script = {a(400, [](Banc& b) { b.remiseEnPanne = true; })}; },
     "fil video arrete sur une erreur (remise en panne)", 3000,
     {"emission video: fermee"},
     {},
     arreteSurErreur},
    {"an allocation failure in a wait ends the session cleanly",
     [](Banc& b) { b.script = {a(400, [](Banc&) { throw std::bad_alloc(); })}; },
     "fil video arrete sur une erreur (std::bad_alloc)", 3000,
     {"emission video: fermee"},
     {},
     arreteSurErreur},
    {"a key-frame order the encoder does not honour: reopened",
     [](Banc& b) {
       // Another chain and format than the other cases: the finding is
       // process-wide.
       b.regler = [](int, test::FakeEncodeur::Reglages& rg, ouverture::Resultat&,
                     ouverture::Memoire&, std::int64_t) {
         rg.chaine = agent::ChaineEncodage::logiciel;
         rg.format = agent::FormatVideo::h265;
       };
       b.script = {a(300, [](Banc& b) { b.encodeur->ignorerIdr = true; }),
                   a(500, [](Banc& b) { b.s->ecranDemande = 0; })};
     },
     "session: encodeur rouvert sur la capture en place — image cle non honoree par l'encodeur",
     5000,
     {},
     {},
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, ScenariosBoucleVideo, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) {
                           // "the screen change: ..." -> "the_screen_change"
                           std::string n;
                           for (const char* c = i.param.nom; *c && *c != ':' && n.size() < 60; ++c)
                             n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return std::to_string(i.index) + "_" + n;
                         });

}  // namespace
