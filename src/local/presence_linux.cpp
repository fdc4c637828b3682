// Linux stand-in of the notification-area icon: the product's Icone over a
// shell that records what it was sent, in order, driven by the calls
// themselves instead of a window's messages.
// Launching the desktop app starts the program for real as the current user.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/journal_agent.h"
#include "local/presence.h"
#include "local/presence_icone.h"
#include "port/utf8.h"

extern char** environ;

namespace presence {

namespace {

std::string utf8(const std::u16string& t) {
  std::string s;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char32_t c = t[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    port::ajouterUtf8(s, c);
  }
  return s;
}

// The would-be shell: accepts everything and records it.
class CoquilleEnregistreuse final : public Coquille {
 public:
  std::vector<std::string> journal;
  bool ajouter(bool, const std::u16string& bulle) override {
    journal.push_back("ajouter " + utf8(bulle));
    return true;
  }
  bool modifier(bool, const std::u16string& bulle) override {
    journal.push_back("modifier " + utf8(bulle));
    return true;
  }
  bool annoncer(bool, const std::u16string&, const std::u16string& texte) override {
    journal.push_back("annonce " + utf8(texte));
    return true;
  }
};

// No message loop here: the calls drive the icon at once, one at a time.
// Never destroyed, as the Windows icon thread's state.
struct Poste {
  std::mutex verrou;  // guards everything below
  CoquilleEnregistreuse coquille;
  Icone* icone = nullptr;
};
Poste& poste() {
  static Poste* p = new Poste;
  return *p;
}
std::atomic<bool> g_priseEnMain{false};

// The command line's words: a first word in double quotes, then words
// separated by spaces.
std::vector<std::string> mots(const std::string& ligne) {
  std::vector<std::string> v;
  std::size_t i = 0;
  while (i < ligne.size()) {
    while (i < ligne.size() && ligne[i] == ' ') ++i;
    if (i >= ligne.size()) break;
    std::string m;
    if (ligne[i] == '"') {
      const auto fin = ligne.find('"', i + 1);
      m = ligne.substr(i + 1, fin == std::string::npos ? std::string::npos : fin - i - 1);
      i = fin == std::string::npos ? ligne.size() : fin + 1;
    } else {
      const auto fin = ligne.find(' ', i);
      m = ligne.substr(i, fin == std::string::npos ? std::string::npos : fin - i);
      i = fin == std::string::npos ? ligne.size() : fin;
    }
    v.push_back(m);
  }
  return v;
}

}  // namespace

void demarrer() {
  Poste& p = poste();
  std::lock_guard<std::mutex> l(p.verrou);
  if (p.icone) return;
  p.icone = new Icone(&p.coquille);
  p.icone->demarrer(g_priseEnMain.load());
}

void priseEnMain(bool enCours) {
  g_priseEnMain.exchange(enCours);
  Poste& p = poste();
  std::lock_guard<std::mutex> l(p.verrou);
  if (p.icone) p.icone->priseEnMain(g_priseEnMain.load());
}

void textesChanges() {
  Poste& p = poste();
  std::lock_guard<std::mutex> l(p.verrou);
  if (p.icone) p.icone->textesChanges();
}

void annoncer(const std::u16string& texte) {
  remettreAnnonce(texte);
  Poste& p = poste();
  std::lock_guard<std::mutex> l(p.verrou);
  if (p.icone) p.icone->annonceRemise();
}

void retirer() {
  Poste& p = poste();
  std::lock_guard<std::mutex> l(p.verrou);
  if (p.icone) p.coquille.journal.push_back("retirer");
}

bool lancerSousLaPersonne(const std::u16string& application, const std::u16string& ligneDeCommande,
                          const std::u16string& dossier, std::uint32_t) {
  const std::string app = utf8(application);
  const std::string ligne = utf8(ligneDeCommande);
  {
    Poste& p = poste();
    std::lock_guard<std::mutex> l(p.verrou);
    p.coquille.journal.push_back("lancer " + ligne);
  }
  auto args = mots(ligne);
  if (args.empty()) args.push_back(app);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string d = utf8(dossier);
  if (!d.empty()) posix_spawn_file_actions_addchdir_np(&actions, d.c_str());
  pid_t pid = 0;
  const int r = posix_spawn(&pid, app.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    agentLog("lancement: rien n'est lance (%d)", r);
    return false;
  }
  // Not waited for: the app lives on its own; reap it in the background.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

void brancherServiceDesTaches(std::function<bool()>) {}

namespace detail {
std::vector<std::string> appels() {
  Poste& p = poste();
  std::lock_guard<std::mutex> l(p.verrou);
  return p.coquille.journal;
}
}  // namespace detail

}  // namespace presence
