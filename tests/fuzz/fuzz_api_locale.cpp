// libFuzzer target for what a local API client sends: the request-line reader
// (fed in pieces, with bytes after the line feed, on a scripted clock) and the
// field readers and operations that the line reaches without touching files
// (store, identity) or the session. The first byte sets the piece size; the
// rest is the connection's bytes (capped at 64 KiB).
//
// Checks besides the sanitizers': a line never holds a line feed, is never
// longer than the limit, and what follows the line feed stays unread; every
// reply is one line ending with a line feed and starting with {"ok":.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "local/appelant_verdict.h"
#include "port/json.h"
#include "local/ligne_requete.h"
#include "local/operations.h"

namespace {

void exiger(bool c) {
  if (!c) std::abort();
}

class Source final : public api_locale::SourceLigne {
 public:
  Source(const std::uint8_t* d, std::size_t n, std::size_t piece) : d_(d), n_(n), piece_(piece) {}
  int attendre(int ms) override {
    t_ += ms / 4;
    if (visibles_ < n_) visibles_ = std::min(n_, visibles_ + piece_);
    return 1;
  }
  long regarder(std::uint8_t* b, std::size_t n) override {
    const std::size_t k = std::min(n, visibles_ - lus_);
    if (k == 0) return 0;
    std::memcpy(b, d_ + lus_, k);
    return static_cast<long>(k);
  }
  long prendre(std::uint8_t* b, std::size_t n) override {
    const long k = regarder(b, n);
    if (k > 0) lus_ += static_cast<std::size_t>(k);
    return k;
  }
  std::int64_t maintenantMs() override { return t_; }
  std::size_t lus() const { return lus_; }

 private:
  const std::uint8_t* d_;
  std::size_t n_, piece_, visibles_ = 0, lus_ = 0;
  std::int64_t t_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65537) return 0;
  Source source(data + 1, size - 1, 1 + data[0] * 16u);
  api_locale::ReglesLecture regles;
  regles.longueurMax = 4096;
  std::string ligne;
  if (api_locale::lireLigne(source, regles, 0, ligne) != api_locale::Lecture::kLigne) return 0;
  exiger(ligne.find('\n') == std::string::npos && ligne.size() <= regles.longueurMax);
  exiger(source.lus() == ligne.size() + 1);

  const std::string op = json::jsonField(ligne, "op");
  (void)appelant_local::nomAffichable(op);
  for (const char* cle : {"infobulle", "texte", "sid", "ya", "a", "mode", "court", "par", "cle",
                          "libelle", "alea", "preuve", "usage", "cle_defi", "fingerprint", "app"}) {
    (void)api_locale::champs::brut(ligne, cle);
    (void)api_locale::champs::texte(ligne, cle);
    (void)api_locale::champs::texteUtf16(ligne, cle);
    (void)api_locale::champs::hex(ligne, cle);
  }
  // Operations that need neither files nor a session (the rendezvous stays
  // closed, so the exchanges are refused after their fields are read).
  static const char* const sures[] = {"status", "textes_du_poste", "annonce_du_poste", "pair_etat",
                                      "pair_echange", "pair_acceptation", "pair_epingler"};
  const bool sure = std::any_of(std::begin(sures), std::end(sures),
                                [&](const char* s) { return op == s; });
  const std::string reponse =
      api_locale::traiter(sure ? op : std::string("inconnue"), ligne, api_locale::Contexte{});
  exiger(!reponse.empty() && reponse.back() == '\n' &&
         reponse.find('\n') == reponse.size() - 1 && reponse.rfind("{\"ok\":", 0) == 0);
  return 0;
}
