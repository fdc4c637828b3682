/*
 * Simulates the Windows input calls on Linux with a single Poste whose layout, cursor, metrics,
 * foreground window and clock are plain state. Actions such as keys, mouse input, placements and
 * sleeps become events stamped with simulated time and go through noter, while queries answer from
 * the state. Key and mouse sends also share one counter, which lets chosen sends be refused. The
 * three system accessors at the end return the same instance, so what one interface changes the
 * others see.
 */
#include "input/poste_simule_linux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace entree::simulation {

namespace {

// One key of a layout: where it sits (set-1 scan code, E0 flag), its virtual
// key, and what it types plainly, with Shift and with AltGr (0: nothing).
struct Touche {
  std::uint16_t balayage;
  bool etendu;
  std::uint16_t vk;
  std::uint16_t normal, maj, altgr;
  bool morteNormal = false, morteMaj = false, morteAltgr = false;
};

using Disposition = std::vector<Touche>;

// Keys common to both layouts. Modifiers type nothing and are listed by their left and right
// virtual keys; the two Ctrl keys share scan code 0x1D and differ only by the E0 flag.
void communes(Disposition& d) {
  const Touche t[] = {
      {0x01, false, 0x1B, 0x1B, 0, 0}, {0x0E, false, 0x08, 0x08, 0, 0},
      {0x0F, false, 0x09, 0x09, 0, 0}, {0x1C, false, 0x0D, 0x0D, 0, 0},
      {0x39, false, 0x20, 0x20, 0x20, 0}, {0x2A, false, 0xA0, 0, 0, 0},
      {0x36, false, 0xA1, 0, 0, 0},    {0x1D, false, 0xA2, 0, 0, 0},
      {0x1D, true, 0xA3, 0, 0, 0},     {0x38, false, 0xA4, 0, 0, 0},
      {0x38, true, 0xA5, 0, 0, 0},     {0x47, true, 0x24, 0, 0, 0},
      {0x4F, true, 0x23, 0, 0, 0},     {0x53, true, 0x2E, 0, 0, 0},
  };
  d.insert(d.end(), std::begin(t), std::end(t));
}

// Assigns consecutive scan codes from `premier`: in "qwertyuiop" from 0x10, q gets 0x10 and p
// 0x19. The text must be lower-case a to z, because the capital computed from it serves both as
// virtual key and as Shift character.
void lettres(Disposition& d, std::uint16_t premier, const char* suite) {
  for (std::size_t i = 0; suite[i] != 0; ++i) {
    const char c = suite[i];
    const std::uint16_t majuscule = static_cast<std::uint16_t>(c - 'a' + 'A');
    d.push_back(Touche{static_cast<std::uint16_t>(premier + i), false, majuscule,
                       static_cast<std::uint16_t>(c), majuscule, 0});
  }
}

Disposition us() {
  Disposition d;
  communes(d);
  const char* majChiffres = "!@#$%^&*()";
  for (int i = 0; i < 10; ++i) {
    // The row runs 1 to 9, then 0: index 9 gives '0' at scan code 0x0B.
    const std::uint16_t vk = static_cast<std::uint16_t>(i == 9 ? '0' : '1' + i);
    d.push_back(Touche{static_cast<std::uint16_t>(0x02 + i), false, vk, vk,
                       static_cast<std::uint16_t>(majChiffres[i]), 0});
  }
  lettres(d, 0x10, "qwertyuiop");
  lettres(d, 0x1E, "asdfghjkl");
  lettres(d, 0x2C, "zxcvbnm");
  const Touche t[] = {
      {0x0C, false, 0xBD, '-', '_', 0}, {0x0D, false, 0xBB, '=', '+', 0},
      {0x1A, false, 0xDB, '[', '{', 0}, {0x1B, false, 0xDD, ']', '}', 0},
      {0x27, false, 0xBA, ';', ':', 0}, {0x28, false, 0xDE, '\'', '"', 0},
      {0x29, false, 0xC0, '`', '~', 0}, {0x2B, false, 0xDC, '\\', '|', 0},
      {0x33, false, 0xBC, ',', '<', 0}, {0x34, false, 0xBE, '.', '>', 0},
      {0x35, false, 0xBF, '/', '?', 0},
  };
  d.insert(d.end(), std::begin(t), std::end(t));
  return d;
}

Disposition francais() {
  Disposition d;
  communes(d);
  // The digit row types symbols plainly and digits with Shift; AltGr gives
  // the programmer's characters (~ and ` are dead keys there).
  const std::uint16_t plain[] = {'&', 0xE9, '"', '\'', '(', '-', 0xE8, '_', 0xE7, 0xE0};
  const std::uint16_t altgr[] = {0, '~', '#', '{', '[', '|', '`', '\\', '^', '@'};
  for (int i = 0; i < 10; ++i) {
    const std::uint16_t vk = static_cast<std::uint16_t>(i == 9 ? '0' : '1' + i);
    // The virtual key is the digit itself, which this row types only with Shift; the symbol arrays
    // are indexed by the same position.
    Touche t{static_cast<std::uint16_t>(0x02 + i), false, vk, plain[i], vk, altgr[i]};
    t.morteAltgr = altgr[i] == '~' || altgr[i] == '`';
    d.push_back(t);
  }
  lettres(d, 0x10, "azertyuiop");
  lettres(d, 0x1E, "qsdfghjklm");
  lettres(d, 0x2C, "wxcvbn");
  // Must follow the letter rows, since it adds the euro sign to an E key already in the list.
  for (auto& t : d)
    if (t.vk == 'E') t.altgr = 0x20AC;
  Touche circonflexe{0x1A, false, 0xDD, '^', 0xA8, 0};
  circonflexe.morteNormal = circonflexe.morteMaj = true;
  d.push_back(circonflexe);
  const Touche t[] = {
      {0x29, false, 0xDE, 0xB2, 0, 0},    {0x0C, false, 0xDB, ')', 0xB0, ']'},
      {0x0D, false, 0xBB, '=', '+', '}'}, {0x1B, false, 0xBA, '$', 0xA3, 0xA4},
      {0x28, false, 0xC0, 0xF9, '%', 0},  {0x2B, false, 0xDC, '*', 0xB5, 0},
      {0x32, false, 0xBC, ',', '?', 0},   {0x33, false, 0xBE, ';', '.', 0},
      {0x34, false, 0xBF, ':', '/', 0},   {0x35, false, 0xDF, '!', 0xA7, 0},
      {0x56, false, 0xE2, '<', '>', 0},
  };
  d.insert(d.end(), std::begin(t), std::end(t));
  return d;
}

// The tables are built once, on first use. An unknown handle gets an empty layout, so lookups fail
// in their normal way instead of needing a special case.
const Disposition& dispositionDe(clavierWindows::Disposition h) {
  static const Disposition kUsT = us();
  static const Disposition kFrT = francais();
  static const Disposition kAucune;
  if (h == kUs) return kUsT;
  if (h == kFrancais) return kFrT;
  return kAucune;
}

}  // namespace

