/*
 * Turns the video loop's running totals into log lines and into the session's detail record. Each
 * counted turn may close a period; rapports then subtracts the snapshots kept in the Avant_ fields
 * from the current totals, judges what limited the period, logs one long line and stores the
 * totals as the next snapshots. lignesPalier reads the same snapshots in mid-period without moving
 * them, and rapportsDeFin closes with totals for the whole session. The regulation lock and the
 * detail lock are taken one after the other, never both at once.
 */
#include "session/fil_video_rapports.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "agent/journal_agent.h"
#include "session/presence_telephone.h"

namespace fil_video {

using rapports_video::borneCourte;
using rapports_video::borneLignes;
using rapports_video::pourcent;

// The GPU engines as the statistics line (court: the struggle line) shows them.
std::string texteMoteurs(const mesures_video::Occupation& o, bool court) {
  // A status of 0 means that no sample has been taken yet; another value is printed as a code. The
  // cast through 32 bits keeps a negative code from being widened to 16 hexadecimal digits where
  // long has 64 bits.
  if (!o.valide) {
    if (court) return "non releves";
    if (o.statut == 0) return "pas encore releves";
    return texte("non releves (0x%08lx)", static_cast<unsigned long>(static_cast<std::uint32_t>(o.statut)));
  }
  static const char* const kMoteurs[] = {"3D", "encodage video", "traitement video", "copie",
                                         "autres"};
  std::string t = court ? std::string()
                        : texte("releve en %lld ms, %u instance(s), %u illisible(s) :",
                                 static_cast<ll>(o.dureeUs / 1000), o.instances, o.ignorees);
  // Stops at the shorter of the two lists, so neither is read past its end. The process share is
  // in thousandths and gets its decimal from integer arithmetic: 37 prints as 3.7.
  for (std::size_t i = 0; i < std::size(kMoteurs) && i < o.pourcent.size(); ++i)
    t += texte("%s%s%s %d %% (Orvane %d.%d %%)", i ? (court ? ", " : ",") : "",
                court || i == 0 ? "" : " ", kMoteurs[i], o.pourcent[i],
                o.pourMilleProcessus[i] / 10, o.pourMilleProcessus[i] % 10);
  return t;
}

// Counts the turn before testing the period, so the turn that crosses the limit belongs to the
// period being reported. demarrage60 is refreshed only after the count. The test runs once per
// call, so a period can last longer than kPeriodeMs; rapports therefore divides by the time really
// elapsed.
void compterIteration(Etat& b, std::int32_t kbps, std::int32_t ips) {
  b.temps_.compter(b.ms(), kbps, ips);
  b.temps_.demarrage60 = b.s_.regulation.demarrage();
  if (b.ms() - b.debutPeriodeMs_ >= rapports_video::kPeriodeMs) rapports(b);
}

void rapportsDeFin(Etat& b) {
  agentLog("%s", rapports_video::ligneFinEmission(b.politique_.reparation.clesNonRemises,
                                                  b.emetteur_.plafondCle())
                     .c_str());
  {
    Verrou l(b.s_.regulation.verrou());
    const std::int64_t peine = b.s_.regulation.enDifficulte() ? b.secondesDePeine(b.ms()) : 0;
    if (peine >= 1) agentLog("pc: session close en peinant, depuis %lld s", static_cast<ll>(peine));
    const palier_pc::Palier& p = b.s_.regulation.palierEnVigueur();
    if (p.enTension())
      agentLog("regulation: PC — session finie sans tenir (%d lignes) depuis %d s",
               b.s_.regulation.hauteurVoulue(), p.dureeTension());
  }
  // Running totals with no snapshot subtracted, since this line sums up the whole session.
  const VideoSender::CompteursEmission e = b.emetteur_.compteursVideo();
  Verrou l(b.s_.mutexDetail);
  agentLog("%s", rapports_video::ligneDetail(b.s_.id, b.s_.detail, e[session::compteur::kImages],
                                             e[session::compteur::kOctets],
                                             e[session::compteur::kOctetsRenvoyes])
                     .c_str());
}

// Writes what the regulation turn t decided. The tier and tension lines depend only on their text
// being non-empty; the struggle line depends on evenementDifficulte, where 0 stops here, 2 reports
// the end and another value reports a struggle with the figures behind it.
void lignesPalier(Etat& b, const ResultatTour& t) {
  if (const std::string l = rapports_video::lignePalier(t.palier); !l.empty())
    agentLog("%s", l.c_str());
  if (const std::string l = rapports_video::ligneTension(t.palier); !l.empty())
    agentLog("%s", l.c_str());
  if (t.evenementDifficulte == 0) return;
  std::int32_t borne = 0;
  regulation::CumulsEncodeur cu;
  {
    Verrou l(b.s_.regulation.verrou());
    borne = b.s_.regulation.palierEnVigueur().borne();
    cu = b.s_.regulation.cumuls();
  }
  if (t.evenementDifficulte == 2) {
    agentLog("pc: le PC ne peine plus, apres %d s ; gardees : %d lignes a %d im/s, borne %s",
             t.secondesDifficulte, t.hauteur, t.cadence, borneCourte(borne).c_str());
    return;
  }
  // The loop's figures since its last statistics line.
  const agent::CompteursEncodeur enc =
      b.encodeursFermes_ + (b.encodeur_ ? b.encodeur_->compteurs() : agent::CompteursEncodeur{}) -
      b.encodeurAvant_;
  // These differences start from the last statistics line and leave its snapshots in place, so the
  // next line counts the same work again. Moving the snapshots here would cut that period short.
  rapports_video::Peine p;
  p.hauteur = t.hauteur;
  p.cadence = t.cadence;
  p.borne = borne;
  p.dementis = t.dementis;
  p.vises = t.vises;
  p.misesAJourRetenues = cu.misesAJourEnTrop - b.cumulsAvant_.misesAJourEnTrop;
  p.trames = b.c_.trames - b.cAvant_.trames;
  p.misesAJour = b.c_.misesAJour - b.cAvant_.misesAJour;
  p.soumissions = cu.soumissions - b.cumulsAvant_.soumissions;
  p.encodageUs = cu.encodageUs - b.cumulsAvant_.encodageUs;
  p.sortiesEnRetard = enc.enRetard;
  p.moteurs = texteMoteurs(b.releveur_->dernier(), true);
  agentLog("%s", rapports_video::lignePeine(p).c_str());
}

// Reads the totals, works out the differences, and moves the snapshots last, whether or not a line
// was written. A new running counter needs all three steps, or its figure will cover more than the
// period.
void rapports(Etat& b) {
  const std::int64_t maintenant = b.ms();
  // At least 1, because the rates below divide by it.
  const std::int64_t duree = std::max<std::int64_t>(maintenant - b.debutPeriodeMs_, 1);
  const VideoSender::CompteursEmission e = b.emetteur_.compteursVideo();
  VideoSender::CompteursEmission de{};
  for (std::size_t i = 0; i < e.size(); ++i) de[i] = e[i] - b.emisAvant_[i];
  // Closed encoders plus the current one, so a reopening within the period neither loses counts
  // nor makes a difference negative: 500 closed and 40 current against a snapshot of 480 give 60.
  const agent::CompteursEncodeur encTotal =
      b.encodeursFermes_ + (b.encodeur_ ? b.encodeur_->compteurs() : agent::CompteursEncodeur{});
  const agent::CompteursEncodeur enc = encTotal - b.encodeurAvant_;
  regulation::CumulsEncodeur cu;
  std::uint64_t tenues[3];
  std::int32_t kbpsControleur = 0, voulue = 0, borne = 0, plusBasse = 0, hauteurEcran = 0;
  std::int32_t lignesTel = 0, tropGros = 0, plafondCh = 0;
  bool logicielle = false, peine = false;
  std::int32_t sansTenir = 0;
  regulation::Situation sit;
  {
    // One hold of the lock gives figures of the same moment; judging and formatting wait until it
    // is released.
    Verrou l(b.s_.regulation.verrou());
    const RateController& rc = b.s_.regulation;
    cu = rc.cumuls();
    tenues[0] = rc.echelle().secondesTenuesReseau();
    tenues[1] = rc.echelle().secondesTenuesPc();
    tenues[2] = rc.echelle().secondesTenuesTelephone();
    kbpsControleur = rc.debit();
    voulue = rc.hauteurVoulue();
    borne = rc.palierEnVigueur().borne();
    plusBasse = rc.palierEnVigueur().plusBasse();
    sit = rc.situation();
    hauteurEcran = rc.hauteurAffichage();
    lignesTel = rc.lignesTelephone();
    tropGros = rc.plafondTropGrand();
    plafondCh = rc.plafondChaine();
    logicielle = b.encodeur_ && b.encodeur_->chaine() == agent::ChaineEncodage::logiciel;
    peine = rc.enDifficulte();
    if (rc.palierEnVigueur().enTension()) sansTenir = rc.palierEnVigueur().dureeTension();
  }
  rapports_video::Periode p;
  p.dureeMs = duree;
  p.ipsMs = b.temps_.ipsMs;
  p.images = cu.soumissions - b.cumulsAvant_.soumissions;
  p.creneauxVides = cu.creneauxVides - b.cumulsAvant_.creneauxVides;
  // Any movement of a running total marks that limit for the period, however short it was. Several
  // can be marked at once, and juger receives them all.
  p.limiteReseau = tenues[0] != b.tenuesAvant_[0];
  p.limitePc = tenues[1] != b.tenuesAvant_[1];
  p.limiteTelephone = tenues[2] != b.tenuesAvant_[2];
  p.misesAJourRetenues = cu.misesAJourEnTrop - b.cumulsAvant_.misesAJourEnTrop;
  p.tramesChangees = b.c_.tramesChangees - b.cAvant_.tramesChangees;
  p.sortiesEnRetard = enc.enRetard;
  const rapports_video::Verdict v = rapports_video::juger(p);

  const std::int32_t h30 = sit.m30();
  // The lowest height allowed by the bounds other than the PC tier's. With 1080 here and a tier
  // bound of 720, the minimum falls and reduitParLePalier is true; with a bound of 1080 or more
  // the tier took nothing away and it is false.
  const std::int32_t autres = std::min({h30, plafondCh, lignesTel, hauteurEcran, tropGros});
  rapports_video::Ajout aj;
  aj.dureeMs = duree;
  aj.verdict = v;
  aj.a60Ms = b.temps_.a60Ms;
  aj.demarrageMs = b.temps_.demarrageMs;
  aj.chaineLogicielle = logicielle;
  aj.reduitParLePalier = std::min(autres, borne) < autres;
  aj.derniereImage = b.emetteur_.prochaineImage() - 1;
  {
    Verrou l(b.s_.mutexDetail);
    rapports_video::ajouter(b.s_.detail, aj);
  }
  // Raised after the period has been added, so that whoever acts on it finds the new figures.
  b.s_.detailMaintenant = true;

  const bool present = masquage::telephonePresent(b.s_.actif.load(), b.s_.dernierSigne.load(), maintenant);
  // A period with nothing sent and no phone present gets no line. The snapshots at the end are
  // outside this test, so they move on even then.
  if (de[session::compteur::kImages] > 0 || present) {
    using namespace session::compteur;
    const auto& pol = b.politique_;
    const auto& st = b.sortie_->stats;
    Ligne l;
    const std::int64_t plafond = b.emetteur_.plafondCle();
    // Bytes times 8 over milliseconds is kbit/s: 1250000 bytes in 10000 ms give 1000. The
    // first-emission test uses the running total e, not the period's difference, so a quiet period
    // later on prints 0 per thousand instead. The strings built by texte live only until the end
    // of this call, so their c_str pointers must not be kept beyond it.
    l("video %lld ms : emis %llu kbit/s pour %d (consigne moyenne %lld ; dont images cles %llu "
      "kbit/s, %s ; plafond de depart %s), ",
      static_cast<ll>(duree), static_cast<ull>(de[kOctets] * 8 / static_cast<ull>(duree)),
      kbpsControleur, static_cast<ll>(b.temps_.kbpsMs / duree),
      static_cast<ull>(st.octetsCles * 8 / static_cast<ull>(duree)),
      e[kOctets] == 0 ? "sans premiere emission"
                      : texte("%llu pour mille", static_cast<ull>(de[kOctets] ? st.octetsCles * 1000 / de[kOctets] : 0)).c_str(),
      plafond > 0 ? texte("%lld kbit/s", static_cast<ll>(plafond * 8 / 1000)).c_str() : "aucune");
    l("%.1f im/s pour %d (%llu images, %llu datagrammes, %llu abandonnes, emission %llu ms/s, "
      "attente de la file %llu ms/s) ; ",
      static_cast<double>(de[kImages]) * 1000.0 / static_cast<double>(duree), b.ips_,
      static_cast<ull>(de[kImages]), static_cast<ull>(de[kDatagrammes]),
      static_cast<ull>(de[kEchecs]), static_cast<ull>(de[kTempsEmission] / static_cast<ull>(duree)),
      static_cast<ull>(de[kTempsAttente] / static_cast<ull>(duree)));
    // clesDansVeille needs no subtraction because it is set back to 0 at the end of each report.
    l("encodeur %llu entrees, %llu sorties, %llu en retard, %llu refusees (dont %llu anneau plein), "
      "%llu erreurs, %u reconfiguration(s) refusee(s), %u image(s) cle(s) dans les %d images "
      "suivant un debit repose ; ",
      static_cast<ull>(enc.entrees), static_cast<ull>(enc.sorties), static_cast<ull>(enc.enRetard),
      static_cast<ull>(enc.refusees), static_cast<ull>(enc.anneauPlein),
      static_cast<ull>(enc.erreurs), pol.reconfigurationsRefusees - b.reconfAvant_,
      st.clesDansVeille, 2);
    // lectureMaxUs is a maximum, which cannot be subtracted, so it is printed as it stands while
    // its neighbours are differences.
    l("images cles servies %u (dont %u raffinement(s), %u evite(s) — image deja raffinee, %u "
      "empreinte(s) illisible(s), lecture %lld us au plus), spontanees %u ; ",
      pol.demandes.servies - b.demandesAvant_.servies,
      pol.raffinements.faits - b.raffinementsAvant_.faits,
      pol.raffinements.evites - b.raffinementsAvant_.evites,
      pol.raffinements.illisibles - b.raffinementsAvant_.illisibles,
      static_cast<ll>(pol.raffinements.lectureMaxUs), pol.suivi.clesEnTrop - b.suiviAvant_.clesEnTrop);
    l("ordre de forcer : %u image(s) sortie(s) ordinaire(s), %u non vue(s), %u reouverture(s), %u "
      "raffinement(s) retire(s) ; ",
      pol.suivi.ordresOrdinaires - b.suiviAvant_.ordresOrdinaires,
      pol.suivi.nonVues - b.suiviAvant_.nonVues, pol.suivi.reouvertures - b.suiviAvant_.reouvertures,
      pol.demandes.raffinementsRetires - b.demandesAvant_.raffinementsRetires);
    const auto ret = [&](RaisonImageCle r) {
      const auto i = static_cast<std::size_t>(r);
      return pol.demandes.retenues[i] - b.demandesAvant_.retenues[i];
    };
    l("reprises ignorees : %s %u, %s %u (delai %lld ms) ; ",
      images_cles::texteRaison(2), ret(RaisonImageCle::telephoneNonConfirme),
      images_cles::texteRaison(1), ret(RaisonImageCle::ecranRedemande),
      static_cast<ll>(pol.demandes.fenetre));
    l("rafraichir : %u demande(s), %u copie(s), %u par une autre image ; ecran entier repris %u ; ",
      b.c_.demandesRafraichir - b.cAvant_.demandesRafraichir, b.c_.copies - b.cAvant_.copies,
      b.c_.servisParAutre - b.cAvant_.servisParAutre,
      static_cast<unsigned>(b.c_.ecranEntierRepris - b.cAvant_.ecranEntierRepris));
    const std::uint16_t rtt = b.s_.allerRetour.load();
    const std::int32_t perdues = b.s_.imagesPerdues.load();
    // An rtt of 0 stands for no measure and prints as unknown.
    l("telephone %s, rtt %s, %u image(s) incomplete(s), %u confirmation(s) perdue(s) ; ",
      b.confirme_ ? "confirme" : "non confirme",
      rtt ? texte("%u ms", static_cast<unsigned>(rtt)).c_str() : "inconnu",
      static_cast<unsigned>(perdues - b.imagesPerduesAvant_),
      b.c_.confirmationsPerdues - b.cAvant_.confirmationsPerdues);
    // The ratio is resent bytes per thousand sent: 30000 of 1500000 give 20. With nothing sent the
    // division is skipped and the text says so.
    l("reemission : %llu demande(s) (%llu ecartee(s), %llu d'une image inconnue, %llu "
      "abandonnee(s) d'emblee), %llu tranche(s) reemise(s) (%llu en second exemplaire), %llu "
      "introuvable(s), %llu expiree(s), %llu epuisee(s), %llu perimee(s), %llu fin(b, s) de rafale "
      "sondee(s), %llu octets reemis pour %llu emis (%s) ; ",
      static_cast<ull>(de[kDemandes]), static_cast<ull>(de[kDemandesPerdues]),
      static_cast<ull>(de[kImageInconnue]), static_cast<ull>(de[kDemandeTardive]),
      static_cast<ull>(de[kRenvoyees]), static_cast<ull>(de[kSecondesCopies]),
      static_cast<ull>(de[kPlusGardee]), static_cast<ull>(de[kTropVieille]),
      static_cast<ull>(de[kDejaTroisFois]), static_cast<ull>(de[kHorsDelai]),
      static_cast<ull>(de[kSondes]), static_cast<ull>(de[kOctetsRenvoyes]),
      static_cast<ull>(de[kOctets]),
      de[kOctets] ? texte("%llu pour mille", static_cast<ull>(de[kOctetsRenvoyes] * 1000 / de[kOctets])).c_str()
                  : "rien emis");
    const auto& r = pol.reparation;
    const auto& ra = b.reparationAvant_;
    // Indexes 0, 1 and 2 of decisions are printed with the names for invalidation, long reference
    // and key image, so the array's order must match this call.
    l("images perdues : %u declaree(s), %u deja reparee(s), reprises %s %u, %s %u, %s %u, "
      "reparees %u, %u, %u, par une autre image %u, %u non tenue(s) ; ",
      r.rapports - ra.rapports, r.dejaCouverts - ra.dejaCouverts,
      images_cles::texteDecision(images_cles::GenreReprise::invalidation),
      r.decisions[0] - ra.decisions[0],
      images_cles::texteDecision(images_cles::GenreReprise::referenceLongue),
      r.decisions[1] - ra.decisions[1],
      images_cles::texteDecision(images_cles::GenreReprise::imageCle),
      r.decisions[2] - ra.decisions[2], r.reparees[0] - ra.reparees[0],
      r.reparees[1] - ra.reparees[1], r.reparees[2] - ra.reparees[2],
      r.parUneAutre - ra.parUneAutre, r.nonTenues - ra.nonTenues);
    const auto& tr = pol.raffinements.trames;
    const auto& tra = b.raffinementsAvant_.trames;
    l("trames : %u pointeur, %u clignotement, %u changement ; ", tr[0] - tra[0], tr[1] - tra[1],
      tr[2] - tra[2]);
    // cu.durees holds running totals, so a histogram of this period is built by subtracting case
    // by case. Its count and total must be differenced from the same snapshot, or the summary
    // would mix two spans of time.
    mesures_video::Histogramme<1000, 1000> durees;
    for (std::size_t i = 0; i < cu.durees.size(); ++i) {
      durees.cases[i] = cu.durees[i] - b.cumulsAvant_.durees[i];
    }
    durees.nombre = cu.soumissions - b.cumulsAvant_.soumissions;
    durees.totalUs = cu.encodageUs - b.cumulsAvant_.encodageUs;
    const std::string resume = rapports_video::resumeEncodage(durees);
    // ipsMs adds up rate times milliseconds, so dividing by 1000 gives the images expected even if
    // the rate changed within the period; the 500 rounds to nearest. 30 for 4 s then 60 for 6 s
    // make 480000, hence 480.
    const ll attendues = (b.temps_.ipsMs + 500) / 1000;
    // The thread's encoding time is brought from microseconds to milliseconds before being set
    // against the period. maxAccumulees is a maximum, printed without subtraction, and from 1000
    // up only as a floor.
    l("cadence : %llu images pour %lld, fil video occupe %lld %%, encodeur %s, %llu tardive(s), "
      "%llu creneau(x) sans trame neuve dont %llu dementi(s) ; %llu trame(s) closant une serie, "
      "dont %llu sans preuve (doute), %llu mise(s) a jour retenue(s), au plus %s par trame ; %llu "
      "renvoi(s) refuse(s) ; ",
      static_cast<ull>(p.images), attendues,
      pourcent(static_cast<ll>(b.c_.encodageUs - b.cAvant_.encodageUs) / 1000, duree),
      resume.c_str(),
      static_cast<ull>(cu.enRetard - b.cumulsAvant_.enRetard), static_cast<ull>(p.creneauxVides),
      static_cast<ull>(cu.dementis - b.cumulsAvant_.dementis),
      static_cast<ull>(cu.imagesApresVides - b.cumulsAvant_.imagesApresVides),
      static_cast<ull>(cu.videsNonJuges - b.cumulsAvant_.videsNonJuges),
      static_cast<ull>(p.misesAJourRetenues),
      b.c_.maxAccumulees >= 1000 ? "1000 ou plus" : std::to_string(b.c_.maxAccumulees).c_str(),
      static_cast<ull>(cu.refuseesSansImage - b.cumulsAvant_.refuseesSansImage));
    l("tenue : %s ; ", rapports_video::texteVerdict(v, enc.enRetard).c_str());
    // Each distribution gets its own buffer because they are all read together by the long call
    // further down; a shared one would show only the last written.
    char reveil[160];
    mesures_video::ecrireDurees(reveil, sizeof reveil, b.c_.retardReveil - b.cAvant_.retardReveil);
    char longues[160], courtes[160], ecarts[160];
    mesures_video::ecrireDurees(longues, sizeof longues,
                                b.c_.acquisitionsLongues - b.cAvant_.acquisitionsLongues);
    mesures_video::ecrireDurees(courtes, sizeof courtes,
                                b.c_.acquisitionsCourtes - b.cAvant_.acquisitionsCourtes);
    mesures_video::ecrireDurees(ecarts, sizeof ecarts, b.c_.presentations - b.cAvant_.presentations);
    // The pacer keeps its own totals. Copying them into c_ before the line below lets them be
    // differenced against cAvant_ like the others, and the snapshot at the end then takes them
    // along.
    b.c_.enRetard = b.cadenceur_.enRetard();
    b.c_.retardUs = b.cadenceur_.retardTotalUs();
    b.c_.enAvance = b.cadenceur_.enAvance();
    b.c_.depassements = b.cadenceur_.depassements();
    b.c_.depassementUs = b.cadenceur_.depassementTotalUs();
    char conversion[400];
    if (enc.mesurees.nombre == 0) {
      std::snprintf(conversion, sizeof conversion, "aucune mesuree");
    } else {
      char d[160];
      mesures_video::ecrireDurees(d, sizeof d, enc.mesurees);
      std::snprintf(conversion, sizeof conversion, "%llu mesuree(s), %s, %llu illisible(s), %llu non lue(s)",
                    static_cast<ull>(enc.mesurees.nombre), d, static_cast<ull>(enc.illisibles),
                    static_cast<ull>(enc.nonLues));
    }
    char travail[520];
    if (enc.constats.nombre == 0) {
      std::snprintf(travail, sizeof travail, "aucune mesuree");
    } else {
      char d[160];
      mesures_video::ecrireDurees(d, sizeof d, enc.constats);
      std::snprintf(travail, sizeof travail,
                    "%llu constat(s), %s, %llu non lue(s) ; %llu acquisition(s) expiree(s) sous un "
                    "travail en attente, sur %llu",
                    static_cast<ull>(enc.constats.nombre), d, static_cast<ull>(enc.constatsNonLus),
                    static_cast<ull>(b.c_.expireesSousTravail - b.cAvant_.expireesSousTravail),
                    static_cast<ull>(b.c_.expirees - b.cAvant_.expirees));
    }
    const std::string moteurs = texteMoteurs(b.releveur_->dernier(), false);
    l("mesures : %llu trame(s), %llu mise(s) a jour cumulee(s), %llu a plus d'une, %llu trame(s) "
      "rendue(s) tot ; acquisition apres un encodage de plus de 20 ms : %llu, %s, %llu "
      "immediate(s) ; apres un encodage plus court : %llu, %s, %llu immediate(s) ; "
      "presentations : %llu ecart(s), %s, %llu trou(s) de plus d'une periode ; horaire : %llu "
      "reprise(s) en retard (%lld ms), %llu en avance, %llu attente(s) de la fenetre (%lld ms) ; "
      "reveil au creneau : %llu, retard %s ; plus grosses images : ordinaire %llu "
      "octets, cle %llu octets ; conversion sur la carte : %s ; attente du travail d'Orvane sur la "
      "carte : %s ; moteurs de la carte : %s",
      static_cast<ull>(b.c_.trames - b.cAvant_.trames),
      static_cast<ull>(b.c_.misesAJour - b.cAvant_.misesAJour),
      static_cast<ull>(b.c_.aPlusDUne - b.cAvant_.aPlusDUne),
      static_cast<ull>(b.c_.rendusTot - b.cAvant_.rendusTot),
      static_cast<ull>(b.c_.acquisitionsLongues.nombre - b.cAvant_.acquisitionsLongues.nombre), longues,
      static_cast<ull>(b.c_.immediatesLongues - b.cAvant_.immediatesLongues),
      static_cast<ull>(b.c_.acquisitionsCourtes.nombre - b.cAvant_.acquisitionsCourtes.nombre), courtes,
      static_cast<ull>(b.c_.immediatesCourtes - b.cAvant_.immediatesCourtes),
      static_cast<ull>(b.c_.presentations.nombre - b.cAvant_.presentations.nombre), ecarts,
      static_cast<ull>(b.c_.trous - b.cAvant_.trous), static_cast<ull>(b.c_.enRetard - b.cAvant_.enRetard),
      static_cast<ll>((b.c_.retardUs - b.cAvant_.retardUs) / 1000),
      static_cast<ull>(b.c_.enAvance - b.cAvant_.enAvance),
      static_cast<ull>(b.c_.depassements - b.cAvant_.depassements),
      static_cast<ll>((b.c_.depassementUs - b.cAvant_.depassementUs) / 1000),
      static_cast<ull>(b.c_.reveils - b.cAvant_.reveils), reveil,
      static_cast<ull>(st.plusGrosseOrdinaire), static_cast<ull>(st.plusGrosseCle), conversion,
      travail, moteurs.c_str());
    // Means per image prepared, guarded against a period without entries: 1200000 microseconds
    // over 600 entries print as 2.0 ms.
    l(" ; PC : borne %s (la plus basse %s), %s, %d s sans tenir",
      borneLignes(borne).c_str(), borneLignes(plusBasse).c_str(),
      enc.entrees ? texte("descente %.1f ms et preparation %.1f ms par image",
                           enc.descenteUs / 1000.0 / static_cast<double>(enc.entrees),
                           enc.preparationUs / 1000.0 / static_cast<double>(enc.entrees)).c_str()
                  : "aucune image preparee",
      sansTenir);
    if (peine) l(" ; le PC peine depuis %lld s", static_cast<ll>(b.secondesDePeine(maintenant)));
    l(" ; image %u", aj.derniereImage);
    agentLog("%s", l.t.c_str());
  }
  (void)voulue;
  // From here the period is closed. e, encTotal, cu and tenues are the values read at the top, not
  // fresh reads, so whatever they missed while the line was being written falls into the next
  // period instead of vanishing.
  b.emisAvant_ = e;
  b.encodeurAvant_ = encTotal;
  b.cumulsAvant_ = cu;
  for (int i = 0; i < 3; ++i) b.tenuesAvant_[i] = tenues[i];
  b.imagesPerduesAvant_ = b.s_.imagesPerdues.load();
  b.cAvant_ = b.c_;
  b.demandesAvant_ = b.politique_.demandes;
  b.reparationAvant_ = b.politique_.reparation;
  b.raffinementsAvant_ = b.politique_.raffinements;
  b.suiviAvant_ = b.politique_.suivi;
  b.reconfAvant_ = b.politique_.reconfigurationsRefusees;
  // These are cleared instead of differenced, so the line must have used them by now. The largest
  // image sizes are left alone here.
  b.sortie_->stats.octetsCles = 0;
  b.sortie_->stats.debitCleMax = 0;
  b.sortie_->stats.clesDansVeille = 0;
  b.temps_.remettreAZero();
  // maintenant dates from the top of the function: the time spent writing the report counts in the
  // next period, leaving no gap between the two.
  b.temps_.derniereMs = maintenant;
  b.debutPeriodeMs_ = maintenant;
}

}  // namespace fil_video
