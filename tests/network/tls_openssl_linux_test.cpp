// The pinned TLS session against a TLS server that was not written here
// (openssl s_server), over real sockets: key types, protocol versions,
// self-signed and expired certificates, and a foreign key refused before
// any application byte leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "network/tls_relai.h"
#include "port/tcp.h"
#include "support.h"

namespace {

std::string sortie(const std::string& commande) {
  std::string out;
  FILE* f = ::popen(commande.c_str(), "r");
  if (!f) return out;
  char b[512];
  while (std::fgets(b, sizeof b, f)) out += b;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Cle {
  std::string nom;
  std::string genre;  // openssl genpkey algorithm options
};

class TlsOpenssl : public ::testing::Test {
 protected:
  test::DossierTemporaire dossier;

  std::string chemin(const std::string& n) const { return (dossier / n).string(); }

  // A key and a self-signed certificate (valid, or expired since yesterday).
  void certificat(const std::string& nom, const std::string& genre, bool expire) {
    ASSERT_EQ(std::system(("openssl genpkey " + genre + " -out " + chemin(nom + ".key") +
                           " 2>/dev/null").c_str()), 0);
    if (!expire) {
      ASSERT_EQ(std::system(("openssl req -x509 -new -key " + chemin(nom + ".key") + " -out " +
                             chemin(nom + ".pem") + " -subj /CN=relai -days 2 2>/dev/null").c_str()), 0);
      return;
    }
    const std::string py =
        "import datetime,sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.x509.oid import NameOID\n"
        "k=serialization.load_pem_private_key(open(sys.argv[1],'rb').read(),None)\n"
        "n=x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,'relai')])\n"
        "t=datetime.datetime.now(datetime.timezone.utc)\n"
        "c=x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())"
        ".serial_number(7).not_valid_before(t-datetime.timedelta(days=30))"
        ".not_valid_after(t-datetime.timedelta(days=1)).sign(k,hashes.SHA256())\n"
        "open(sys.argv[2],'wb').write(c.public_bytes(serialization.Encoding.PEM))\n";
    test::ecrireFichier(dossier / "expire.py", py);
    ASSERT_EQ(std::system(("/usr/bin/python3 " + chemin("expire.py") + " " + chemin(nom + ".key") +
                           " " + chemin(nom + ".pem")).c_str()), 0);
  }

  // The pin as the openssl tools compute it.
  std::string pinOpenssl(const std::string& nom) {
    return "sha256//" + sortie("openssl x509 -in " + chemin(nom + ".pem") +
                               " -pubkey -noout | openssl pkey -pubin -outform der | "
                               "openssl dgst -sha256 -binary | base64");
  }

  // Starts s_server for one connection; its port, 0 on failure.
  std::uint16_t serveur(const std::string& nom, const std::string& version) {
    const std::string out = chemin("serveur.out");
    std::remove(out.c_str());
    const std::string cmd = "( sleep 8 | timeout 10 openssl s_server -naccept 1 -accept 127.0.0.1:0 " +
                            version + " -cert " + chemin(nom + ".pem") + " -key " +
                            chemin(nom + ".key") + " > " + out + " 2>&1 ) &";
    if (std::system(cmd.c_str()) != 0) return 0;
    for (int i = 0; i < 100; ++i) {
      const std::string s = test::lireFichier(out);
      const auto p = s.find("ACCEPT 127.0.0.1:");
      if (p != std::string::npos && s.find('\n', p) != std::string::npos)
        return static_cast<std::uint16_t>(std::atoi(s.c_str() + p + 17));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  // What s_server printed once its connection ended.
  std::string fin() {
    std::string s;
    for (int i = 0; i < 60; ++i) {
      s = test::lireFichier(chemin("serveur.out"));
      if (s.find("DONE") != std::string::npos || s.find("ERROR") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
  }

  // Opens a session with `retenue`, sends a line when open.
  int essayer(std::uint16_t port, const std::string& retenue, std::string& vue) {
    port::ConnexionTcp tcp;
    EXPECT_TRUE(tcp.connecter("127.0.0.1", port, 5000));
    agent::tls::Canal canal;
    canal.envoyer = [&](const std::uint8_t* p, std::size_t n) { return tcp.envoyer(p, n); };
    canal.recevoir = [&](std::uint8_t* p, std::size_t n) { return tcp.recevoir(p, n); };
    agent::tls::Session s;
    const int r = s.ouvrir(std::move(canal), "relai", retenue);
    vue = s.empreinteVue();
    const std::string ligne = "LIGNE-APPLICATIVE\n";
    const bool ecrit = s.ecrireTout(reinterpret_cast<const std::uint8_t*>(ligne.data()), ligne.size());
    EXPECT_EQ(ecrit, r == agent::tls::Session::ouverte);
    s.fermer();
    tcp.fermer();
    return r;
  }
};

TEST_F(TlsOpenssl, LaCleRetenueOuvreQuelQueSoitLeCertificat) {
  const Cle cles[] = {{"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
                      {"ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"}};
  for (const Cle& cle : cles) {
    for (const bool expire : {false, true}) {
      certificat(cle.nom, cle.genre, expire);
      const std::string pin = pinOpenssl(cle.nom);
      ASSERT_EQ(pin.size(), 52u);
      for (const std::string version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(cle.nom + (expire ? " expire " : " ") + version);
        const std::uint16_t port = serveur(cle.nom, version);
        ASSERT_NE(port, 0);
        std::string vue;
        if (cle.nom == "rsa" && version == "-tls1_2") {
          // OpenSSL signs its TLS 1.2 key exchange with RSA-PSS, which the
          // client offers for TLS 1.3, but mbedTLS 3.6 refuses it in TLS 1.2:
          // an RSA relay must speak TLS 1.3 (or use an ECDSA key).
          EXPECT_EQ(essayer(port, pin, vue), agent::tls::Session::echecPoigneeDeMain);
          EXPECT_EQ(fin().find("LIGNE-APPLICATIVE"), std::string::npos);
          continue;
        }
        EXPECT_EQ(essayer(port, pin, vue), agent::tls::Session::ouverte);
        EXPECT_EQ(vue, pin);
        EXPECT_NE(fin().find("LIGNE-APPLICATIVE"), std::string::npos);
      }
    }
  }
}

TEST_F(TlsOpenssl, UneAutreCleEstRefuseeAvantToutOctetApplicatif) {
  certificat("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", false);
  certificat("autre", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", false);
  const std::string pinServeur = pinOpenssl("ec");
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::uint16_t port = serveur("ec", version);
    ASSERT_NE(port, 0);
    std::string vue;
    EXPECT_EQ(essayer(port, pinOpenssl("autre"), vue), agent::tls::Session::autreCle);
    EXPECT_EQ(vue, pinServeur);
    EXPECT_EQ(fin().find("LIGNE-APPLICATIVE"), std::string::npos);
  }
}

TEST_F(TlsOpenssl, Ed25519NEstPasNegocie) {
  // mbedTLS 3.6 has no EdDSA: such a relay certificate cannot be used, and
  // the session says so as a handshake failure rather than opening.
  certificat("ed", "-algorithm ED25519", false);
  const std::uint16_t port = serveur("ed", "-tls1_3");
  ASSERT_NE(port, 0);
  std::string vue;
  EXPECT_EQ(essayer(port, pinOpenssl("ed"), vue), agent::tls::Session::echecPoigneeDeMain);
  fin();
}

}  // namespace
