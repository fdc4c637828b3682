// Fakes for the sound tests: a scripted packet source on a manual 100-ns
// clock, simulated outputs (optionally kept in a file so that a killed child
// and its parent see the same speakers), and a sender that records.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sound/contrat_audio.h"
#include "sound/coupure_sur_place.h"
#include "sound/source_paquets.h"

namespace test_son {

// Time in units of 100 ns, so 10'000 make one millisecond. It starts at 100 s, which leaves room
// for times before the start without going negative.
struct Horloge100ns {
  std::int64_t t = 1'000'000'000;
};

// One step of the script: a packet, an empty read, an invalidation...
struct Etape {
  audio::Lecture lecture = audio::Lecture::vide;
  std::vector<std::uint8_t> octets;
  std::uint32_t trames = 0;
  std::uint32_t drapeaux = 0;
  std::uint64_t heure = 0;
  std::int64_t avance = 0;  // the clock moves by this before the read
  bool nul = false;         // hand a null data pointer
};

// What preparer and lancer answer while this output is the default one; by default both succeed.
struct Sortie {
  std::wstring id;
  audio::FormatMelange format;
  audio::Preparation preparation = audio::Preparation::prete;
  audio::Lancement lancement{audio::Lancement::Etat::lance, 0};
};

// Plays the script one step per lire. Time moves only by a step's avance or by attendre, so
// lateness and timeouts come out exact. The clock is held by reference and must outlive the
// source.
class SourceScriptee final : public audio::SourcePaquets {
 public:
  explicit SourceScriptee(Horloge100ns& h) : h_(h) {}

  // Settings and script, shared with the test after the source is moved.
  struct Etat {
    bool enumerateur = true;
    std::vector<Sortie> sorties;  // the default is sorties[defaut]
    // Used as an index without a range check, so it must stay below sorties.size() whenever there
    // are outputs.
    std::size_t defaut = 0;
    bool aucune = false;  // no default output at all
    std::deque<Etape> script;
    std::int64_t attente = 50'000;  // the idle wait moves the clock 5 ms
    int ouvertures = 0, fermeturesFlux = 0, rendus = 0, abandons = 0, demarrages = 0, fermetures = 0;
    std::function<void()> quandVide;  // called when the script is exhausted
  };
  // A test can keep this pointer, or put its own in its place, and still read the counters once
  // the source has been moved away or destroyed.
  std::shared_ptr<Etat> etat = std::make_shared<Etat>();

