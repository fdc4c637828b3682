/*
 * Plays the phone's end of the session: a thread opens each datagram, sorts it by channel, and
 * rebuilds images from their slices while noting audio, commands and refusals. When the socket
 * falls silent it can also ask for missing slices through a callback. Commands leave from the same
 * socket. The mutex covers this shared state; the thread holds it while handling a datagram, and
 * manquantes takes no lock itself.
 */
#include "recepteur_video.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "port/octets_le.h"

namespace test {

std::int64_t maintenantUs() {
  // Steady clock: values are good for differences and never step back, but are not a time of day.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

constexpr std::size_t kEntete = 25;
constexpr std::size_t kCharge = 1200;

}  // namespace

ClesSession clesDeTest(std::uint32_t graine) {
  std::mt19937 g(graine);
  ClesSession c;
  for (auto& b : c.envoiPc) b = static_cast<std::uint8_t>(g());
  for (auto& b : c.receptionPc) b = static_cast<std::uint8_t>(g());
  for (auto& b : c.routage) b = static_cast<std::uint8_t>(g());
  c.idPc = (std::uint64_t{g()} << 32) | g();
  c.idTelephone = (std::uint64_t{g()} << 32) | g();
  return c;
}

std::vector<std::uint8_t> octetsDeTest(std::size_t n, std::uint32_t graine) {
  std::vector<std::uint8_t> v(n);
  // The added 1 keeps seed 0 from starting at 0. Bytes come from bits 16 to 23, as the low bits of
  // such a generator repeat quickly. For one seed, a shorter result is a prefix of a longer one.
  std::uint32_t x = graine * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

port::PriseUdp ouvrirBoucleLocale(int tampon, port::AdresseUdp& adresse) {
  port::PriseUdp p = port::udpOuvrir();
  if (p == port::kPriseUdpInvalide) return p;
  port::udpTamponReception(p, tampon);
  port::udpTamponEmission(p, tampon);
  // Port 0 lets the system pick a free port, which is then read back. On failure the socket is
  // closed and `adresse` stays untouched.
  const auto locale = port::udpLier(p, {port::kBoucleLocale, 0}) ? port::udpAdresseLocale(p)
                                                                   : std::nullopt;
  if (!locale) {
    port::udpFermer(p);
    return port::kPriseUdpInvalide;
  }
  adresse = *locale;
  return p;
}

RecepteurVideo::RecepteurVideo(const ClesSession& c) {
  // The PC's reception key and the phone's identifier come first, since this end speaks as the
  // phone. Commands have a context of their own, apart from video and audio.
  canal_.arm(c.receptionPc, c.envoiPc, c.idTelephone, c.idPc, c.routage);
  commandes_.arm(c.receptionPc, c.envoiPc, c.idTelephone, c.idPc, c.routage);
  prise_ = ouvrirBoucleLocale(8 << 20, adresse_);
  if (prise_ == port::kPriseUdpInvalide) return;
  fil_ = std::thread([this] { boucle(); });
}

RecepteurVideo::~RecepteurVideo() {
  {
    std::lock_guard<std::mutex> l(m_);
    fin_ = true;
  }
  if (fil_.joinable()) fil_.join();
  port::udpFermer(prise_);
}

void RecepteurVideo::redemanderSeul(EnvoiNack envoi, std::int64_t silenceUs,
                                    std::int64_t repriseUs) {
  std::lock_guard<std::mutex> l(m_);
  // An empty function turns the requests off again, from the thread's next turn.
  envoiNack_ = std::move(envoi);
  silenceUs_ = silenceUs;
  repriseUs_ = repriseUs;
}

void RecepteurVideo::boucle() {
  std::vector<std::uint8_t> tampon(2048);
  std::vector<contract::NackTranches> nacks;
  EnvoiNack envoi;
  for (;;) {
    int delaiMs;
    {
      std::lock_guard<std::mutex> l(m_);
      if (fin_) return;
      // A short wait notices silence quickly when slices are to be asked for; otherwise 20 ms only
      // bounds how long a stop can take.
      delaiMs = envoiNack_ ? 1 : 20;
    }
    port::AdresseUdp source;
    const long n = port::udpRecevoir(prise_, tampon.data(), tampon.size(), source, delaiMs);
    if (n < 0) continue;
    const std::int64_t arrivee = maintenantUs();
    {
      std::lock_guard<std::mutex> l(m_);
      if (n > 0) {
        traiter(tampon.data(), static_cast<std::size_t>(n), source, arrivee);
        cv_.notify_all();
        // Reads on while datagrams are queued, so a slice already waiting in the socket is not
        // asked for again.
        continue;
      }
      // The socket is empty: what is missing now is missing.
      if (!envoiNack_) continue;
      nacks = aRedemander(arrivee, silenceUs_, repriseUs_);
      envoi = envoiNack_;
    }
    // Called on a copy and without the lock: a callback that sends through envoyerCommande would
    // otherwise deadlock on the same mutex.
    for (const auto& k : nacks) envoi(k);
  }
}

void RecepteurVideo::traiter(std::uint8_t* d, std::size_t n, port::AdresseUdp source,
                             std::int64_t arrivee) {
  // Copied before opening, which leaves the clear text in this same buffer.
  if (garderBruts_) bruts_.emplace_back(d, d + n);
  if (n < secure::kSurcout + 1) {
    ++refuses_;
    return;
  }
  const std::uint8_t canal = d[16];
  bool routeRelais = false;
  // One non-zero byte among the last 16 is enough to mark the datagram as routed through the
  // relay.
  for (std::size_t i = n - 16; i < n; ++i) routeRelais = routeRelais || d[i] != 0;
  std::size_t clair = 0;
  if (canal == secure::kCanalCommandes) {
    if (commandes_.open(d, n, canal, clair))
      traiterCommande(d + secure::kEntete, clair, arrivee);
    else
      ++refuses_;
    return;
  }
  if ((canal != 2 && canal != 3) || !canal_.open(d, n, canal, clair)) {
    ++refuses_;
    return;
  }
  const std::uint8_t* p = d + secure::kEntete;
  if (canal == 3) {
    audio_.emplace_back(p, p + clair);
    return;
  }
  // Here kEntete is the 25-byte slice header (8+4+2+1+2+4+4), not the secure one. A slice carries
  // 1 to 1200 bytes, so 26 to 1225 in clear.
  if (clair <= kEntete || clair > kEntete + kCharge) {
    ++refuses_;
    return;
  }
  TrancheRecue t;
  t.entete.session = port::lit64le(p);
  t.entete.image = port::lit32le(p + 8);
  t.entete.index = port::lit16le(p + 12);
  t.entete.drapeaux = p[14];
  t.entete.nombre = port::lit16le(p + 15);
  t.entete.heure = port::lit32le(p + 17);
  t.entete.marque = port::lit32le(p + 21);
  t.longueur = static_cast<std::uint16_t>(clair - kEntete);
  t.datagramme = n;
  t.routeRelais = routeRelais;
  t.arriveeUs = arrivee;
  t.source = source;
  // Keeps the index within the tables below, and a count of 0 out, since 0 marks an image not
  // begun.
  if (t.entete.nombre == 0 || t.entete.index >= t.entete.nombre) {
    ++refuses_;
    return;
  }
  // Duplicates are logged too, and they count as arrivals when aRedemander measures silence.
  journal_.push_back(t);
  ImageRecue& im = images_[t.entete.image];
  // Whichever slice comes first, whatever its index, fixes the count and sizes the tables.
  if (im.nombre == 0) {
    im.numero = t.entete.image;
    im.nombre = t.entete.nombre;
    im.drapeaux = t.entete.drapeaux;
    im.marque = t.entete.marque;
    im.octets.assign(std::size_t{im.nombre} * kCharge, 0);
    im.recue.assign(im.nombre, 0);
    im.manquantes = im.nombre;
    im.premiereUs = arrivee;
  }
  // Another count would not fit the tables already sized.
  if (t.entete.nombre != im.nombre) {
    ++refuses_;
    return;
  }
  const std::size_t i = t.entete.index;
  // Counts every arrival but stores only the first, so a duplicate never writes into a buffer
  // already trimmed.
  if (im.recue[i]++ == 0) {
    std::memcpy(im.octets.data() + i * kCharge, p + kEntete, t.longueur);
    --im.manquantes;
    // Only the last slice may be short, and it gives the size: 3 slices ending with 500 bytes make
    // 2 * 1200 + 500 = 2900, and the 3600 reserved are cut to that on completion.
    if (i + 1 == im.nombre) im.taille = i * kCharge + t.longueur;
    if (im.manquantes == 0) {
      im.completeUs = arrivee;
      im.octets.resize(im.taille);
    }
  }
}

void RecepteurVideo::traiterCommande(const std::uint8_t* clair, std::size_t n,
                                     std::int64_t arrivee) {
  const auto entete = commande::lireEntete({clair, n});
  if (!entete) {
    ++refuses_;
    return;
  }
  // Counted by kind before the body is read: an unreadable echo counts but leaves the last good
  // one in place.
  ++commandesRecues_[entete->nature];
  if (entete->nature == commande::nature::kEcho)
    if (const auto e = commande::lireEcho({clair, n})) dernierEcho_ = EchoRecu{*e, arrivee};
}

bool RecepteurVideo::envoyerCommande(port::AdresseUdp vers, commande::Octets clair) {
  if (clair.size() > commande::kClairMax) return false;
  std::array<std::uint8_t, commande::kDatagrammeMax> d{};
  std::memcpy(d.data() + secure::kEntete, clair.data(), clair.size());
  // The thread opens commands with the same context, so sealing needs the lock. Callers must not
  // already hold it.
  std::lock_guard<std::mutex> l(m_);
  const std::size_t n =
      commandes_.seal(d.data(), d.size(), clair.size(), secure::kCanalCommandes, secure::kViaRelais);
  return n != 0 && port::udpEnvoyer(prise_, d.data(), n, vers);
}

std::uint64_t RecepteurVideo::commandesRecues(std::uint8_t nature) const {
  std::lock_guard<std::mutex> l(m_);
  return commandesRecues_[nature];
}

std::optional<RecepteurVideo::EchoRecu> RecepteurVideo::dernierEcho() const {
  std::lock_guard<std::mutex> l(m_);
  return dernierEcho_;
}

std::vector<contract::NackTranches> RecepteurVideo::manquantes(std::uint32_t image) const {
  std::vector<contract::NackTranches> r;
  const auto it = images_.find(image);
  if (it == images_.end() || it->second.complete()) return r;
  const ImageRecue& im = it->second;
  contract::NackTranches n;
  bool ouvert = false;
  for (std::uint32_t i = 0; i < im.nombre; ++i) {
    if (im.recue[i]) continue;
    // A request covers 64 slices from its first missing one, which is bit 0. With 3, 10 and 70
    // missing, the first starts at 3 and sets bits 0 and 7; 70 is 67 further on and opens a
    // second.
    if (ouvert && i - n.premier >= 64) {
      r.push_back(n);
      ouvert = false;
    }
    if (!ouvert) {
      n = {image, static_cast<std::uint16_t>(i), 0};
      ouvert = true;
    }
    n.bitmap |= std::uint64_t{1} << (i - n.premier);
  }
  if (ouvert) r.push_back(n);
  return r;
}

std::vector<std::vector<std::uint8_t>> RecepteurVideo::messagesNack(std::uint64_t session,
                                                                    std::uint32_t image) {
  std::vector<std::vector<std::uint8_t>> r;
  for (const auto& n : manquantes(image)) {
    std::vector<std::uint8_t> m(commande::kTailleNack);
    const std::size_t l = commande::ecrireNack(m, session, sequenceSuivante(), n);
    // Cut to the length really written.
    m.resize(l);
    r.push_back(std::move(m));
  }
  return r;
}

std::vector<contract::NackTranches> RecepteurVideo::aRedemander(std::int64_t maintenant,
                                                                std::int64_t silenceUs,
                                                                std::int64_t repriseUs) {
  std::vector<contract::NackTranches> r;
  std::int64_t derniereArrivee = journal_.empty() ? 0 : journal_.back().arriveeUs;
  const std::uint32_t plusRecente = images_.empty() ? 0 : images_.rbegin()->first;
  for (auto& [numero, im] : images_) {
    // Images begun over a second ago are given up.
    if (im.complete() || maintenant - im.premiereUs > 1000000) continue;
    const bool depassee = numero < plusRecente;
    // Once a newer image has begun, an older one is asked for at once; the newest waits for
    // `silenceUs` without arrivals, as its slices may still be on their way.
    if (!depassee && maintenant - derniereArrivee < silenceUs) continue;
    // Leaves a repair time to arrive before asking again; 0 means never asked.
    if (im.dernierNackUs != 0 && maintenant - im.dernierNackUs < repriseUs) continue;
    im.dernierNackUs = maintenant;
    for (const auto& n : manquantes(numero)) r.push_back(n);
  }
  return r;
}

}  // namespace test
