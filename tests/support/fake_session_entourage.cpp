/*
 * Turns the calls a session makes to its neighbours into short phrases in one mutex-guarded list,
 * so their order can be compared. entourageEnregistre wires callbacks and factories to that list,
 * and they share its ownership. JournalDepuis works apart from it: it notes the log's size when
 * built and later reads only the bytes past that point.
 */
#include "fake_session_entourage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/journal_agent.h"

namespace test {

void Evenements::noter(std::string e) {
  std::lock_guard<std::mutex> l(m_);
  liste_.push_back(std::move(e));
}

std::vector<std::string> Evenements::tous() const {
  std::lock_guard<std::mutex> l(m_);
  return liste_;
}

void Evenements::vider() {
  std::lock_guard<std::mutex> l(m_);
  liste_.clear();
}

int Evenements::position(const std::string& e) const {
  std::lock_guard<std::mutex> l(m_);
  // The whole phrase must be equal: "ecrans" does not find "ecrans 1:0,0,1920x1080".
  auto it = std::find(liste_.begin(), liste_.end(), e);
  return it == liste_.end() ? -1 : static_cast<int>(it - liste_.begin());
}

int Evenements::combien(const std::string& e) const {
  std::lock_guard<std::mutex> l(m_);
  return static_cast<int>(std::count(liste_.begin(), liste_.end(), e));
}

namespace {

class ManettesEnregistrees final : public session::ManettesSession {
 public:
  ManettesEnregistrees(std::shared_ptr<Evenements> ev, std::string bilan)
      : ev_(std::move(ev)), bilan_(std::move(bilan)) {}
  void toutDebrancher() override { ev_->noter("manettes debranchees"); }
  std::string bilanRefus() override { return bilan_; }
  bool piloteInjoignable() const override { return false; }

 private:
  std::shared_ptr<Evenements> ev_;
  std::string bilan_;
};

class PointeurEnregistre final : public session::ModelePointeur {
 public:
  explicit PointeurEnregistre(std::shared_ptr<Evenements> ev) : ev_(std::move(ev)) {}
  void ecrans(std::vector<pointeur::Ecran> liste) override {
    // An empty screen list is recorded as the bare word.
    std::string e = "ecrans";
    for (const auto& x : liste)
      e += " " + std::to_string(x.id) + ":" + std::to_string(x.x) + "," + std::to_string(x.y) +
           "," + std::to_string(x.largeur) + "x" + std::to_string(x.hauteur);
    ev_->noter(e);
  }
  void ecranInitial(std::int32_t id) override { ev_->noter("ecran initial " + std::to_string(id)); }

 private:
  std::shared_ptr<Evenements> ev_;
};

}  // namespace

session::Entourage entourageEnregistre(std::shared_ptr<Evenements> ev, port::Horloge* horloge,
                                       std::string bilanManettes) {
  session::Entourage e;
  e.horloge = horloge;
  e.priseEnMain = [ev](bool oui) { ev->noter(oui ? "icone oui" : "icone non"); };
  e.souhaiterMasque = [ev](bool oui) { ev->noter(oui ? "masque oui" : "masque non"); };
  e.veilleOuverture = [ev] { ev->noter("veille ouverture"); };
  e.veilleFinDeSession = [ev] { ev->noter("veille fin"); };
  // The text is captured by value, so the factory can be called after entourageEnregistre has
  // returned, and more than once.
  e.creerManettes = [ev, bilanManettes] {
    return std::make_unique<ManettesEnregistrees>(ev, bilanManettes);
  };
  e.creerPointeur = [ev] { return std::make_unique<PointeurEnregistre>(ev); };
  return e;
}

PriseEnregistree::~PriseEnregistree() { ev_->noter("prise fermee"); }

JournalDepuis::JournalDepuis() {
  std::error_code ec;
  const auto t = std::filesystem::file_size(cheminJournalAgent(), ec);
  // When the size cannot be read, for instance because the log does not exist yet, everything
  // written later counts as new.
  debut_ = ec ? 0 : t;
}

std::string JournalDepuis::nouveau() const {
  // Binary mode keeps offsets in bytes, so they agree with the size taken by the constructor.
  std::ifstream f(cheminJournalAgent(), std::ios::binary);
  if (!f) return {};
  f.seekg(static_cast<std::streamoff>(debut_));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return s;
}

std::string JournalDepuis::sansHorodatage() const {
  const std::string t = nouveau();
  std::string sans;
  for (std::size_t p = 0; p < t.size();) {
    const std::size_t fin = t.find('\n', p);
    const std::string ligne = t.substr(p, fin == std::string::npos ? std::string::npos : fin + 1 - p);
    // The size includes the newline: a line of 30 bytes leaves 10, and one of 20 or fewer is kept
    // whole.
    sans += ligne.size() > 20 ? ligne.substr(20) : ligne;
    if (fin == std::string::npos) break;
    p = fin + 1;
  }
  return sans;
}

int JournalDepuis::occurrences(const std::string& s) const {
  const std::string t = nouveau();
  int n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa". s must not be empty, or the search
  // would never move forward.
  for (std::size_t i = t.find(s); i != std::string::npos; i = t.find(s, i + s.size())) ++n;
  return n;
}

}  // namespace test
