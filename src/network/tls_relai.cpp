/*
 * Runs a TLS client conversation over a byte channel supplied by the caller, and lets application
 * data through only when the server's public key matches the pinned text. ouvrir sets up mbedTLS,
 * drives the handshake through the channel callbacks and marks the session open after the
 * comparison; ecrireTout and lire refuse to work before that. empreinteCle builds the text of the
 * presented key, while empreinteRetenue reads the pinned one from its file.
 */
#include "network/tls_relai.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include <climits>
#include <mutex>

#include "agent/dossier_donnees.h"
#include "agent/relay_config.h"
#include "network/codecs.h"

namespace agent {
namespace tls {
namespace {

// Seeds the generator; the entropy itself comes from the platform's source
// (BCryptGenRandom on Windows, getrandom on Linux).
constexpr unsigned char kPersonnalisation[16] = {'o', 'r', 'v', 'a', 'n', 'e', '-', 'r',
                                                 'e', 'l', 'a', 'i', '-', 't', 'l', 's'};

// mbedTLS 3 needs PSA started before a TLS 1.3 handshake. call_once makes concurrent first callers
// wait for the one attempt, whose result, failure included, holds for the rest of the process.
bool psaDemarre() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = psa_crypto_init() == PSA_SUCCESS; });
  return ok;
}

}  // namespace

// These contexts point at each other: ssl at conf, conf at drbg, drbg at entropie, and ssl at the
// Bloc itself as callback context. The Bloc must therefore stay at one address, which the
// unique_ptr in Session gives it.
struct Session::Bloc {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropie;
  mbedtls_ctr_drbg_context drbg;
  std::function<std::int32_t(const std::uint8_t*, std::size_t)> envoyer;
  std::function<std::int32_t(std::uint8_t*, std::size_t)> recevoir;
  std::string empreinteVue;
  bool ouverte = false;

  // Initialising everything here keeps the destructor's free calls valid even if ouvrir never ran
  // or stopped halfway.
  Bloc() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropie);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~Bloc() {
    // Users are freed before what they point to.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropie);
  }

  static int versCanal(void* ctx, const unsigned char* p, std::size_t n) {
    auto* b = static_cast<Bloc*>(ctx);
    // The count goes back as an int, so the request is capped; mbedTLS calls again for the rest
    // after a short send.
    if (n > INT_MAX) n = INT_MAX;
    const std::int32_t r = b->envoyer ? b->envoyer(p, n) : -1;
    return r < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(r);
  }
  static int depuisCanal(void* ctx, unsigned char* p, std::size_t n) {
    auto* b = static_cast<Bloc*>(ctx);
    if (n > INT_MAX) n = INT_MAX;
    // A 0 is passed on unchanged, and mbedTLS takes it as the end of the stream.
    const std::int32_t r = b->recevoir ? b->recevoir(p, n) : -1;
    return r < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(r);
  }
};

Session::Session() : bloc_(std::make_unique<Bloc>()) {}
Session::~Session() = default;

const std::string& Session::empreinteVue() const { return bloc_->empreinteVue; }