// Compact form for comparing journals. Neither the time nor a refusal appears in it, so those must
// be checked on the event.
std::string Evenement::texte() const {
  char t[96];
  switch (sorte) {
    case kClavier:
      std::snprintf(t, sizeof t, "k %x %x %x", clavier.vk, clavier.balayage,
                    static_cast<unsigned>(clavier.drapeaux));
      break;
    case kSouris:
      // The data word is printed as signed, so a backward wheel step reads -120 rather than a huge
      // number.
      std::snprintf(t, sizeof t, "s %x %d %d %d", static_cast<unsigned>(souris.drapeaux),
                    static_cast<int>(souris.dx), static_cast<int>(souris.dy),
                    static_cast<int>(static_cast<std::int32_t>(souris.donnee)));
      break;
    case kPoser:
      std::snprintf(t, sizeof t, "p %d %d", static_cast<int>(x), static_cast<int>(y));
      break;
    default:
      std::snprintf(t, sizeof t, "z %u", static_cast<unsigned>(ms));
      break;
  }
  return t;
}

Poste::Poste() { reinitialiser(); }

// Puts back a US layout, a 1920 by 1080 desktop at the origin and a visible cursor at 0,0. The
// send counter restarts too, so refusals are numbered from the last reset. The witness is left as
// it is.
void Poste::reinitialiser() {
  journal.clear();
  tempsUs_ = 0;
  envois_ = 0;
  refus_.clear();
  devant.reset();
  pidPropre = 4242;
  dispositions.clear();
  dispositionDuFil = kUs;
  verrMaj = false;
  metriques = {{souris::kXVirtuel, 0},      {souris::kYVirtuel, 0},
               {souris::kCxVirtuel, 1920},  {souris::kCyVirtuel, 1080},
               {souris::kSourisPresente, 1}, {souris::kCxDoubleClic, 4},
               {souris::kCyDoubleClic, 4}};
  positionLisible = true;
  curseurX = curseurY = 0;
  infoLisible = true;
  drapeauxCurseur = souris::kCurseurMontre;
  curseur = poigneeCurseur(32512);
  confinement.reset();
  doubleClicMs = 500;
  sourisVuesValeur = 1;
  notification = 5;
  masque = 1;
  curseursAbsents.clear();
}

