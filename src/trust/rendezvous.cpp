/*
 * Holds one pairing session in memory and takes phones through it. Opening fixes the password
 * material, an exchange turns it into keys filed under the phone's sid, acceptation uses those
 * keys to open the phone's card, and epingler hands the key found there to the caller's pin
 * function. For a given sid the steps must come in that order while the session is open, and
 * closing forgets them all. The end of the file builds the JSON texts for the local API.
 */
#include "trust/rendezvous.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "agent/journal_agent.h"
#include "port/json.h"
#include "port/utf8.h"
#include "trust/cpace.h"
#include "port/primitives.h"

namespace appairage {
namespace {

// Wiping comes first because clear() only resets the length and leaves the characters in the
// buffer.
void effacerTexte(std::string& s) {
  if (!s.empty()) crypto::wipe(s.data(), s.size());
  s.clear();
}

void effacerEchange(RendezVousPC::Echange& e) {
  crypto::wipe(e.k_telephone);
  crypto::wipe(e.k_engagement);
  if (e.cle) {
    crypto::wipe(e.cle->cle);
    effacerTexte(e.cle->libelle);
    e.cle.reset();
  }
  e.sid.clear();
}

bool chiffreHexMajuscule(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Accepts for example "7", "0A3" and "00B1C2"; "10A" fails for its first digit, and an empty text
// reaches the default case.
bool courtValide(const std::string& court) {
  for (char c : court)
    if (!chiffreHexMajuscule(c)) return false;
  switch (court.size()) {
    case 1: return court[0] != '0';
    case 3: return court[0] == '0';
    case 6: return court[0] == '0' && court[1] == '0';
    default: return false;
  }
}

}  // namespace

const char* nomDuRefus(std::int32_t refus) {
  switch (refus) {
    case kIllisible: return "illisible";
    case kFerme: return "ferme";
    case kCodeEpuise: return "code_epuise";
    case kRefuse: return "refuse";
    default: return "";
  }
}

RendezVousPC::RendezVousPC(SourceAleatoire aleatoire, Journal journal)
    : aleatoire_(std::move(aleatoire)), journal_(std::move(journal)) {}

// Calls effacer rather than fermer, so destruction writes no log line.
RendezVousPC::~RendezVousPC() { effacer(); }

Ouverture RendezVousPC::ouvrir(const std::string& court, const std::vector<std::uint8_t>& carte) {
  if (ouvert_ || !courtValide(court) || carte.empty()) return {};

  // Both draws go to locals and are checked before any member is written, which is what leaves the
  // state untouched on failure.
  std::uint8_t tirage[3];
  std::vector<std::uint8_t> secret(16);
  if (!aleatoire_(tirage, sizeof tirage) || !aleatoire_(secret.data(), secret.size())) {
    crypto::wipe(tirage, sizeof tirage);
    crypto::wipe(secret);
    return {};
  }
  static constexpr char kChiffres[] = "0123456789ABCDEF";
  // Each half-byte gives one digit, so all 16 digits are equally likely; the low half of the third
  // byte is dropped. Bytes 3A F0 7C give "3AF07".
  std::string code = {kChiffres[tirage[0] >> 4], kChiffres[tirage[0] & 15],
                      kChiffres[tirage[1] >> 4], kChiffres[tirage[1] & 15],
                      kChiffres[tirage[2] >> 4]};
  crypto::wipe(tirage, sizeof tirage);

  // The members keep their own copies, since each exchange needs them again after the caller has
  // received the code and secret. echanges_ needs no reset: entries are added only while open, and
  // effacer empties it.
  court_ = court;
  code_ = code;
  secret_ = secret;
  carte_ = carte;
  epuise_ = false;
  essais_restants_ = kEssaisParOuverture;
  ouvert_ = true;
  journal_("appairage: rendez-vous ouvert");
  Ouverture o;
  o.ok = true;
  o.code = std::move(code);
  o.secret = std::move(secret);
  return o;
}

ReponseEchange RendezVousPC::echange(const std::vector<std::uint8_t>& sid, std::string_view mode,
                                     const std::vector<std::uint8_t>& ya) {
  if (!ouvert_) return {kFerme, {}};
  const bool parCode = mode == "code";
  // Malformed input is turned away before the counter below, so it costs no try.
  if ((!parCode && mode != "qr") || sid.size() != 16 || ya.size() != 32) return {kIllisible, {}};

  std::vector<std::uint8_t> prs;
  if (parCode) {
    if (essais_restants_ <= 0) {
      // epuise_ limits this line to one per opening, however many further attempts arrive.
      if (!epuise_) journal_("appairage: code epuise");
      epuise_ = true;
      return {kCodeEpuise, {}};
    }
    // The try is spent before any computation and is not given back if a later step fails. The
    // first attempt leaves 2 and logs "essai 1/3"; the fourth is refused above. QR exchanges are
    // not counted.
    --essais_restants_;
    char ligne[96];
    std::snprintf(ligne, sizeof ligne, "appairage: echange recu (code tape, essai %ld/%ld)",
                  static_cast<long>(kEssaisParOuverture - essais_restants_),
                  static_cast<long>(kEssaisParOuverture));
    journal_(ligne);
    // The password is court followed by the code. With court of 1, 3 or 6 digits the total is 6, 8
    // or 11, so two different pairs never join into the same text.
    prs.assign(court_.begin(), court_.end());
    prs.insert(prs.end(), code_.begin(), code_.end());
  } else {
    journal_("appairage: echange recu (QR)");
    prs = secret_;
  }

  const auto* ci = reinterpret_cast<const std::uint8_t*>(kCanal.data());
  std::uint8_t g[32];
  cpace::generateur(g, ci, kCanal.size(), prs.data(), prs.size(), sid.data(), sid.size());
  crypto::wipe(prs);

  std::uint8_t y[32];
  std::uint8_t isk[64] = {};
  if (!aleatoire_(y, sizeof y)) {
    crypto::wipe(y, sizeof y);
    crypto::wipe(g, sizeof g);
    crypto::wipe(isk, sizeof isk);
    return {kRefuse, {}};
  }
  std::uint8_t yb[32];
  cpace::publique(yb, y, g);
  const bool derive = cpace::deriver(isk, y, ya.data(), sid.data(), sid.size(), ya.data(), nullptr,
                                     0, yb, nullptr, 0);
  // Wiped before the result is looked at, so that both outcomes are covered.
  crypto::wipe(y, sizeof y);
  crypto::wipe(g, sizeof g);
  if (!derive) {
    crypto::wipe(isk, sizeof isk);
    return {kRefuse, {}};
  }

  Echange e;
  e.sid = sid;
  e.k_telephone.resize(32);
  e.k_engagement.resize(32);
  std::uint8_t kPc[32];
  // kPc seals this PC's card below and is then wiped; the other two keys stay in the exchange for
  // acceptation.
  cpace::cles(isk, e.k_telephone.data(), kPc, e.k_engagement.data());
  crypto::wipe(isk, sizeof isk);

  ReponseEchange r;
  // 32 bytes of yb, the card, and 16 bytes added by sealing: a 70-byte card gives 118 bytes.
  r.b.resize(32 + carte_.size() + 16);
  std::copy(yb, yb + 32, r.b.begin());
  cpace::sceller(r.b.data() + 32, kPc, carte_.data(), carte_.size());
  crypto::wipe(kPc, sizeof kPc);

  // A repeated sid replaces its earlier entry, including any accepted key, so each sid has at most
  // one. This waits until the new exchange has succeeded; a failed one leaves the old entry
  // usable.
  for (auto it = echanges_.begin(); it != echanges_.end(); ++it) {
    if (it->sid == sid) {
      effacerEchange(*it);
      echanges_.erase(it);
      break;
    }
  }
  // Checked after the removal above, so a repeated sid does not push out another phone. An eighth
  // distinct sid drops the oldest entry.
  if (echanges_.size() >= kEchangesGardes) {
    effacerEchange(echanges_.front());
    echanges_.pop_front();
  }
  echanges_.push_back(std::move(e));
  r.refus = kAccepte;
  return r;
}

Acceptation RendezVousPC::acceptation(const std::vector<std::uint8_t>& sid,
                                      const std::vector<std::uint8_t>& a) {
  Echange* e = nullptr;
  if (ouvert_)
    for (Echange& x : echanges_)
      if (x.sid == sid) e = &x;
  if (!e || a.size() < 16) {
    journal_("appairage: acceptation refusee");
    return {};
  }
  // The same 16 bytes that sealing adds; the size test above keeps this subtraction from wrapping.
  const std::size_t n = a.size() - 16;
  std::vector<std::uint8_t> carte(n);
  if (!cpace::ouvrir(carte.data(), e->k_telephone.data(), a.data(), n)) {
    crypto::wipe(carte);
    journal_("appairage: acceptation refusee");
    return {};
  }
  CleAcceptee lue;
  const bool bonne = lire_carte(carte, lue);
  crypto::wipe(carte);
  if (!bonne) {
    journal_("appairage: acceptation refusee");
    return {};
  }
  // A second valid card for the same sid replaces the first, whose contents are wiped beforehand.
  if (e->cle) {
    crypto::wipe(e->cle->cle);
    effacerTexte(e->cle->libelle);
  }
  // Copied before the moves below empty lue; epingler later reads this copy.
  e->cle = lue;
  Acceptation r;
  r.ok = true;
  r.cle = std::move(lue.cle);
  r.libelle = std::move(lue.libelle);
  r.e = e->k_engagement;
  return r;
}

std::optional<std::string> RendezVousPC::epingler(const std::vector<std::uint8_t>& sid,
                                                  const Epingle& pin, const Empreinte& empreinte) {
  if (!ouvert_) return std::nullopt;
  for (const Echange& e : echanges_) {
    if (e.sid != sid) continue;
    if (!e.cle) return std::nullopt;
    // Computed before pinning, so that a phone is never stored without a fingerprint to report.
    std::string fp = empreinte(e.cle->cle);
    if (fp.empty()) return std::nullopt;
    if (!pin(e.cle->cle, e.cle->libelle)) return std::nullopt;
    journal_("appairage: telephone epingle");
    return fp;
  }
  return std::nullopt;
}

void RendezVousPC::fermer() {
  // Read first because effacer resets it; closing twice therefore logs once.
  const bool etaitOuvert = ouvert_;
  effacer();
  if (etaitOuvert) journal_("appairage: rendez-vous clos");
}

void RendezVousPC::effacer() {
  effacerTexte(court_);
  effacerTexte(code_);
  crypto::wipe(secret_);
  crypto::wipe(carte_);
  for (Echange& e : echanges_) effacerEchange(e);
  echanges_.clear();
  essais_restants_ = 0;
  epuise_ = false;
  ouvert_ = false;
}

bool RendezVousPC::lire_carte(const std::vector<std::uint8_t>& carte, CleAcceptee& out) {
  const std::size_t t = carte.size();
  if (t < 2) return false;
  // Lengths are big-endian: 00 20 reads as 32. Each check subtracts only what the previous one
  // proved present, so the unsigned arithmetic cannot wrap. With 10 bytes and n = 32, 8 < 32
  // refuses the card.
  const std::size_t n = std::size_t{carte[0]} << 8 | carte[1];
  if (t - 2 < n) return false;
  if (t - 2 - n < 2) return false;
  const std::size_t m = std::size_t{carte[2 + n]} << 8 | carte[3 + n];
  if (t - 4 - n != m) return false;  // nothing may follow the label
  if (n != 32 || m < 1) return false;
  // With n = 32 the key fills bytes 2 to 33, the label length 34 and 35, and the label starts at
  // 36; "Ana" makes a 39-byte card. out is written only once everything has passed.
  const std::string libelle(carte.begin() + 36, carte.end());
  if (!libelle_sain(libelle)) return false;
  out.cle.assign(carte.begin() + 2, carte.begin() + 34);
  out.libelle = libelle;
  return true;
}

// Refusing controls also keeps out TAB, CR and LF, which separate fields and lines in the pairing
// store's file. The n == 0 test ends the loop on malformed bytes, where i would otherwise stop
// advancing.
bool RendezVousPC::libelle_sain(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = port::lireUtf8(s, i, cp);
    // Well-formed, and no control character, C0, DEL or C1.
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

RendezVousPC& rendezVous() {
  static RendezVousPC r(
      [](std::uint8_t* p, std::size_t n) {
        // Turns the generator's exception into the false that ouvrir and echange test for.
        try {
          crypto::aleatoire(p, n);
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      [](const std::string& ligne) { agentLog("%s", ligne.c_str()); });
  return r;
}

std::mutex& muRendezVous() {
  static std::mutex m;
  return m;
}

}  // namespace appairage

namespace reponses_appairage {

std::string acceptation(std::string_view cle, std::string_view libelle, std::string_view e) {
  std::string r = "{\"ok\":true,\"cle\":\"";
  r += cle;
  r += "\",\"libelle\":\"";
  // The label comes from the phone and may hold quotes or backslashes, which libelle_sain lets
  // through; unescaped, they would break the JSON.
  r += json::echapper(libelle);
  r += "\",\"e\":\"";
  r += e;
  r += "\"}\n";
  return r;
}

std::string appareil(std::string_view fingerprint, std::string_view public_key,
                     std::string_view label, std::int64_t paired_at) {
  std::string r = "{\"fingerprint\":\"";
  // Only the label is escaped here, so callers must pass a fingerprint and key without quotes or
  // backslashes.
  r += fingerprint;
  r += "\",\"public_key\":\"";
  r += public_key;
  r += "\",\"label\":\"";
  r += json::echapper(label);
  r += "\",\"paired_at\":";
  r += std::to_string(paired_at);
  r += "}";
  return r;
}

}  // namespace reponses_appairage