int Session::ouvrir(Canal canal, const std::string& hote, const std::string& retenue) {
  // Checked before the channel is taken over, so without a pin no byte is exchanged.
  if (retenue.empty()) return aucuneCleRetenue;
  if (!psaDemarre()) return echecMiseEnPlace;
  Bloc& b = *bloc_;
  b.envoyer = std::move(canal.envoyer);
  b.recevoir = std::move(canal.recevoir);

  if (mbedtls_ctr_drbg_seed(&b.drbg, mbedtls_entropy_func, &b.entropie, kPersonnalisation,
                            sizeof kPersonnalisation) != 0 ||
      mbedtls_ssl_config_defaults(&b.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return echecMiseEnPlace;
  // The chain is deliberately not verified: the pin below is the only trust.
  mbedtls_ssl_conf_authmode(&b.conf, MBEDTLS_SSL_VERIFY_NONE);
  mbedtls_ssl_conf_rng(&b.conf, mbedtls_ctr_drbg_random, &b.drbg);
  mbedtls_ssl_conf_min_tls_version(&b.conf, MBEDTLS_SSL_VERSION_TLS1_2);
  if (mbedtls_ssl_setup(&b.ssl, &b.conf) != 0) return echecMiseEnPlace;
  if (!hote.empty() && mbedtls_ssl_set_hostname(&b.ssl, hote.c_str()) != 0) return echecMiseEnPlace;
  // &b comes back as ctx in both callbacks, which cast it to Bloc.
  mbedtls_ssl_set_bio(&b.ssl, &b, &Bloc::versCanal, &Bloc::depuisCanal, nullptr);

  for (;;) {
    const int r = mbedtls_ssl_handshake(&b.ssl);
    if (r == 0) break;
    if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) return echecPoigneeDeMain;
  }
  // With VERIFY_NONE the handshake completes whatever certificate is presented, so the key is
  // examined from here on.
  const mbedtls_x509_crt* crt = mbedtls_ssl_get_peer_cert(&b.ssl);
  if (!crt) return echecPoigneeDeMain;
  unsigned char der[1024];
  // The key is written at the end of the buffer.
  const int n = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context*>(&crt->pk), der, sizeof der);
  if (n < 1) return echecPoigneeDeMain;
  // For a key of 294 bytes the text starts at der + 1024 - 294, that is der + 730.
  b.empreinteVue = empreinteCle(der + sizeof der - static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  if (b.empreinteVue.empty()) return echecMiseEnPlace;
  // empreinteVue is already stored, so after autreCle the caller can still show which key was
  // presented.
  if (b.empreinteVue != retenue) return autreCle;
  b.ouverte = true;
  return ouverte;
}

bool Session::ecrireTout(const std::uint8_t* p, std::size_t n) {
  Bloc& b = *bloc_;
  if (!b.ouverte) return false;
  std::size_t fait = 0;
  // A write may take only part: at 16384 bytes a call, 40000 bytes need three, the last of 7232.
  // On WANT_READ or WANT_WRITE, fait stays put because mbedTLS requires the retry to use the same
  // arguments.
  while (fait < n) {
    const int r = mbedtls_ssl_write(&b.ssl, p + fait, n - fait);
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (r <= 0) return false;
    fait += static_cast<std::size_t>(r);
  }
  return true;
}

std::int32_t Session::lire(std::uint8_t* tampon, std::size_t capacite) {
  Bloc& b = *bloc_;
  if (!b.ouverte) return -1;
  if (capacite > INT_MAX) capacite = INT_MAX;
  for (;;) {
    const int r = mbedtls_ssl_read(&b.ssl, tampon, capacite);
    if (r > 0) return r;
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    // A TLS 1.3 session ticket is reported through an error code but ends nothing, so reading goes
    // on.
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE ||
        r == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
      continue;
    return -1;
  }
}

void Session::fermer() {
  Bloc& b = *bloc_;
  // A second call sends nothing, since ouverte is already false.
  if (b.ouverte) mbedtls_ssl_close_notify(&b.ssl);
  b.ouverte = false;
}

std::string empreinteCle(const std::uint8_t* der, std::size_t n) {
  unsigned char condense[32];
  if (mbedtls_sha256(der, n, condense, 0) != 0) return {};
  return std::string(kPrefixeEmpreinte) + base64Encode(condense, sizeof condense);
}

std::string empreinteDuFichier(std::string_view contenu) {
  constexpr std::string_view kCle = "empreinte=";
  while (true) {
    const std::size_t fin = contenu.find('\n');
    // When fin is npos, substr takes the rest, so a last line without LF is still read.
    std::string_view ligne = contenu.substr(0, fin);
    while (!ligne.empty() && (ligne.back() == ' ' || ligne.back() == '\r')) ligne.remove_suffix(1);
    if (ligne.substr(0, 3) == "\xEF\xBB\xBF") ligne.remove_prefix(3);
    if (ligne.substr(0, kCle.size()) == kCle) {
      // A value without the prefix does not end the search: "empreinte=abc" followed by
      // "empreinte=sha256//X" gives "sha256//X".
      const std::string_view valeur = ligne.substr(kCle.size());
      if (valeur.substr(0, kPrefixeEmpreinte.size()) == kPrefixeEmpreinte) return std::string(valeur);
    }
    if (fin == std::string_view::npos) return {};
    contenu.remove_prefix(fin + 1);
  }
}

}  // namespace tls

namespace detail {

std::filesystem::path cheminEmpreinte() { return cheminVoisin("relay-empreinte.conf"); }

std::wstring relayEmpreintePath() { return cheminEmpreinte().wstring(); }

}  // namespace detail

std::string empreinteRetenue() {
  // The LocalSystem agent must not let whoever made the data folder choose
  // the relay it trusts.
  if (!dossierDonneesDeConfiance()) return {};
  // Given to ouvrir, an empty result yields aucuneCleRetenue.
  return tls::empreinteDuFichier(detail::lireFichierConfig(detail::cheminEmpreinte()));
}

}  // namespace agent