// A witness replaces the journal: while one is set, nothing is recorded here.
void Poste::noter(const Evenement& ev) {
  if (temoin) {
    temoin(ev);
    return;
  }
  journal.push_back(ev);
}

std::vector<std::string> Poste::textes() const {
  std::vector<std::string> t;
  for (const auto& e : journal) t.push_back(e.texte());
  return t;
}

// Sends are numbered from 1 across keyboard and mouse together: with 2 in refus_, the second send
// of either kind fails. Call it once per send, or the numbering drifts.
bool Poste::envoi() {
  ++envois_;
  return std::find(refus_.begin(), refus_.end(), envois_) == refus_.end();
}

// Thread 0 means the caller's own layout; an unlisted thread gets 0, for which lookups find no
// key.
clavierWindows::Disposition Poste::disposition(std::uint32_t fil) {
  if (fil == 0) return dispositionDuFil;
  const auto it = dispositions.find(fil);
  return it == dispositions.end() ? 0 : it->second;
}

std::uint32_t Poste::mapVirtualKey(std::uint32_t code, std::uint32_t type,
                                   clavierWindows::Disposition h) {
  const Disposition& d = dispositionDe(h);
  switch (type) {
    case clavierWindows::kVkVersBalayageEx:
      // The tables hold only left and right modifiers, so generic Shift, Ctrl and Alt are taken as
      // the left ones.
      if (code == 0x10) code = 0xA0;
      if (code == 0x11) code = 0xA2;
      if (code == 0x12) code = 0xA4;
      for (const auto& t : d)
        if (t.vk == code) return t.balayage | (t.etendu ? 0xE000u : 0u);
      return 0;
    case clavierWindows::kBalayageVersVkEx: {
      // The E0 prefix separates keys that share a code: 0xE01D gives right Ctrl (0xA3), 0x1D gives
      // left Ctrl (0xA2).
      const bool etendu = (code & 0xFF00u) == 0xE000u;
      for (const auto& t : d)
        if (t.balayage == (code & 0xFFu) && t.etendu == etendu) return t.vk;
      return 0;
    }
    case clavierWindows::kVkVersCaractere:
      for (const auto& t : d) {
        if (t.vk != code) continue;
        // Letters are reported as capitals although the table's plain character is lower case. A
        // dead key sets the top bit: the French 0xDD gives 0x8000005E.
        const std::uint32_t c = (t.vk >= 'A' && t.vk <= 'Z') ? t.vk : t.normal;
        return c | (t.morteNormal ? 0x80000000u : 0u);
      }
      return 0;
    default:
      return 0;
  }
}

std::int16_t Poste::vkKeyScan(std::uint16_t unite, clavierWindows::Disposition h) {
  const Disposition& d = dispositionDe(h);
  // In the tables 0 means that a key types nothing, so searching for it would match such a key.
  if (unite == 0) return -1;
  // The high byte is the shift state: 0 plain, 1 Shift, 6 Ctrl+Alt for AltGr. French '[' gives
  // 0x0635. Plain keys are searched first, so French '^' resolves to the dead key 0xDD and not to
  // AltGr+9.
  for (const auto& [etat, champ] :
       {std::pair<int, std::uint16_t Touche::*>{0, &Touche::normal},
        {1, &Touche::maj},
        {6, &Touche::altgr}}) {
    for (const auto& t : d)
      if (t.*champ == unite) return static_cast<std::int16_t>((etat << 8) | t.vk);
  }
  return -1;
}

// Only the Caps Lock toggle is simulated, in the low bit; no key is ever reported as held down.
std::int16_t Poste::etatTouche(int vk) {
  return vk == clavierWindows::kVkVerrMaj && verrMaj ? 1 : 0;
}

std::uint32_t Poste::envoyer(const clavier::Entree& e) {
  Evenement ev;
  ev.sorte = Evenement::kClavier;
  ev.instantMs = tempsMs();
  ev.clavier = e;
  // A refused send is still recorded, marked as such, and the caller sees 0 events accepted.
  ev.refuse = !envoi();
  noter(ev);
  return ev.refuse ? 0 : 1;
}

int Poste::metrique(int index) {
  const auto it = metriques.find(index);
  return it == metriques.end() ? 0 : it->second;
}