  bool demarrer() override {
    ++etat->demarrages;
    return etat->enumerateur;
  }
  std::wstring idDefaut() override {
    if (etat->aucune || etat->sorties.empty()) return {};
    return etat->sorties[etat->defaut].id;
  }
  audio::Preparation preparer(std::wstring& id, audio::FormatMelange& f) override {
    if (etat->aucune || etat->sorties.empty()) return audio::Preparation::aucunPeripherique;
    const Sortie& s = etat->sorties[etat->defaut];
    // The id and format are filled in even when the output answers with something other than
    // prete.
    id = s.id;
    f = s.format;
    return s.preparation;
  }
  // Indexes sorties without checking for an empty list: it relies on preparer having refused that
  // case first.
  audio::Lancement lancer() override {
    const Sortie& s = etat->sorties[etat->defaut];
    if (s.lancement.etat == audio::Lancement::Etat::lance) ++etat->ouvertures;
    return s.lancement;
  }
  void abandonner() override { ++etat->abandons; }
  audio::Lecture lire(audio::Paquet& p) override {
    if (etat->script.empty()) {
      // The callback may add steps or stop the test, but this read still returns vide; added steps
      // are seen by the next one. Time does not move here.
      if (etat->quandVide) etat->quandVide();
      return audio::Lecture::vide;
    }
    // Kept in a member because the packet's donnees points into octets. The bytes stay valid until
    // the next step replaces them; a local would leave the pointer dangling.
    courant_ = std::move(etat->script.front());
    etat->script.pop_front();
    // Moved before the packet is handed over, so a step whose heure is 100'000 behind the new time
    // is read 10 ms late.
    h_.t += courant_.avance;
    if (courant_.lecture != audio::Lecture::paquet) return courant_.lecture;
    p = {};
    p.donnees = courant_.nul ? nullptr : courant_.octets.data();
    p.trames = courant_.trames;
    p.drapeaux = courant_.drapeaux;
    p.heure = courant_.heure;
    return audio::Lecture::paquet;
  }
  void rendre(std::uint32_t) override { ++etat->rendus; }
  void fermerFlux() override { ++etat->fermeturesFlux; }
  void fermer() override { ++etat->fermetures; }
  void attendre() override { h_.t += etat->attente; }
  std::uint64_t tickMs() override { return static_cast<std::uint64_t>(h_.t / 10'000); }
  std::int64_t maintenant() override { return h_.t; }

 private:
  Horloge100ns& h_;
  Etape courant_;
};

inline audio::FormatMelange format(std::uint16_t etiquette, std::uint16_t bits, std::uint32_t frequence,
                                   std::uint16_t canaux) {
  audio::FormatMelange f;
  f.etiquette = etiquette;
  f.bits = bits;
  f.frequence = frequence;
  f.canaux = canaux;
  return f;
}

inline std::vector<std::uint8_t> flottants(const std::vector<float>& v) {
  std::vector<std::uint8_t> o(v.size() * 4);
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (!v.empty()) std::memcpy(o.data(), v.data(), o.size());
  return o;
}
inline std::vector<std::uint8_t> entiers(const std::vector<std::int16_t>& v) {
  std::vector<std::uint8_t> o(v.size() * 2);
  if (!v.empty()) std::memcpy(o.data(), v.data(), o.size());
  return o;
}

// Simulated outputs. With a path, every change is written to that file and
// every look reads it again, so that another process sees the same state.
class SortiesFausses final : public audio::SystemeSorties {
 public:
  explicit SortiesFausses(std::filesystem::path persistance = {}) : chemin_(std::move(persistance)) {
    if (!chemin_.empty() && std::filesystem::exists(chemin_)) charger();
  }

  // These settings live in this object and are not written to the file, so each process sets its
  // own.
  struct Echecs {
    bool enumerateur = false;
    std::vector<std::wstring> refusentMuet;  // ids whose SetMute fails
    std::function<void(const std::wstring&, bool)> avantMuet;  // e.g. to kill the process
  } echecs;

  std::vector<audio::EtatSortie> sorties;  // the active ones
  std::vector<std::wstring> connues;       // known but not active (unplugged)
  // Filled by successful changes made through a session. brancher and regler, which stand for the
  // user, leave no trace here, nor do refusals.
  std::vector<std::pair<std::wstring, bool>> appels;  // every mute change, in order

  void brancher(const std::wstring& id, bool muet = false) {
    // The changing methods all reload first and save last; otherwise they would overwrite what
    // another process wrote in between.
    charger();
    sorties.push_back({id, muet});
    std::erase(connues, id);
    sauver();
  }
  // The mute flag goes with the entry, so a test that plugs the output back in passes the flag to
  // brancher itself.
  void debrancher(const std::wstring& id) {
    charger();
    std::erase_if(sorties, [&](const audio::EtatSortie& e) { return e.id == id; });
    connues.push_back(id);
    sauver();
  }
  void oublier(const std::wstring& id) {
    charger();
    std::erase(connues, id);
    sauver();
  }
  void regler(const std::wstring& id, bool muet) {
    charger();
    for (auto& e : sorties)
      if (e.id == id) e.muet = muet;
    sauver();
  }
  // An absent id also gives false, so this alone does not tell an audible output from an unplugged
  // one.
  bool muet(const std::wstring& id) {
    charger();
    for (auto& e : sorties)
      if (e.id == id) return e.muet;
    return false;
  }

  std::unique_ptr<audio::SessionSorties> ouvrir() override {
    if (echecs.enumerateur) return nullptr;
    return std::make_unique<Session>(*this);
  }

 private:
  // Holds a reference to the outputs, so a session must not outlive them.
  class Session final : public audio::SessionSorties {
   public:
    explicit Session(SortiesFausses& s) : s_(s) {}
    std::vector<audio::EtatSortie> etats() override {
      s_.charger();
      return s_.sorties;
    }
    bool rendreMuet(const std::wstring& id, bool m) override {
      // Runs before anything is reloaded or changed: a callback that ends the process leaves the
      // file as it was before this mute.
      if (s_.echecs.avantMuet) s_.echecs.avantMuet(id, m);
      s_.charger();
      for (const auto& r : s_.echecs.refusentMuet)
        if (r == id) return false;
      for (auto& e : s_.sorties)
        if (e.id == id) {
          e.muet = m;
          s_.appels.push_back({id, m});
          s_.sauver();
          return true;
        }
      return false;
    }
    // Active and unplugged outputs are both known; one removed with oublier after unplugging is
    // not.
    bool connue(const std::wstring& id) override {
      s_.charger();
      for (auto& e : s_.sorties)
        if (e.id == id) return true;
      for (auto& c : s_.connues)
        if (c == id) return true;
      return false;
    }

   private:
    SortiesFausses& s_;
  };

  // Narrows character by character, which keeps ASCII ids intact. Saved ids must also hold no
  // spaces, as charger splits on them.
  static std::string etroit(const std::wstring& w) { return std::string(w.begin(), w.end()); }
  void charger() {
    // Must come before the lists are cleared: without a path, memory is their only copy.
    if (chemin_.empty()) return;
    std::ifstream f(chemin_);
    sorties.clear();
    connues.clear();
    std::string genre, id;
    // One output per line: "1 hp" is active and muted, "0 hp" active and audible, "c hp"
    // unplugged.
    while (f >> genre >> id) {
      const std::wstring w(id.begin(), id.end());
      if (genre == "c") connues.push_back(w);
      else sorties.push_back({w, genre == "1"});
    }
  }
  void sauver() {
    if (chemin_.empty()) return;
    std::ofstream f(chemin_, std::ios::trunc);
    for (auto& e : sorties) f << (e.muet ? "1 " : "0 ") << etroit(e.id) << "\n";
    for (auto& c : connues) f << "c " << etroit(c) << "\n";
  }

  std::filesystem::path chemin_;
};

class EmetteurEnregistreur final : public audio::EmetteurAudio {
 public:
  std::vector<std::vector<std::uint8_t>> messages;
  bool refuser = false;
  bool arme = true;
  bool sendAudio(const std::uint8_t* m, std::uint64_t n) override {
    // A refused message is not kept, so a test sees it as a gap in the sequence numbers.
    if (refuser) return false;
    messages.emplace_back(m, m + n);
    return true;
  }
  bool armed() override { return arme; }
};

inline std::uint32_t lit32(const std::vector<std::uint8_t>& m, std::size_t o) {
  // Bytes are widened before the shift: a top byte of 0x80 or more would not fit in a signed int.
  // Four bytes must exist from o on.
  return static_cast<std::uint32_t>(m[o]) | (static_cast<std::uint32_t>(m[o + 1]) << 8) |
         (static_cast<std::uint32_t>(m[o + 2]) << 16) | (static_cast<std::uint32_t>(m[o + 3]) << 24);
}

}  // namespace test_son