void Poste::envoyerSouris(const souris::Entree& e) {
  Evenement ev;
  ev.sorte = Evenement::kSouris;
  ev.instantMs = tempsMs();
  ev.souris = e;
  ev.refuse = !envoi();
  noter(ev);
  if (ev.refuse) return;
  // Only relative motion shifts the simulated cursor, without limiting it to the screen. Absolute
  // moves, buttons and wheel steps are just recorded.
  if ((e.drapeaux & souris::kDeplacer) != 0 && (e.drapeaux & souris::kAbsolu) == 0) {
    curseurX += e.dx;
    curseurY += e.dy;
  }
}

// Does not pass through envoi, so a placement is never refused and does not advance the send
// numbering.
bool Poste::poserCurseur(std::int32_t x, std::int32_t y) {
  Evenement ev;
  ev.sorte = Evenement::kPoser;
  ev.instantMs = tempsMs();
  ev.x = x;
  ev.y = y;
  noter(ev);
  curseurX = x;
  curseurY = y;
  return true;
}

bool Poste::lirePosition(std::int32_t& x, std::int32_t& y) {
  if (!positionLisible) return false;
  x = curseurX;
  y = curseurY;
  return true;
}

bool Poste::infoCurseur(std::uint32_t& drapeaux, std::uintptr_t& c) {
  if (!infoLisible) return false;
  drapeaux = drapeauxCurseur;
  c = curseur;
  return true;
}

std::uintptr_t Poste::chargerCurseur(std::uint16_t idc) {
  if (std::find(curseursAbsents.begin(), curseursAbsents.end(), idc) != curseursAbsents.end())
    return 0;
  return poigneeCurseur(idc);
}

bool Poste::zoneConfinement(repere::Cadre& c) {
  if (confinement) {
    c = *confinement;
    return true;
  }
  // Without a confinement the zone is the whole virtual desktop, as left, top, right, bottom: 0,
  // 0, 1920, 1080 after a reset.
  const int vx = metrique(souris::kXVirtuel), vy = metrique(souris::kYVirtuel);
  c = repere::Cadre{vx, vy, vx + metrique(souris::kCxVirtuel), vy + metrique(souris::kCyVirtuel)};
  return true;
}

// Returns at once. The event carries the time before the sleep; then the clock moves on, by 40000
// us for 40 ms.
void Poste::dormir(std::uint32_t ms) {
  Evenement ev;
  ev.sorte = Evenement::kDormir;
  ev.instantMs = tempsMs();
  ev.ms = ms;
  noter(ev);
  tempsUs_ += static_cast<std::int64_t>(ms) * 1000;
}

bool Poste::etatNotification(std::int64_t& e) {
  if (!notification) return false;
  e = *notification;
  return true;
}

bool Poste::masqueALaFrappe(std::int64_t& oui) {
  if (!masque) return false;
  oui = *masque;
  return true;
}

// Only one window exists. The queries below ignore the handle they receive and describe `devant`,
// failing or giving 0 when it is unset.
repere::Systeme::Fenetre Poste::premierPlan() { return devant ? devant->poignee : 0; }

std::uint32_t Poste::filEtProcessus(Fenetre, std::uint32_t& pid) {
  if (!devant) return 0;
  pid = devant->pid;
  return devant->fil;
}

bool Poste::cadreEtendu(Fenetre, repere::Cadre& c) {
  if (!devant || !devant->cadreDwm) return false;
  c = *devant->cadreDwm;
  return true;
}

bool Poste::rectangle(Fenetre, repere::Cadre& c) {
  if (!devant || !devant->rectangle) return false;
  c = *devant->rectangle;
  return true;
}

bool Poste::classe(Fenetre, wchar_t* nom) {
  if (!devant || !devant->classe) return false;
  const std::wstring& s = *devant->classe;
  // Longer names are cut to leave room for the terminator; the caller's buffer must hold
  // kClasseMax characters.
  const std::size_t n = std::min(s.size(), repere::kClasseMax - 1);
  std::wmemcpy(nom, s.data(), n);
  nom[n] = 0;
  return true;
}

std::uint32_t Poste::style(Fenetre) { return devant ? devant->style : 0; }

bool Poste::client(Fenetre, repere::Cadre& c) {
  if (!devant || !devant->client) return false;
  c = *devant->client;
  return true;
}

// Created on first use and shared by the whole process, so state carries over until reinitialiser
// is called.
Poste& poste() {
  static Poste p;
  return p;
}

}  // namespace entree::simulation

clavierWindows::Systeme& clavierWindows::systeme() { return entree::simulation::poste(); }
repere::Systeme& repere::systeme() { return entree::simulation::poste(); }
InputInjector::Poste& InputInjector::posteSysteme() { return entree::simulation::poste(); }
