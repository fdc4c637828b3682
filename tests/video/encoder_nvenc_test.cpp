// NVENC over a fake driver: a function table that behaves as the interface
// documents (it checks every struct version, touches every byte of the
// structures it fills, reports the statuses a test chooses) and keeps the
// state of each session, so that a call out of order (a buffer before the
// initialisation, a lock before a submission, a registration handle where a
// mapping is due, anything after the close) is refused and recorded; every
// test ends with none refused and no session left open. A fake Direct3D
// device with CPU textures and scriptable queries stands beside it.
#include "video/encoder_nvenc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/journal_agent.h"
#include "fake_session_entourage.h"
#include "support.h"

namespace {

using agent::nvenc::Lecture;
namespace nv = agent::nvenc;

using Journal = test::JournalDepuis;

// ---------------------------------------------------------------- the driver

// What the driver knows of one session. Every handle it hands out (session,
// bitstream buffer, registration, mapping) comes from one counter, so a
// handle passed where another kind is due is unknown and refused.
struct SessionFausse {
  // A session moves from ouverte to initialisee on an accepted initialisation and to fermee on
  // destruction. A destroyed session stays in the map as fermee, so a late call is reported as
  // made on a closed session and not as an unknown handle.
  enum class Etat { ouverte, initialisee, fermee };
  Etat etat = Etat::ouverte;
  bool ouvertureEchouee = false;  // only nvEncDestroyEncoder is allowed then
  // A buffer goes from libre to soumis on an accepted picture, to verrouille on a lock and back to
  // libre on the unlock. A lock refused by a scripted status goes straight from soumis to libre.
  enum class Tampon { libre, soumis, verrouille };
  std::map<void*, Tampon> tampons;
  // This map and projetees mirror each other: mapping writes to both and unmapping clears both. A
  // null value means registered but not mapped, the only condition in which unregistering is
  // accepted.
  std::map<void*, void*> enregistrees;  // registration -> its mapping, or null
  std::map<void*, void*> projetees;     // mapping -> its registration
};

// State of the whole fake driver, shared by the sessions of one test. The entries of the function
// table are plain function pointers with no room for a context, so they reach this object through
// the global g.
struct Pilote {
  // Statuses to answer, by entry point; 0 succeeds.
  std::map<std::string, std::deque<NVENCSTATUS>> statuts;
  // Takes the next scripted status for an entry point, but leaves the last one in place. {A}
  // answers A on each call, {A, B} answers A once and then B from there on, and an empty queue
  // answers success. A test that wants one failure must therefore write the success after it.
  NVENCSTATUS statut(const std::string& nom) {
    auto& q = statuts[nom];
    if (q.empty()) return NV_ENC_SUCCESS;
    const NVENCSTATUS s = q.front();
    if (q.size() > 1) q.pop_front();
    return s;
  }
  // Answer of the capability query for reference invalidation; the other capabilities are answered
  // 0.
  int invalidationAnnoncee = 1;
  bool sansInvalidation = false;  // the table lacks nvEncInvalidateRefFrames
  // A refused nvEncOpenEncodeSessionEx still hands back a session handle,
  // which the client must destroy.
  bool poigneeSurEchecOuverture = true;

  std::map<void*, SessionFausse> sessions;
  // Handles are counter values used as map keys and are not dereferenced. The first one is 0x1010
  // and each step adds 0x10, so no two handles of a test are equal, whatever their kind or
  // session.
  std::uintptr_t derniere = 0x1000;
  void* nouvellePoignee() {
    derniere += 0x10;
    return reinterpret_cast<void*>(derniere);
  }
  // Counts sessions in any state but fermee. That includes a session whose opening was refused but
  // whose handle was given out, so a client that forgets to destroy it is caught in TearDown.
  int sessionsOuvertes() const {
    int n = 0;
    for (const auto& [p, s] : sessions) n += s.etat != SessionFausse::Etat::fermee;
    return n;
  }
  // Calls refused because they came out of order or with a wrong handle.
  std::vector<std::string> horsOrdre;
  // Counts mismatches found by verifier. A wrong apiVersion at the opening is refused too, but is
  // not counted here.
  int versionsFausses = 0;
  // Registrations, mappings or buffers still alive when their session closed.
  int restesALaFermeture = 0;
  // Names of the calls in order of arrival, noted before the checks, so refused calls appear as
  // well. Some names differ from the keys of statuts: a buffer creation is noted as creerTampon
  // but scripted as tampon, a lock as verrouiller but scripted as verrou.
  std::vector<std::string> appels;
  // Parameters of the latest initialisation, stored even when the scripted status then refuses it.
  // Its encodeConfig still points at the caller's object, which may be gone by the time a test
  // looks; read configInit instead.
  NV_ENC_INITIALIZE_PARAMS init{};
  NV_ENC_CONFIG configInit{};
  // Both vectors grow together, one entry per attempt that passes the structure checks, including
  // those the scripted status refuses. The same index gives the parameters and a copy of the
  // configuration they pointed to.
  std::vector<NV_ENC_RECONFIGURE_PARAMS> reconfigurations;
  std::vector<NV_ENC_CONFIG> configsReconfigurees;
  // Submissions that passed the checks, including those a scripted status then refused;
  // texturesEncodees has the same indices.
  std::vector<NV_ENC_PIC_PARAMS> images;
  // Entries outlive the unregistration. This is harmless because handles are not reused, and it
  // lets the texture of a picture be looked up by registration.
  std::map<void*, void*> textureDe;      // registration -> the texture registered
  std::vector<void*> texturesEncodees;  // the texture behind each submitted picture
  std::vector<std::uint64_t> invalidations;
  int enregistrements = 0, desenregistrements = 0, projections = 0, deprojections = 0;
  // Payload handed out by each successful lock. The client receives a pointer into this vector, so
  // it must not be resized while a buffer is locked.
  std::vector<std::uint8_t> octets{0, 0, 0, 1, 0x65, 0x88, 0x84};
  // Totals kept here because an encoder owns its library and takes the library's own counters with
  // it. Comparing the two totals shows whether each successful load was matched by a release.
  int chargements = 0, liberations = 0;  // of every fake library
};
// Set by SetUp and cleared by TearDown. The table functions dereference it without a check, so
// they may only be called while a fixture test is running.
Pilote* g = nullptr;

// Compares one structure version and counts a mismatch. The caller turns false into
// NV_ENC_ERR_INVALID_VERSION; the count lets a test tell a wrong version apart from a status it
// scripted.
bool verifier(std::uint32_t version, std::uint32_t attendue) {
  if (version == attendue) return true;
  g->versionsFausses += 1;
  return false;
}

// Records a misuse and returns the status to answer, so an entry point can end with a single
// return. Any entry left in horsOrdre fails the test in TearDown.
NVENCSTATUS refuser(const std::string& pourquoi) {
  g->horsOrdre.push_back(pourquoi);
  return NV_ENC_ERR_INVALID_CALL;
}

// The session `e` in state `attendu` (or opened at least, when null), else
// null with the refusal recorded.
SessionFausse* session(void* e, const char* appel,
                       std::optional<SessionFausse::Etat> attendu = std::nullopt) {
  // Noted before the lookup so that a call on an unknown or closed session still appears in the
  // sequence.
  g->appels.push_back(appel);
  auto it = g->sessions.find(e);
  if (it == g->sessions.end()) {
    refuser(std::string(appel) + ": session inconnue");
    return nullptr;
  }
  SessionFausse& s = it->second;
  if (s.etat == SessionFausse::Etat::fermee) {
    refuser(std::string(appel) + ": session fermee");
    return nullptr;
  }
  if (s.ouvertureEchouee) {
    refuser(std::string(appel) + ": session dont l'ouverture a echoue");
    return nullptr;
  }
  // Closed sessions have been turned away above, so just two states remain here: a session still
  // ouverte was due to be initialised, and one already initialisee was due to be fresh. Entry
  // points used for cleanup pass no expected state, so they also work after an initialisation that
  // failed.
  if (attendu && s.etat != *attendu) {
    refuser(std::string(appel) + (s.etat == SessionFausse::Etat::ouverte ? ": encodeur non initialise"
                                                                          : ": encodeur deja initialise"));
    return nullptr;
  }
  // The pointer stays valid when other sessions are added, since std::map does not move its
  // elements.
  return &s;
}
constexpr auto kInitialisee = SessionFausse::Etat::initialisee;

// Writes over the whole structure as the driver may, so that a caller's
// object smaller than the 12.2 structure shows up under the sanitizers.
template <class T>
void toucher(T* p) {
  // Each byte is written back with its own value, so the contents do not change. The volatile
  // access keeps the compiler from dropping writes that have no visible effect.
  volatile unsigned char* o = reinterpret_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < sizeof(T); ++i) o[i] = o[i];
}

// Opens a session in one of three ways: accepted, refused with a handle that accepts nothing but
// its destruction, or refused without a handle. A wrong version or device type is answered before
// the scripted status is taken, so it creates no session and uses up no entry of the script.
NVENCSTATUS NVENCAPI ouvrirSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** e) {
  g->appels.push_back("open");
  toucher(p);
  if (!verifier(p->version, nv::kVerOuvertureSession) || p->apiVersion != nv::kVersionInterface ||
      p->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX)
    return NV_ENC_ERR_INVALID_VERSION;
  const NVENCSTATUS s = g->statut("open");
  // The caller's handle is left untouched on this path, so a client that starts from null can tell
  // that there is nothing to destroy.
  if (s != NV_ENC_SUCCESS && !g->poigneeSurEchecOuverture) return s;
  void* poignee = g->nouvellePoignee();
  g->sessions[poignee].ouvertureEchouee = s != NV_ENC_SUCCESS;
  *e = poignee;
  return s;
}
// Needs an open session but not an initialised one, because the client reads the preset in order
// to build its initialisation.
NVENCSTATUS NVENCAPI preset(void* e, GUID codec, GUID p, NV_ENC_TUNING_INFO t, NV_ENC_PRESET_CONFIG* c) {
  if (!session(e, "preset")) return NV_ENC_ERR_INVALID_CALL;
  toucher(c);
  if (!verifier(c->version, nv::kVerPreset) || !verifier(c->presetCfg.version, nv::kVerConfiguration))
    return NV_ENC_ERR_INVALID_VERSION;
  // Any other preset or tuning is an error, so an encoder that asked for a different one could not
  // open at all.
  if (!nv::memeGuid(p, nv::kPresetP1) || t != NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY)
    return NV_ENC_ERR_INVALID_PARAM;
  const NVENCSTATUS s = g->statut("preset");
  if (s != NV_ENC_SUCCESS) return s;
  // A preset of the driver's own: values the encoder must keep or replace.
  NV_ENC_CONFIG& cfg = c->presetCfg;
  // These values are chosen to be recognisable. The opening test expects the GOP length of 250,
  // the frame interval of 3 and the CBR mode to be replaced, and the lookahead flag and the
  // initial delay of 777 to survive. This profile is replaced for H.264 and kept for HEVC.
  cfg.profileGUID = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  cfg.gopLength = 250;
  cfg.frameIntervalP = 3;
  cfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  cfg.rcParams.vbvInitialDelay = 777;
  cfg.rcParams.enableLookahead = 1;
  // The codec settings share storage in a union, so only the member of the requested codec may be
  // filled. The levels and reference counts differ between the branches, which shows in the tests
  // that the right member was read.
  if (nv::memeGuid(codec, nv::kCodecHevc)) {
    cfg.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB = 4;
    cfg.encodeCodecConfig.hevcConfig.level = 123;
  } else {
    cfg.encodeCodecConfig.h264Config.maxNumRefFrames = 3;
    cfg.encodeCodecConfig.h264Config.level = 51;
  }
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI caps(void* e, GUID, NV_ENC_CAPS_PARAM* p, int* v) {
  if (!session(e, "caps")) return NV_ENC_ERR_INVALID_CALL;
  if (!verifier(p->version, nv::kVerCapacites)) return NV_ENC_ERR_INVALID_VERSION;
  const NVENCSTATUS s = g->statut("caps");
  if (s != NV_ENC_SUCCESS) return s;
  *v = p->capsToQuery == NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION ? g->invalidationAnnoncee : 0;
  return NV_ENC_SUCCESS;
}
// Accepts a session once: the state moves to initialisee only on success, so a second
// initialisation is refused, and after a failed one the calls that need an initialised encoder are
// still refused.
NVENCSTATUS NVENCAPI initialiser(void* e, NV_ENC_INITIALIZE_PARAMS* p) {
  SessionFausse* s = session(e, "init", SessionFausse::Etat::ouverte);
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  toucher(p);
  if (!verifier(p->version, nv::kVerInitialisation) || !p->encodeConfig ||
      !verifier(p->encodeConfig->version, nv::kVerConfiguration))
    return NV_ENC_ERR_INVALID_VERSION;
  toucher(p->encodeConfig);
  // Copied before the scripted status is taken, so a test can inspect what was asked for even when
  // the initialisation is refused.
  g->init = *p;
  g->configInit = *p->encodeConfig;
  const NVENCSTATUS r = g->statut("init");
  if (r == NV_ENC_SUCCESS) s->etat = kInitialisee;
  return r;
}
NVENCSTATUS NVENCAPI creerTampon(void* e, NV_ENC_CREATE_BITSTREAM_BUFFER* b) {
  SessionFausse* s = session(e, "creerTampon", kInitialisee);
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  toucher(b);
  if (!verifier(b->version, nv::kVerTamponSortie)) return NV_ENC_ERR_INVALID_VERSION;
  const NVENCSTATUS r = g->statut("tampon");
  if (r != NV_ENC_SUCCESS) return r;
  b->bitstreamBuffer = g->nouvellePoignee();
  s->tampons[b->bitstreamBuffer] = SessionFausse::Tampon::libre;
  return NV_ENC_SUCCESS;
}
// A buffer that is free or still awaiting its lock may be destroyed; a locked one may not, because
// the client still holds the pointer to its bytes.
NVENCSTATUS NVENCAPI detruireTampon(void* e, NV_ENC_OUTPUT_PTR b) {
  SessionFausse* s = session(e, "detruireTampon");
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  auto it = s->tampons.find(b);
  if (it == s->tampons.end()) return refuser("detruireTampon: tampon inconnu");
  if (it->second == SessionFausse::Tampon::verrouille) return refuser("detruireTampon: tampon verrouille");
  s->tampons.erase(it);
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI enregistrer(void* e, NV_ENC_REGISTER_RESOURCE* r) {
  SessionFausse* s = session(e, "enregistrer", kInitialisee);
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  toucher(r);
  if (!verifier(r->version, nv::kVerEnregistrement)) return NV_ENC_ERR_INVALID_VERSION;
  // Only a Direct3D texture in ARGB with a pitch of 0 is accepted as an input image.
  if (r->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX || r->bufferFormat != NV_ENC_BUFFER_FORMAT_ARGB ||
      r->bufferUsage != NV_ENC_INPUT_IMAGE || r->pitch != 0 || !r->resourceToRegister)
    return NV_ENC_ERR_INVALID_PARAM;
  const NVENCSTATUS st = g->statut("enregistrer");
  if (st != NV_ENC_SUCCESS) return st;
  g->enregistrements += 1;
  r->registeredResource = g->nouvellePoignee();
  // Registering the same texture again is not refused and yields a second handle. Tests that
  // expect a registration to be reused must therefore check the enregistrements count.
  s->enregistrees[r->registeredResource] = nullptr;
  g->textureDe[r->registeredResource] = r->resourceToRegister;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI desenregistrer(void* e, NV_ENC_REGISTERED_PTR r) {
  SessionFausse* s = session(e, "desenregistrer");
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  auto it = s->enregistrees.find(r);
  if (it == s->enregistrees.end()) return refuser("desenregistrer: ressource non enregistree");
  // Unmapping must come before unregistering. Allowing the reverse would leave in projetees a
  // mapping whose registration no longer exists.
  if (it->second) return refuser("desenregistrer: ressource encore projetee");
  s->enregistrees.erase(it);
  g->desenregistrements += 1;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI projeter(void* e, NV_ENC_MAP_INPUT_RESOURCE* m) {
  SessionFausse* s = session(e, "projeter", kInitialisee);
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  toucher(m);
  if (!verifier(m->version, nv::kVerProjection)) return NV_ENC_ERR_INVALID_VERSION;
  // Looks the handle up among the registrations of this session only, so one taken from another
  // session is unknown here. A registration carries one mapping at a time.
  auto it = s->enregistrees.find(m->registeredResource);
  if (it == s->enregistrees.end()) return refuser("projeter: ressource non enregistree");
  if (it->second) return refuser("projeter: ressource deja projetee");
  const NVENCSTATUS st = g->statut("projeter");
  if (st != NV_ENC_SUCCESS) return st;
  g->projections += 1;
  m->mappedResource = g->nouvellePoignee();
  m->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
  it->second = m->mappedResource;
  s->projetees[m->mappedResource] = m->registeredResource;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI deprojeter(void* e, NV_ENC_INPUT_PTR m) {
  SessionFausse* s = session(e, "deprojeter");
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  auto it = s->projetees.find(m);
  if (it == s->projetees.end()) return refuser("deprojeter: ressource non projetee");
  // The registration is read from the mapping's entry, so it has to be marked free before that
  // entry is erased.
  s->enregistrees[it->second] = nullptr;
  s->projetees.erase(it);
  g->deprojections += 1;
  return NV_ENC_SUCCESS;
}
// Checks the input mapping first, then the output buffer, then the picture format, and only then
// consults the script. A picture is recorded once it passes the checks, even if the script refuses
// it, which is how a test sees the flags of a failed submission.
NVENCSTATUS NVENCAPI encoderImage(void* e, NV_ENC_PIC_PARAMS* p) {
  SessionFausse* s = session(e, "encoder", kInitialisee);
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  toucher(p);
  if (!verifier(p->version, nv::kVerImage)) return NV_ENC_ERR_INVALID_VERSION;
  auto entree = s->projetees.find(p->inputBuffer);
  if (entree == s->projetees.end()) return refuser("encoder: entree non projetee");
  auto tampon = s->tampons.find(p->outputBitstream);
  if (tampon == s->tampons.end()) return refuser("encoder: tampon de sortie inconnu");
  // One picture at a time per output buffer: the buffer must have been locked and unlocked before
  // it takes another.
  if (tampon->second != SessionFausse::Tampon::libre) return refuser("encoder: tampon de sortie occupe");
  if (p->pictureStruct != NV_ENC_PIC_STRUCT_FRAME || p->bufferFmt != NV_ENC_BUFFER_FORMAT_ARGB)
    return NV_ENC_ERR_INVALID_PARAM;
  g->images.push_back(*p);
  g->texturesEncodees.push_back(g->textureDe[entree->second]);
  const NVENCSTATUS st = g->statut("encoder");
  // A refused submission leaves the buffer free, so the next picture can use it without any
  // cleanup of the buffer.
  if (st == NV_ENC_SUCCESS) tampon->second = SessionFausse::Tampon::soumis;
  return st;
}
NVENCSTATUS NVENCAPI verrouiller(void* e, NV_ENC_LOCK_BITSTREAM* v) {
  SessionFausse* s = session(e, "verrouiller");
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  toucher(v);
  if (!verifier(v->version, nv::kVerVerrouSortie)) return NV_ENC_ERR_INVALID_VERSION;
  auto tampon = s->tampons.find(v->outputBitstream);
  if (tampon == s->tampons.end()) return refuser("verrouiller: tampon inconnu");
  // Covers both a free buffer, which holds no picture, and one that is already locked.
  if (tampon->second != SessionFausse::Tampon::soumis) return refuser("verrouiller: aucune image soumise");
  const NVENCSTATUS st = g->statut("verrou");
  if (st != NV_ENC_SUCCESS) {
    tampon->second = SessionFausse::Tampon::libre;  // the picture is lost
    return st;
  }
  tampon->second = SessionFausse::Tampon::verrouille;
  // The bytes belong to the fake and are the same for each picture, so a test compares a received
  // unit with octets directly.
  v->bitstreamBufferPtr = g->octets.data();
  v->bitstreamSizeInBytes = static_cast<std::uint32_t>(g->octets.size());
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI deverrouiller(void* e, NV_ENC_OUTPUT_PTR b) {
  SessionFausse* s = session(e, "deverrouiller");
  if (!s) return NV_ENC_ERR_INVALID_CALL;
  auto tampon = s->tampons.find(b);
  if (tampon == s->tampons.end() || tampon->second != SessionFausse::Tampon::verrouille)
    return refuser("deverrouiller: tampon non verrouille");
  tampon->second = SessionFausse::Tampon::libre;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI reconfigurer(void* e, NV_ENC_RECONFIGURE_PARAMS* r) {
  if (!session(e, "reconfigurer", kInitialisee)) return NV_ENC_ERR_INVALID_CALL;
  toucher(r);
  if (!verifier(r->version, nv::kVerReconfiguration) ||
      !verifier(r->reInitEncodeParams.version, nv::kVerInitialisation) || !r->reInitEncodeParams.encodeConfig)
    return NV_ENC_ERR_INVALID_VERSION;
  // A 12.2 driver reads resetEncoder and forceIDR where its shorter nested
  // initialisation ends: flags set only at the 12.1 place never reach it.
  std::uint32_t drapeaux122 = 0, drapeaux121 = 0;
  // The flags are read as raw bytes because the two places are at offsets the declared structure
  // does not both name; memcpy avoids an access of the wrong type. Only the low two bits count.
  // With both flags clear, 0 equals 0 and the call passes; a flag set at one place only, say 1
  // against 0, is refused.
  std::memcpy(&drapeaux122, reinterpret_cast<const unsigned char*>(r) + nv::kDrapeaux122Reconfiguration, 4);
  std::memcpy(&drapeaux121, reinterpret_cast<const unsigned char*>(r) + sizeof(NV_ENC_RECONFIGURE_PARAMS) - 8, 4);
  if ((drapeaux121 & 3u) != (drapeaux122 & 3u))
    return refuser("reconfigurer: drapeaux hors de leur place 12.2");
  // Stored before the scripted status, so the length of the vector counts attempts and not
  // successes. The reconfiguration test relies on this to see a refused first try followed by a
  // second one.
  g->reconfigurations.push_back(*r);
  g->configsReconfigurees.push_back(*r->reInitEncodeParams.encodeConfig);
  return g->statut("reconfigurer");
}
NVENCSTATUS NVENCAPI invalider(void* e, std::uint64_t t) {
  if (!session(e, "invalider", kInitialisee)) return NV_ENC_ERR_INVALID_CALL;
  // Stored before the status is answered, so a refused invalidation counts as a driver call too.
  g->invalidations.push_back(t);
  return g->statut("invalider");
}
// Does its own lookup instead of going through session(), which would turn away a session whose
// opening failed, and destroying that session is exactly what the client owes the driver.
NVENCSTATUS NVENCAPI detruire(void* e) {
  g->appels.push_back("detruire");
  auto it = g->sessions.find(e);
  if (it == g->sessions.end()) return refuser("detruire: session inconnue");
  SessionFausse& s = it->second;
  if (s.etat == SessionFausse::Etat::fermee) return refuser("detruire: session deja fermee");
  // A registration still mapped counts twice, once in each map. A session closed with one buffer,
  // one registration and its mapping adds 3.
  g->restesALaFermeture += static_cast<int>(s.tampons.size() + s.enregistrees.size() + s.projetees.size());
  // Resets the contents but keeps the entry, so destroying the session a second time is recognised
  // and recorded.
  s = SessionFausse{};
  s.etat = SessionFausse::Etat::fermee;
  return NV_ENC_SUCCESS;
}

// Stands in for loading the driver library and fills the function table. The public fields are set
// before the library is handed to an encoder, which then owns it.
class BibliothequeFausse final : public nv::Bibliotheque {
 public:
  // Nonzero makes charger fail with this code. Such a failure is not counted as a load, so the
  // load and release totals can still be compared.
  std::uint32_t erreurChargement = 0;
  bool avecCreerInstance = true;
  bool avecVersionMax = true;
  // The high four bits are the major version and the low four the minor: 0xC2 is 12 and 2, logged
  // as 12.2, and 0xB1 is logged as 11.1.
  std::uint32_t versionPilote = 0xC2;
  int chargements = 0, liberations = 0;

  std::uint32_t charger() override {
    if (erreurChargement) return erreurChargement;
    ++chargements;
    if (g) ++g->chargements;
    return 0;
  }
  bool offreCreerInstance() override { return avecCreerInstance; }
  NVENCSTATUS creerInstance(NV_ENCODE_API_FUNCTION_LIST* f) override {
    toucher(f);
    if (!verifier(f->version, nv::kVerListeFonctions)) return NV_ENC_ERR_INVALID_VERSION;
    const NVENCSTATUS s = g->statut("instance");
    if (s != NV_ENC_SUCCESS) return s;
    f->nvEncOpenEncodeSessionEx = ouvrirSession;
    f->nvEncGetEncodePresetConfigEx = preset;
    f->nvEncGetEncodeCaps = caps;
    f->nvEncInitializeEncoder = initialiser;
    f->nvEncCreateBitstreamBuffer = creerTampon;
    f->nvEncDestroyBitstreamBuffer = detruireTampon;
    f->nvEncRegisterResource = enregistrer;
    f->nvEncUnregisterResource = desenregistrer;
    f->nvEncMapInputResource = projeter;
    f->nvEncUnmapInputResource = deprojeter;
    f->nvEncEncodePicture = encoderImage;
    f->nvEncLockBitstream = verrouiller;
    f->nvEncUnlockBitstream = deverrouiller;
    f->nvEncReconfigureEncoder = reconfigurer;
    // Decided when the table is filled. Changing sansInvalidation later affects only encoders
    // opened from then on; an open one keeps the pointer it got.
    f->nvEncInvalidateRefFrames = g->sansInvalidation ? nullptr : invalider;
    f->nvEncDestroyEncoder = detruire;
    return NV_ENC_SUCCESS;
  }
  // Returning false means that the library does not offer the version query at all, which is a
  // different case from a query that answers with an error status.
  bool versionMax(std::uint32_t& v, NVENCSTATUS& s) override {
    if (!avecVersionMax) return false;
    v = versionPilote;
    s = NV_ENC_SUCCESS;
    return true;
  }
  void liberer() override {
    ++liberations;
    if (g) ++g->liberations;
  }
};

// ---------------------------------------------------------------- the device

struct TextureFausse {
  std::uint32_t largeur = 0, hauteur = 0, format = 87;
  std::size_t pas = 0;
  std::vector<std::uint8_t> octets;
  bool sansPeripherique = false;
};
// The encoder handles video::Texture only as an opaque pointer, so the fakes pass their own type
// through it and cast back with fausse. The pair must be used together on pointers made here.
video::Texture* poignee(TextureFausse* t) { return reinterpret_cast<video::Texture*>(t); }
TextureFausse* fausse(video::Texture* t) { return reinterpret_cast<TextureFausse*>(t); }

// Bytes of row y, column i: ((y * pas + i) * 7 + 3) mod 256; 0xEE past the row.
void remplir(TextureFausse& t, std::uint32_t octetsParPixel) {
  // Size, height and pitch must be set first, and the pitch must hold a full row. For a width of 3
  // at 4 bytes per pixel and a pitch of 16, bytes 0 to 11 of a row follow the formula and 12 to 15
  // stay 0xEE; row 0 begins with 3 and 10, and row 1 with 16 * 7 + 3 = 115.
  t.octets.assign(t.pas * t.hauteur, 0xEE);
  for (std::uint32_t y = 0; y < t.hauteur; ++y)
    for (std::size_t i = 0; i < t.largeur * octetsParPixel; ++i)
      t.octets[y * t.pas + i] = static_cast<std::uint8_t>(((y * t.pas + i) * 7 + 3) & 255);
}

// Counters and switches of the fake device. They live in the fixture because the device object
// belongs to the encoder and disappears with it, while a test still wants to read them after the
// close.
struct EtatPeripherique {
  int copiesCreees = 0, lecturesCreees = 0, liberees = 0, copiesFaites = 0;
  bool refuserCopie = false, refuserRequete = false, refuserOuverture = false;
  std::size_t pasLecture = 0;  // 0: the texture's own
  std::array<std::deque<Lecture>, 4> reponses;  // per query, then "done"
  // Query indices in the order they were issued, which shows how the encoder goes round its ring.
  std::vector<int> emises;
  int mesuresLiberees = 0;
  // Textures created through the device and not yet released; the ones a test builds itself are
  // not listed.
  std::vector<TextureFausse*> vivantes;
};

class PeripheriqueFaux final : public nv::Peripherique {
 public:
  explicit PeripheriqueFaux(EtatPeripherique& e) : e_(e) {}
  void* natif() override { return &e_; }
  // These two numbers are what the log lines show as the capture adapter, 10de:2204.
  void adaptateur(std::uint32_t& v, std::uint32_t& p) override {
    v = 0x10de;
    p = 0x2204;
  }
  bool decrire(video::Texture* t, nv::DescriptionTexture& d) override {
    if (fausse(t)->sansPeripherique) return false;
    d = {fausse(t)->largeur, fausse(t)->hauteur, fausse(t)->format};
    return true;
  }
  video::Texture* creerCopie(const nv::DescriptionTexture& d) override {
    if (e_.refuserCopie) return nullptr;
    e_.copiesCreees += 1;
    return creer(d);
  }
  video::Texture* creerLecture(const nv::DescriptionTexture& d) override {
    e_.lecturesCreees += 1;
    auto* t = fausse(creer(d));
    // The pitch replaces the tight one set by creer, and the storage is allocated again to match.
    // A pitch shorter than a row is allowed, which lets a test present a staging copy that cannot
    // hold the picture.
    if (e_.pasLecture) {
      t->pas = e_.pasLecture;
      t->octets.assign(t->pas * t->hauteur, 0);
    }
    return poignee(t);
  }
  void liberer(video::Texture* t) override {
    e_.liberees += 1;
    auto& v = e_.vivantes;
    // The texture must come from creer and must not have been released before: erase needs an
    // iterator that find really found.
    v.erase(std::find(v.begin(), v.end(), fausse(t)));
    delete fausse(t);
  }
  void copier(video::Texture* d, video::Texture* s) override {
    e_.copiesFaites += 1;
    TextureFausse* a = fausse(d);
    const TextureFausse* b = fausse(s);
    // Copies row by row over the smaller of the two pitches. A source with a pitch of 16 copied
    // into a tight pitch of 12 loses its 4 bytes of padding; copied on into a staging pitch of 16,
    // it leaves the last 4 bytes of each row at zero.
    const std::size_t ligne = std::min(a->pas, b->pas);
    for (std::uint32_t y = 0; y < std::min(a->hauteur, b->hauteur); ++y)
      std::memcpy(&a->octets[y * a->pas], &b->octets[y * b->pas], ligne);
  }
  bool ouvrir(video::Texture* t, const std::uint8_t** d, std::size_t* p) override {
    if (e_.refuserOuverture) return false;
    *d = fausse(t)->octets.data();
    *p = fausse(t)->pas;
    return true;
  }
  void fermer(video::Texture*) override {}
  bool creerRequete(int) override { return !e_.refuserRequete; }
  bool prendreContexte() override { return true; }
  void emettre(int k) override { e_.emises.push_back(k); }
  // Each read uses up one scripted answer of query k. With none left the query is ready, so a test
  // that scripts nothing sees the work finish at the first look.
  Lecture lire(int k, bool& fait) override {
    auto& q = e_.reponses[static_cast<std::size_t>(k)];
    fait = true;
    if (q.empty()) return Lecture::prete;
    const Lecture l = q.front();
    q.pop_front();
    return l;
  }
  void libererMesure() override { e_.mesuresLiberees += 1; }

 private:
  video::Texture* creer(const nv::DescriptionTexture& d) {
    auto* t = new TextureFausse();
    t->largeur = d.largeur;
    t->hauteur = d.hauteur;
    t->format = d.format;
    // Textures made by the device have no padding: 8 bytes per pixel for format 10 and 4 for the
    // others. A picture of 1280 pixels in format 87 gets a pitch of 5120.
    t->pas = d.largeur * (d.format == 10 ? 8 : 4);
    t->octets.assign(t->pas * t->hauteur, 0);
    e_.vivantes.push_back(t);
    return poignee(t);
  }
  EtatPeripherique& e_;
};

// ---------------------------------------------------------------- fixture

struct Unite {
  // A copy of the unit, since the pointer passed to the callback is not held beyond the call.
  std::vector<std::uint8_t> octets;
  agent::InfoSortie info;
};

// Encoders opened by a test are locals of its body, while the driver, the device state and the
// clock are members. The encoders are thus destroyed before TearDown runs its checks and before
// the objects they refer to go away.
class NvencTest : public ::testing::Test {
 protected:
  Pilote pilote;
  EtatPeripherique peripherique;
  // Clock read by the encoder through a lambda, in microseconds. It moves only when a test
  // advances it, so measured delays are exact.
  std::uint64_t horloge = 1'000'000;
  std::vector<Unite> unites;

  void SetUp() override {
    g = &pilote;
    // The record of failures already logged outlives the encoders. Without this reset, the number
    // of lines a test finds would depend on the tests run before it.
    nv::detail::oublierEchecs();
  }
  void TearDown() override {
    // The streamed message is evaluated only when the expectation fails, that is when the vector
    // is not empty, so front() has an element to return.
    EXPECT_TRUE(pilote.horsOrdre.empty()) << pilote.horsOrdre.front();
    EXPECT_EQ(pilote.sessionsOuvertes(), 0) << "every session opened is destroyed";
    EXPECT_EQ(pilote.restesALaFermeture, 0) << "released before the session closes";
    g = nullptr;
  }

  std::unique_ptr<agent::EncodeurVideo> ouvrir(int ips = 30, int kbps = 4000, bool hevc = false,
                                               std::int32_t* statut = nullptr,
                                               std::unique_ptr<BibliothequeFausse> b = nullptr) {
    if (!b) b = std::make_unique<BibliothequeFausse>();
    // Starts at -1, which is not an NVENC status, so a test can see that the opening wrote its
    // result.
    std::int32_t s = -1;
    auto e = agent::ouvrirEncodeurNvencAvec(std::move(b), std::make_unique<PeripheriqueFaux>(peripherique),
                                            1280, 720, ips, kbps, hevc, s, [this] { return horloge; });
    if (statut) *statut = s;
    return e;
  }
  agent::SurSortie sortie() {
    return [this](const std::uint8_t* o, std::size_t n, const agent::InfoSortie& i) {
      unites.push_back({std::vector<std::uint8_t>(o, o + n), i});
    };
  }
  // Returned by value, with the default size equal to the encoder's. The caller keeps the object
  // in a variable, because the encoder is given its address.
  static TextureFausse image(std::uint32_t w = 1280, std::uint32_t h = 720) {
    TextureFausse t;
    t.largeur = w;
    t.hauteur = h;
    t.pas = w * 4;
    remplir(t, 4);
    return t;
  }
};

// ---------------------------------------------------------------- opening

TEST_F(NvencTest, OpeningSetsTheUltraLowLatencyConfiguration) {
  Journal j;
  auto e = ouvrir(30, 4000);
  ASSERT_TRUE(e);
  EXPECT_EQ(pilote.versionsFausses, 0);
  EXPECT_EQ(e->chaine(), agent::ChaineEncodage::nvenc);
  EXPECT_EQ(e->format(), agent::FormatVideo::h264);
  const NV_ENC_CONFIG& c = pilote.configInit;
  EXPECT_EQ(c.gopLength, 0xFFFFFFFFu);
  EXPECT_EQ(c.frameIntervalP, 1);
  EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_VBR);
  // The bitrate is given in kilobits: 4000 becomes 4,000,000 bits per second on average, with a
  // maximum half as high again.
  EXPECT_EQ(c.rcParams.averageBitRate, 4'000'000u);
  EXPECT_EQ(c.rcParams.maxBitRate, 6'000'000u);
  // The buffer holds two pictures at the average rate: 4000 * 2000 / 30 is 266666 bits after
  // truncation.
  EXPECT_EQ(c.rcParams.vbvBufferSize, 4000u * 2000 / 30);
  EXPECT_EQ(c.rcParams.enableMaxQP, 1u);
  EXPECT_EQ(c.rcParams.enableAQ, 1u);
  EXPECT_EQ(c.rcParams.enableLookahead, 1u) << "other flags as the preset has them";
  EXPECT_EQ(c.rcParams.vbvInitialDelay, 777u);
  EXPECT_EQ(c.rcParams.maxQP.qpInterP, 38u);
  EXPECT_EQ(c.rcParams.maxQP.qpInterB, 38u);
  EXPECT_EQ(c.rcParams.maxQP.qpIntra, 38u);
  EXPECT_TRUE(nv::memeGuid(c.profileGUID, nv::kProfilH264High));
  const NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
  EXPECT_EQ(h.idrPeriod, 0xFFFFFFFFu);
  EXPECT_EQ(h.enableIntraRefresh, 1u);
  EXPECT_EQ(h.repeatSPSPPS, 1u);
  // The intra refresh period is two seconds of pictures, 2 * 30 = 60, and the refresh itself is
  // spread over half a second, 30 / 2 = 15.
  EXPECT_EQ(h.intraRefreshPeriod, 60u);
  EXPECT_EQ(h.intraRefreshCnt, 15u);
  EXPECT_EQ(h.entropyCodingMode, NV_ENC_H264_ENTROPY_CODING_MODE_CABAC);
  EXPECT_EQ(h.level, 51u);
  const NV_ENC_INITIALIZE_PARAMS& p = pilote.init;
  EXPECT_TRUE(nv::memeGuid(p.encodeGUID, nv::kCodecH264));
  EXPECT_TRUE(nv::memeGuid(p.presetGUID, nv::kPresetP1));
  EXPECT_EQ(p.encodeWidth, 1280u);
  EXPECT_EQ(p.encodeHeight, 720u);
  EXPECT_EQ(p.darWidth, 1280u);
  EXPECT_EQ(p.darHeight, 720u);
  EXPECT_EQ(p.frameRateNum, 30u);
  EXPECT_EQ(p.frameRateDen, 1u);
  EXPECT_EQ(p.enableEncodeAsync, 0u);
  EXPECT_EQ(p.enablePTD, 1u);
  EXPECT_EQ(p.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
  EXPECT_EQ(j.occurrences("nvenc: prereglage P1 en ultra basse latence ; invalidation des references annoncee "
                      "par le pilote (tampon de references du prereglage : 3, 0 = choisi par le pilote)\r\n"),
            1);
  // The ceiling value is the size of the VBV buffer divided by eight: 266666 / 8 gives 33333.
  EXPECT_EQ(e->plafond(), (plafond_image::Plafond{true, plafond_image::Unite::bits, true, 4000u * 2000 / 30 / 8, false}));
  EXPECT_EQ(e->capacitesReprise(), (agent::CapacitesReprise{true, false, false}));
  EXPECT_TRUE(e->cadenceAChaud());
  EXPECT_EQ(e->compteurs(), agent::CompteursEncodeur{});
}

TEST_F(NvencTest, FrameRateArithmeticAndHevc) {
  // A rate of 0 or below falls back to 30. Otherwise the period is twice the rate and the refresh
  // count half of it, truncated: a rate of 3 gives 6 and 1, and a rate of 4 gives 8 and 2.
  struct Cas {
    int ips;
    std::uint32_t cadence, periode, nombre, vbv;
  } cas[] = {{0, 30, 60, 15, 4000 * 2000 / 30}, {3, 3, 6, 1, 4000 * 2000 / 3},
             {4, 4, 8, 2, 4000 * 2000 / 4}, {60, 60, 120, 30, 4000 * 2000 / 60}, {-5, 30, 60, 15, 4000 * 2000 / 30}};
  for (const Cas& c : cas) {
    auto e = ouvrir(c.ips, 4000);
    ASSERT_TRUE(e);
    EXPECT_EQ(pilote.init.frameRateNum, c.cadence) << c.ips;
    EXPECT_EQ(pilote.configInit.encodeCodecConfig.h264Config.intraRefreshPeriod, c.periode) << c.ips;
    EXPECT_EQ(pilote.configInit.encodeCodecConfig.h264Config.intraRefreshCnt, c.nombre) << c.ips;
    EXPECT_EQ(pilote.configInit.rcParams.vbvBufferSize, c.vbv) << c.ips;
  }
  // Set before the opening, since the capability is asked for while the encoder opens.
  pilote.invalidationAnnoncee = 0;
  Journal j;
  auto e = ouvrir(30, 4000, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->format(), agent::FormatVideo::h265);
  EXPECT_TRUE(nv::memeGuid(pilote.init.encodeGUID, nv::kCodecHevc));
  const NV_ENC_CONFIG_HEVC& h = pilote.configInit.encodeCodecConfig.hevcConfig;
  EXPECT_EQ(pilote.configInit.profileGUID.Data1, 0x11111111u) << "HEVC keeps the preset's profile";
  EXPECT_EQ(h.idrPeriod, 0xFFFFFFFFu);
  EXPECT_EQ(h.enableIntraRefresh, 1u);
  EXPECT_EQ(h.repeatSPSPPS, 1u);
  EXPECT_EQ(h.intraRefreshPeriod, 60u);
  EXPECT_EQ(h.intraRefreshCnt, 15u);
  EXPECT_EQ(h.level, 123u);
  EXPECT_EQ(e->capacitesReprise(), (agent::CapacitesReprise{false, false, true}));
  EXPECT_EQ(j.occurrences("invalidation des references non annoncee \xE2\x80\x94 une perte se repare par une image cle "
                      "(tampon de references du prereglage : 4, 0 = choisi par le pilote)"),
            1);
  // Negative bitrate counts as 0.
  auto z = ouvrir(30, -10);
  ASSERT_TRUE(z);
  EXPECT_EQ(pilote.configInit.rcParams.averageBitRate, 0u);
  EXPECT_EQ(pilote.configInit.rcParams.vbvBufferSize, 0u);
  // With a bitrate of 0 the buffer size is 0 as well, so no ceiling is in force.
  EXPECT_FALSE(z->plafond().actif);
}

TEST_F(NvencTest, EachOpeningStepFailingIsLoggedOncePerAdapter) {
  struct Cas {
    // statutOuverture is what the caller gets back. Only a refusal of the session itself is passed
    // on; a failure at another step leaves 0, even when its status is also an out of memory, as in
    // the last case.
    const char* entree;
    NVENCSTATUS statut;
    const char* etape;
    std::int32_t statutOuverture;
  } cas[] = {
      {"instance", NV_ENC_ERR_INVALID_VERSION, "NvEncodeAPICreateInstance", 0},
      {"open", NV_ENC_ERR_NO_ENCODE_DEVICE, "nvEncOpenEncodeSessionEx", 1},
      {"open", NV_ENC_ERR_OUT_OF_MEMORY, "nvEncOpenEncodeSessionEx", 10},
      {"preset", NV_ENC_ERR_UNSUPPORTED_PARAM, "nvEncGetEncodePresetConfigEx", 0},
      {"init", NV_ENC_ERR_INVALID_PARAM, "nvEncInitializeEncoder", 0},
      {"tampon", NV_ENC_ERR_OUT_OF_MEMORY, "nvEncCreateBitstreamBuffer", 0},
  };
  for (const Cas& c : cas) {
    pilote.statuts.clear();
    // A single entry keeps answering, so the three openings of each case all fail at the same
    // step. The two cases for the session opening differ only in their status, and each is written
    // once: a new status counts as a new failure.
    pilote.statuts[c.entree] = {c.statut};
    Journal j;
    std::int32_t statut = -1;
    EXPECT_FALSE(ouvrir(30, 4000, false, &statut)) << c.etape;
    EXPECT_EQ(statut, c.statutOuverture) << c.etape;
    const std::string ligne = std::string("nvenc: ouverture h264 refusee a l'etape ") + c.etape + " \xE2\x80\x94 " +
                              nv::nomStatut(c.statut) + " (" + std::to_string(c.statut) +
                              ") ; adaptateur de capture 10de:2204\r\n";
    EXPECT_EQ(j.occurrences(ligne), 1) << j.nouveau();
    EXPECT_EQ(j.occurrences("nvenc: interface du pilote 12.2, attendue 12.2\r\n"), 1);
    // The same failure on the same adapter is not written again...
    EXPECT_FALSE(ouvrir(30, 4000, false, &statut));
    EXPECT_EQ(j.occurrences(ligne), 1) << c.etape;
    // ... nor does it silence the other codec.
    EXPECT_FALSE(ouvrir(30, 4000, true, &statut));
    EXPECT_EQ(j.occurrences("nvenc: ouverture h265 refusee a l'etape "), 1) << c.etape;
    EXPECT_EQ(pilote.liberations, pilote.chargements) << "the library is freed by the owner";
  }
  // An opening that succeeds forgets the record: the failure is written again.
  pilote.statuts.clear();
  ASSERT_TRUE(ouvrir());
  // The same step, status and codec as the last case of the loop. The line would be held back if
  // the successful opening just above had not cleared the record.
  pilote.statuts["tampon"] = {NV_ENC_ERR_OUT_OF_MEMORY};
  Journal j;
  EXPECT_FALSE(ouvrir());
  EXPECT_EQ(j.occurrences("a l'etape nvEncCreateBitstreamBuffer"), 1);
}

TEST_F(NvencTest, DriverVersionLines) {
  struct Cas {
    bool offerte;
    std::uint32_t version;
    const char* ligne;
  } cas[] = {{true, 0xC1, "nvenc: interface du pilote 12.1, attendue 12.2 \xE2\x80\x94 pilote trop ancien\r\n"},
             {true, 0xB1, "nvenc: interface du pilote 11.1, attendue 12.2 \xE2\x80\x94 pilote trop ancien\r\n"},
             {true, 0xD0, "nvenc: interface du pilote 13.0, attendue 12.2\r\n"},
             {false, 0, "nvenc: version d'interface du pilote illisible\r\n"}};
  for (const Cas& c : cas) {
    // The four cases fail at the same step with the same status, so the record has to be cleared
    // for each one to be written.
    nv::detail::oublierEchecs();
    pilote.statuts["open"] = {NV_ENC_ERR_INVALID_VERSION};
    auto b = std::make_unique<BibliothequeFausse>();
    b->avecVersionMax = c.offerte;
    b->versionPilote = c.version;
    Journal j;
    EXPECT_FALSE(ouvrir(30, 4000, false, nullptr, std::move(b)));
    EXPECT_EQ(j.occurrences(c.ligne), 1) << c.ligne;
  }
}

TEST_F(NvencTest, LibraryMissingOrWithoutEntryPoint) {
  Journal j;
  auto b = std::make_unique<BibliothequeFausse>();
  b->erreurChargement = 126;
  std::int32_t statut = -1;
  EXPECT_FALSE(ouvrir(30, 4000, false, &statut, std::move(b)));
  EXPECT_EQ(statut, 0);
  // The first library was moved into the opening, so the second attempt needs a new one. The two
  // failures together must leave a single line in the log.
  b = std::make_unique<BibliothequeFausse>();
  b->erreurChargement = 126;
  EXPECT_FALSE(ouvrir(30, 4000, false, &statut, std::move(b)));
  EXPECT_EQ(j.occurrences("nvenc: ouverture h264 \xE2\x80\x94 bibliotheque du pilote introuvable (126)\r\n"), 1);
  b = std::make_unique<BibliothequeFausse>();
  b->avecCreerInstance = false;
  // The library did load in this case, so it has to be released even though it offers nothing to
  // call.
  const int avant = pilote.liberations;
  EXPECT_FALSE(ouvrir(30, 4000, false, &statut, std::move(b)));
  EXPECT_EQ(pilote.liberations, avant + 1);
  EXPECT_EQ(j.occurrences("nvenc: ouverture h264 \xE2\x80\x94 NvEncodeAPICreateInstance absente de la bibliotheque du pilote\r\n"), 1);

  // disponible only borrows the library, so its own counters can be read afterwards. The probe
  // releases what it loaded.
  auto d = std::make_unique<BibliothequeFausse>();
  EXPECT_TRUE(agent::NvencEncoder::disponible(*d));
  EXPECT_EQ(d->liberations, 1);
  d->avecCreerInstance = false;
  EXPECT_FALSE(agent::NvencEncoder::disponible(*d));
  d->erreurChargement = 126;
  EXPECT_FALSE(agent::NvencEncoder::disponible(*d));
}

TEST_F(NvencTest, RefusedOpeningsRetriedLeaveNoDriverSession) {
  // The chain choice retries a refused opening per height, then every
  // second: a session the driver handed back with its refusal is destroyed
  // each time, and a refusal without a handle destroys nothing.
  struct Cas {
    // The number of destructions expected over five attempts: one per handle given out, and none
    // where the refusal came without a handle.
    bool poignee;
    NVENCSTATUS statut;
    int detruites;
  } cas[] = {{true, NV_ENC_ERR_OUT_OF_MEMORY, 5}, {true, NV_ENC_ERR_NO_ENCODE_DEVICE, 5},
             {false, NV_ENC_ERR_INVALID_DEVICE, 0}};
  for (const Cas& c : cas) {
    pilote.poigneeSurEchecOuverture = c.poignee;
    pilote.statuts["open"] = {c.statut};
    pilote.appels.clear();
    for (int essai = 0; essai < 5; ++essai) {
      std::int32_t statut = -1;
      // Alternates between the codecs, so the cleanup is checked for both H.264 and HEVC.
      EXPECT_FALSE(ouvrir(30, 4000, essai % 2 == 1, &statut));
      EXPECT_EQ(statut, c.statut);
    }
    EXPECT_EQ(pilote.sessionsOuvertes(), 0) << c.statut;
    EXPECT_EQ(std::count(pilote.appels.begin(), pilote.appels.end(), "detruire"), c.detruites) << c.statut;
  }
  EXPECT_EQ(pilote.liberations, pilote.chargements);
}

TEST_F(NvencTest, FakeDriverRefusesCallsOutOfOrder) {
  // The fake is only worth its checks if it says no where a driver would.
  struct Banc {
    NV_ENCODE_API_FUNCTION_LIST f{};
    void* session = nullptr;
    void* tampon = nullptr;
    void* enregistree = nullptr;
    void* projetee = nullptr;
  };
  // Returns nothing because the ASSERT macros need a void function; a failure leaves this lambda
  // but not the test. With initialiser false it stops at a session that is merely open, which one
  // case needs.
  auto ouvrirBanc = [](Banc& b, bool initialiser) {
    // The library may go out of scope here because the table it fills points to free functions.
    BibliothequeFausse bib;
    b.f.version = nv::kVerListeFonctions;
    ASSERT_EQ(bib.creerInstance(&b.f), NV_ENC_SUCCESS);
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS o{};
    o.version = nv::kVerOuvertureSession;
    o.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
    o.apiVersion = nv::kVersionInterface;
    ASSERT_EQ(b.f.nvEncOpenEncodeSessionEx(&o, &b.session), NV_ENC_SUCCESS);
    if (!initialiser) return;
    NV_ENC_CONFIG cfg{};
    cfg.version = nv::kVerConfiguration;
    NV_ENC_INITIALIZE_PARAMS i{};
    i.version = nv::kVerInitialisation;
    i.encodeConfig = &cfg;
    ASSERT_EQ(b.f.nvEncInitializeEncoder(b.session, &i), NV_ENC_SUCCESS);
    NV_ENC_CREATE_BITSTREAM_BUFFER t{};
    t.version = nv::kVerTamponSortie;
    ASSERT_EQ(b.f.nvEncCreateBitstreamBuffer(b.session, &t), NV_ENC_SUCCESS);
    b.tampon = t.bitstreamBuffer;
    // Only the address is used, as a texture that is not null; static keeps it valid after the
    // lambda returns.
    static int texture = 0;
    NV_ENC_REGISTER_RESOURCE r{};
    r.version = nv::kVerEnregistrement;
    r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    r.resourceToRegister = &texture;
    r.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
    r.bufferUsage = NV_ENC_INPUT_IMAGE;
    ASSERT_EQ(b.f.nvEncRegisterResource(b.session, &r), NV_ENC_SUCCESS);
    b.enregistree = r.registeredResource;
    NV_ENC_MAP_INPUT_RESOURCE m{};
    m.version = nv::kVerProjection;
    m.registeredResource = b.enregistree;
    ASSERT_EQ(b.f.nvEncMapInputResource(b.session, &m), NV_ENC_SUCCESS);
    b.projetee = m.mappedResource;
    // The cases that pass a registration in place of a mapping would prove nothing if the two
    // handles were equal.
    ASSERT_NE(b.projetee, b.enregistree);
  };
  // The input handle is a parameter so that a case can submit the registration where the mapping
  // belongs.
  auto image = [](Banc& b, void* entree) {
    NV_ENC_PIC_PARAMS p{};
    p.version = nv::kVerImage;
    p.inputBuffer = entree;
    p.outputBitstream = b.tampon;
    p.bufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
    p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    return b.f.nvEncEncodePicture(b.session, &p);
  };
  auto verrou = [](Banc& b) {
    NV_ENC_LOCK_BITSTREAM v{};
    v.version = nv::kVerVerrouSortie;
    v.outputBitstream = b.tampon;
    return b.f.nvEncLockBitstream(b.session, &v);
  };
  struct Cas {
    const char* quoi;
    bool initialise;
    std::function<NVENCSTATUS(Banc&)> appel;
  } cas[] = {
      {"buffer before initialisation", false,
       [](Banc& b) {
         NV_ENC_CREATE_BITSTREAM_BUFFER t{};
         t.version = nv::kVerTamponSortie;
         return b.f.nvEncCreateBitstreamBuffer(b.session, &t);
       }},
      {"initialisation twice", true,
       [](Banc& b) {
         NV_ENC_CONFIG cfg{};
         cfg.version = nv::kVerConfiguration;
         NV_ENC_INITIALIZE_PARAMS i{};
         i.version = nv::kVerInitialisation;
         i.encodeConfig = &cfg;
         return b.f.nvEncInitializeEncoder(b.session, &i);
       }},
      {"lock before submission", true, verrou},
      {"registration where the mapping is due", true, [&](Banc& b) { return image(b, b.enregistree); }},
      {"unmapping the registration", true, [](Banc& b) { return b.f.nvEncUnmapInputResource(b.session, b.enregistree); }},
      {"mapping twice", true,
       [](Banc& b) {
         NV_ENC_MAP_INPUT_RESOURCE m{};
         m.version = nv::kVerProjection;
         m.registeredResource = b.enregistree;
         return b.f.nvEncMapInputResource(b.session, &m);
       }},
      {"unregistering while mapped", true, [](Banc& b) { return b.f.nvEncUnregisterResource(b.session, b.enregistree); }},
      {"unlock without a lock", true, [](Banc& b) { return b.f.nvEncUnlockBitstream(b.session, b.tampon); }},
      {"second submission before the lock", true,
       [&](Banc& b) {
         // The first submission is legitimate and occupies the buffer, so only the second one may
         // be recorded as a refusal.
         EXPECT_EQ(image(b, b.projetee), NV_ENC_SUCCESS);
         return image(b, b.projetee);
       }},
      {"call after destruction", true,
       [&](Banc& b) {
         // Closes with a buffer, a registration and a mapping alive on purpose, which adds 3 to
         // restesALaFermeture; the loop resets that counter.
         b.f.nvEncDestroyEncoder(b.session);
         return verrou(b);
       }},
  };
  for (const Cas& c : cas) {
    Banc b;
    ouvrirBanc(b, c.initialise);
    EXPECT_NE(c.appel(b), NV_ENC_SUCCESS) << c.quoi;
    // Exactly one refusal: the setup must have been correct and the wrong call must have been
    // recorded, not just answered with an error.
    EXPECT_EQ(pilote.horsOrdre.size(), 1u) << c.quoi;
    pilote.horsOrdre.clear();
    // Most cases leave their session open. Without this cleanup TearDown would report the faults
    // provoked here as if an encoder had caused them.
    pilote.sessions.clear();
    pilote.restesALaFermeture = 0;
  }
  // The right order passes.
  Banc b;
  ouvrirBanc(b, true);
  EXPECT_EQ(image(b, b.projetee), NV_ENC_SUCCESS);
  EXPECT_EQ(verrou(b), NV_ENC_SUCCESS);
  EXPECT_EQ(b.f.nvEncUnlockBitstream(b.session, b.tampon), NV_ENC_SUCCESS);
  EXPECT_EQ(b.f.nvEncUnmapInputResource(b.session, b.projetee), NV_ENC_SUCCESS);
  EXPECT_EQ(b.f.nvEncUnregisterResource(b.session, b.enregistree), NV_ENC_SUCCESS);
  EXPECT_EQ(b.f.nvEncDestroyBitstreamBuffer(b.session, b.tampon), NV_ENC_SUCCESS);
  EXPECT_EQ(b.f.nvEncDestroyEncoder(b.session), NV_ENC_SUCCESS);
}

// ---------------------------------------------------------------- encoding

TEST_F(NvencTest, FirstPictureIsTheOnlyIdrUntilAsked) {
  // Flags of 6 mark the picture sent as an IDR and 0 an ordinary one; reponseALOrdre on the unit
  // has to agree with them.
  auto e = ouvrir();
  ASSERT_TRUE(e);
  TextureFausse a = image(), b = image();
  ASSERT_TRUE(e->encoder(poignee(&a), sortie(), {}));
  ASSERT_TRUE(e->encoder(poignee(&b), sortie(), {}));
  ASSERT_EQ(unites.size(), 2u);
  EXPECT_EQ(unites[0].octets, pilote.octets);
  EXPECT_EQ(pilote.images[0].encodePicFlags, 6u);
  EXPECT_EQ(pilote.images[0].inputTimeStamp, 1u);
  EXPECT_EQ(pilote.images[0].inputWidth, 1280u);
  EXPECT_EQ(pilote.images[0].bufferFmt, NV_ENC_BUFFER_FORMAT_ARGB);
  EXPECT_TRUE(unites[0].info.reponseALOrdre);
  EXPECT_EQ(unites[0].info.horodatage, 1u);
  EXPECT_EQ(unites[0].info.quantificateur, -1);
  EXPECT_EQ(pilote.images[1].encodePicFlags, 0u);
  EXPECT_FALSE(unites[1].info.reponseALOrdre);
  EXPECT_EQ(unites[1].info.horodatage, 2u);
  EXPECT_EQ(pilote.projections, pilote.deprojections);

  // An IDR asked for stays pending across a failed submission.
  e->forcerIdr();
  // One failure followed by success. The success must be written out, since a lone error would go
  // on being answered.
  pilote.statuts["encoder"] = {NV_ENC_ERR_GENERIC, NV_ENC_SUCCESS};
  EXPECT_FALSE(e->encoder(poignee(&a), sortie(), {}));
  ASSERT_TRUE(e->encoder(poignee(&b), sortie(), {}));
  EXPECT_EQ(pilote.images.back().encodePicFlags, 6u);
  EXPECT_TRUE(unites.back().info.reponseALOrdre);
  EXPECT_EQ(unites.back().info.horodatage, 4u) << "the failed cycle took timestamp 3";
  EXPECT_EQ(pilote.projections, pilote.deprojections) << "unmapped whatever happened";
  const agent::CompteursEncodeur c = e->compteurs();
  // Four calls in all: three submissions accepted and output, and one refused by the driver, which
  // counts both as a refusal and as an error.
  EXPECT_EQ(c.entrees, 3u);
  EXPECT_EQ(c.sorties, 3u);
  EXPECT_EQ(c.refusees, 1u);
  EXPECT_EQ(c.erreurs, 1u);
}

TEST_F(NvencTest, CycleStepFailuresAreLoggedOncePerEncoder) {
  struct Cas {
    const char* entree;
    const char* ligne;
    agent::CompteursEncodeur attendus;
  } cas[] = {
      {"enregistrer", "nvenc: nvEncRegisterResource a echoue \xE2\x80\x94 NV_ENC_ERR_RESOURCE_REGISTER_FAILED (23) : image non encodee, nouvel essai a la suivante. Texture incompatible ?\r\n", {}},
      {"projeter", "nvenc: nvEncMapInputResource a echoue \xE2\x80\x94 NV_ENC_ERR_RESOURCE_REGISTER_FAILED (23)\r\n", {}},
      {"encoder", "nvenc: nvEncEncodePicture a echoue \xE2\x80\x94 NV_ENC_ERR_RESOURCE_REGISTER_FAILED (23)\r\n", {}},
      {"verrou", "nvenc: nvEncLockBitstream a echoue \xE2\x80\x94 NV_ENC_ERR_RESOURCE_REGISTER_FAILED (23)\r\n", {}},
  };
  for (const Cas& c : cas) {
    pilote.statuts.clear();
    auto e = ouvrir();
    ASSERT_TRUE(e);
    // Set after the opening, and none of these steps is used while opening, so the second encoder
    // below opens under the same script.
    pilote.statuts[c.entree] = {NV_ENC_ERR_RESOURCE_REGISTER_FAILED};
    Journal j;
    TextureFausse a = image();
    EXPECT_FALSE(e->encoder(poignee(&a), sortie(), {}));
    EXPECT_FALSE(e->encoder(poignee(&a), sortie(), {}));
    EXPECT_EQ(j.occurrences(c.ligne), 1) << c.entree;
    // A lock fails after the driver has accepted the picture, so both pictures count as entries
    // and neither as refused. The other three steps fail before acceptance and give the opposite
    // counts; each failure is an error in both situations.
    const bool verrou = std::string(c.entree) == "verrou";
    EXPECT_EQ(e->compteurs().entrees, verrou ? 2u : 0u);
    EXPECT_EQ(e->compteurs().refusees, verrou ? 0u : 2u);
    EXPECT_EQ(e->compteurs().erreurs, 2u);
    EXPECT_TRUE(e->imagePreparee()) << "the copy is kept whatever the outcome";
    // The next encoder logs it again.
    auto f = ouvrir();
    EXPECT_FALSE(f->encoder(poignee(&a), sortie(), {}));
    EXPECT_EQ(j.occurrences(c.ligne), 2) << c.entree;
  }
}

TEST_F(NvencTest, KeptCopyEncodedAgainAndRegistrations) {
  auto e = ouvrir();
  ASSERT_TRUE(e);
  Journal j;
  // A null texture means encoding the kept copy again. There is none yet, so the call is refused
  // without reaching the driver and without a log line.
  EXPECT_FALSE(e->encoder(nullptr, sortie(), {}));
  EXPECT_EQ(e->compteurs().refusees, 1u);
  EXPECT_TRUE(j.nouveau().empty());
  TextureFausse a = image();
  ASSERT_TRUE(e->encoder(poignee(&a), sortie(), {}));
  ASSERT_TRUE(e->encoder(poignee(&a), sortie(), {}));
  EXPECT_EQ(pilote.enregistrements, 1) << "the same texture stays registered";
  EXPECT_EQ(peripherique.copiesCreees, 1);
  // Two captures were copied into a single texture, which is created once and reused as long as
  // the description stays the same.
  EXPECT_EQ(peripherique.copiesFaites, 2);
  ASSERT_TRUE(e->encoder(nullptr, sortie(), {}));
  EXPECT_EQ(pilote.enregistrements, 2) << "the kept copy's registration replaces the capture's";
  ASSERT_EQ(pilote.texturesEncodees.size(), 3u);
  EXPECT_EQ(pilote.texturesEncodees[1], poignee(&a));
  EXPECT_NE(pilote.texturesEncodees[2], poignee(&a)) << "the kept copy, not the capture's texture";
  EXPECT_EQ(pilote.desenregistrements, 1);
  EXPECT_EQ(peripherique.copiesFaites, 2) << "no new copy of the copy";
  ASSERT_TRUE(e->encoder(poignee(&a), sortie(), {}));
  // Only one registration is held at a time, so going back to the capture's texture after the kept
  // copy needs a third one.
  EXPECT_EQ(pilote.enregistrements, 3);
  // Drops the kept copy, so the null texture that follows has nothing to encode.
  e->trameRefusee();
  EXPECT_FALSE(e->imagePreparee());
  EXPECT_FALSE(e->encoder(nullptr, sortie(), {}));
  // A new size replaces the copy.
  TextureFausse grand = image(1920, 1080);
  e->encoder(poignee(&grand), sortie(), {});
  EXPECT_EQ(peripherique.copiesCreees, 2);
  // Without a device behind the texture no copy is kept.
  TextureFausse orpheline = image();
  // The description of this texture fails, so the encoder cannot tell what kind of copy to create,
  // and the earlier copy must not pass for the current picture.
  orpheline.sansPeripherique = true;
  e->encoder(poignee(&orpheline), sortie(), {});
  EXPECT_FALSE(e->imagePreparee());
}

TEST_F(NvencTest, ClosingReleasesInOrderAndNothingIsCalledAfter) {
  {
    auto e = ouvrir();
    ASSERT_TRUE(e);
    TextureFausse a = image();
    e->encoder(poignee(&a), sortie(), {});
    // Asked for only so that a staging copy exists as well and its release at the close can be
    // checked.
    e->empreinteDeLaDerniere();
    pilote.appels.clear();
  }
  // No unmapping appears because each cycle undoes its own mapping. The registration and the
  // buffer go first, since the driver counts whatever is left when the session is destroyed.
  EXPECT_EQ(pilote.appels, (std::vector<std::string>{"desenregistrer", "detruireTampon", "detruire"}));
  EXPECT_TRUE(peripherique.vivantes.empty()) << "copy and staging copy released";
  EXPECT_EQ(peripherique.mesuresLiberees, 1);
  EXPECT_EQ(pilote.liberations, 1);
}

TEST_F(NvencTest, Reconfiguration) {
  auto e = ouvrir(30, 4000);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->reconfigurer(60, 8000));
  ASSERT_EQ(pilote.configsReconfigurees.size(), 1u);
  const NV_ENC_RECONFIGURE_PARAMS& r = pilote.reconfigurations[0];
  EXPECT_EQ(r.resetEncoder, 0u);
  EXPECT_EQ(r.forceIDR, 0u);
  EXPECT_EQ(r.reInitEncodeParams.frameRateNum, 60u);
  EXPECT_EQ(r.reInitEncodeParams.encodeWidth, 1280u);
  const NV_ENC_CONFIG& c = pilote.configsReconfigurees[0];
  EXPECT_EQ(c.rcParams.averageBitRate, 8'000'000u);
  EXPECT_EQ(c.rcParams.maxBitRate, 12'000'000u);
  EXPECT_EQ(c.rcParams.vbvBufferSize, 8000u * 2000 / 60);
  EXPECT_EQ(c.encodeCodecConfig.h264Config.intraRefreshPeriod, 120u);
  EXPECT_EQ(c.encodeCodecConfig.h264Config.intraRefreshCnt, 30u);
  // Twice the bitrate at twice the rate gives the same picture budget: 8000 * 2000 / 60 is again
  // 266666, and the ceiling 33333.
  EXPECT_EQ(e->plafond().valeur, 8000u * 2000 / 60 / 8);

  // The intra period refused on the fly: rates alone, then frozen.
  Journal j;
  // The first attempt carries the new intra period and is refused; the second carries the new
  // rates with the old period and passes.
  pilote.statuts["reconfigurer"] = {NV_ENC_ERR_UNSUPPORTED_PARAM, NV_ENC_SUCCESS};
  EXPECT_TRUE(e->reconfigurer(20, 2000));
  ASSERT_EQ(pilote.configsReconfigurees.size(), 3u);
  // At 20 pictures per second the period would be 40; it stays at the 120 set by the accepted
  // change to 60.
  EXPECT_EQ(pilote.configsReconfigurees[2].encodeCodecConfig.h264Config.intraRefreshPeriod, 120u);
  EXPECT_EQ(pilote.configsReconfigurees[2].rcParams.averageBitRate, 2'000'000u);
  EXPECT_EQ(pilote.reconfigurations[2].reInitEncodeParams.frameRateNum, 20u);
  EXPECT_EQ(j.occurrences("nvenc: periode intra refusee a chaud \xE2\x80\x94 NV_ENC_ERR_UNSUPPORTED_PARAM (12) ; debit seul "
                      "applique, periode figee pour cet encodeur\r\n"),
            1);
  EXPECT_TRUE(e->reconfigurer(10, 1000));
  ASSERT_EQ(pilote.configsReconfigurees.size(), 4u) << "one call once the period is frozen";
  EXPECT_EQ(pilote.configsReconfigurees[3].encodeCodecConfig.h264Config.intraRefreshPeriod, 120u);

  // Refused altogether: the previous settings stay.
  pilote.statuts["reconfigurer"] = {NV_ENC_ERR_INVALID_PARAM};
  const auto avant = e->plafond();
  EXPECT_FALSE(e->reconfigurer(60, 9000));
  EXPECT_EQ(e->plafond(), avant);
  EXPECT_EQ(j.occurrences("nvenc: reconfiguration refusee \xE2\x80\x94 NV_ENC_ERR_INVALID_PARAM (8), reglages precedents conserves\r\n"), 1);

  // Refused twice before freezing: both attempts, the first status logged.
  pilote.statuts["reconfigurer"] = {NV_ENC_ERR_INVALID_PARAM};
  auto f = ouvrir(30, 4000);
  const std::size_t n = pilote.configsReconfigurees.size();
  // Two different statuses, so the log shows which of them is reported. The encoder opened last
  // has not frozen its period yet, so it makes both attempts.
  pilote.statuts["reconfigurer"] = {NV_ENC_ERR_UNSUPPORTED_PARAM, NV_ENC_ERR_INVALID_PARAM};
  EXPECT_FALSE(f->reconfigurer(60, 9000));
  EXPECT_EQ(pilote.configsReconfigurees.size(), n + 2);
  // After the double refusal the ceiling is still the one of the opening, not that of the refused
  // 9000 at 60.
  EXPECT_EQ(f->plafond().valeur, 4000u * 2000 / 30 / 8);
  EXPECT_EQ(j.occurrences("nvenc: reconfiguration refusee \xE2\x80\x94 NV_ENC_ERR_UNSUPPORTED_PARAM (12)"), 1);
}

TEST_F(NvencTest, Invalidation) {
  auto e = ouvrir();
  ASSERT_TRUE(e);
  TextureFausse a = image();
  e->encoder(poignee(&a), sortie(), {});
  // Timestamps start at 1, so 0 names no picture; it is refused without a driver call, as the list
  // below shows.
  EXPECT_FALSE(e->invalider(0));
  ASSERT_TRUE(e->invalider(1));
  EXPECT_EQ(pilote.invalidations, (std::vector<std::uint64_t>{1}));
  e->encoder(poignee(&a), sortie(), {});
  e->encoder(poignee(&a), sortie(), {});
  EXPECT_TRUE(unites[1].info.apresInvalidation);
  EXPECT_FALSE(unites[2].info.apresInvalidation) << "only the next unit";

  Journal j;
  pilote.statuts["invalider"] = {NV_ENC_ERR_INVALID_CALL};
  EXPECT_FALSE(e->invalider(2));
  EXPECT_FALSE(e->capacitesReprise().invalidation);
  EXPECT_FALSE(e->invalider(3));
  // The accepted call for 1 and the refused one for 2; the request for 3 stops inside the encoder.
  EXPECT_EQ(pilote.invalidations.size(), 2u) << "no driver call once refused";
  EXPECT_EQ(j.occurrences("nvenc: invalidation refusee \xE2\x80\x94 NV_ENC_ERR_INVALID_CALL (9) ; les pertes se reparent "
                      "desormais par une image cle pour cet encodeur\r\n"),
            1);

  pilote.sansInvalidation = true;
  auto f = ouvrir();
  EXPECT_FALSE(f->capacitesReprise().invalidation) << "announced but the table lacks the call";
}

TEST_F(NvencTest, CompletionQueryRing) {
  auto e = ouvrir();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->travailEnAttente(), (agent::AttenteTravail{false, false})) << "no query before the first copy";
  TextureFausse a = image();
  // One answer for each of the three polls below. The clock advances by 1500 and then 2000, so the
  // completion is noticed 3500 microseconds after the query was issued.
  peripherique.reponses[0] = {Lecture::pasPrete, Lecture::pasPrete, Lecture::prete};
  e->encoder(poignee(&a), sortie(), {});
  EXPECT_EQ(peripherique.emises, (std::vector<int>{0}));
  horloge += 1500;
  EXPECT_EQ(e->travailEnAttente(), (agent::AttenteTravail{true, true}));
  EXPECT_EQ(e->travailEnAttente(), (agent::AttenteTravail{true, true}));
  horloge += 2000;
  EXPECT_EQ(e->travailEnAttente(), (agent::AttenteTravail{false, true}));
  agent::CompteursEncodeur c = e->compteurs();
  EXPECT_EQ(c.constats.nombre, 1u);
  EXPECT_EQ(c.constats.totalUs, 3500u);
  EXPECT_EQ(c.constats.cases[3], 1u);

  // Four pictures while query 1 never answers: its slot is reused pending.
  peripherique.reponses[1] = std::deque<Lecture>(20, Lecture::pasPrete);
  peripherique.reponses[2] = {Lecture::echec};
  for (int i = 0; i < 4; ++i) e->encoder(poignee(&a), sortie(), {});
  // Query 0 was issued by the first picture and the next four took 1, 2, 3 and 0 again, so the
  // ring has four slots.
  EXPECT_EQ(peripherique.emises, (std::vector<int>{0, 1, 2, 3, 0}));
  c = e->compteurs();
  EXPECT_EQ(c.constatsNonLus, 1u) << "the failed query";
  // This picture needs slot 1, whose query has not answered; its measure is given up and counted
  // as unread, which brings the total from 1 to 2.
  e->encoder(poignee(&a), sortie(), {});  // slot 1 again, still pending
  EXPECT_EQ(e->compteurs().constatsNonLus, 2u);
  EXPECT_EQ(e->compteurs().mesurees, (mesures_video::Histogramme<100, 500>{}));
  EXPECT_EQ(e->compteurs().illisibles, 0u);
  EXPECT_EQ(e->compteurs().nonLues, 0u);

  // Query creation failed: nothing measured for the encoder's life.
  peripherique.refuserRequete = true;
  auto f = ouvrir();
  f->encoder(poignee(&a), sortie(), {});
  EXPECT_EQ(f->travailEnAttente(), (agent::AttenteTravail{false, false}));
}

// ---------------------------------------------------------------- fingerprint

TEST_F(NvencTest, FingerprintOfKnownImages) {
  // Values from the formulas, computed apart in Python.
  struct Cas {
    std::uint32_t largeur, hauteur, format, octetsParPixel;
    std::size_t pas;
    std::uint64_t attendue;
  } cas[] = {
      {3, 2, 87, 4, 16, 0x15251cc78b898891ull},  // odd width: a 4-byte tail word
      {4, 3, 28, 4, 16, 0x1c5009f0ab631d85ull},
      {2, 2, 10, 8, 24, 0x1f94f0dbd5076dcbull},
      {1, 1, 91, 4, 4, 0xf12a158d6cda3574ull},
      {5, 1, 24, 4, 32, 0xa58305684f0223b5ull},
  };
  for (const Cas& c : cas) {
    auto e = ouvrir();
    ASSERT_TRUE(e);
    TextureFausse t;
    t.largeur = c.largeur;
    t.hauteur = c.hauteur;
    t.format = c.format;
    t.pas = c.pas;
    remplir(t, c.octetsParPixel);
    // Read when the staging copy is created, so it must be set before the fingerprint is asked
    // for. The kept copy is tight, hence the padding of the source is lost on the way and the
    // staging padding holds zeros; the value must depend on the pixels alone.
    peripherique.pasLecture = c.pas;  // the staging copy keeps the padding out
    EXPECT_EQ(e->empreinteDeLaDerniere(), agent::Empreinte{}) << "no copy yet";
    e->encoder(poignee(&t), sortie(), {});
    // The kept copy has a tight pitch; the staging copy the case's: copy it in.
    const agent::Empreinte emp = e->empreinteDeLaDerniere();
    EXPECT_TRUE(emp.connue) << c.largeur;
    EXPECT_EQ(emp.valeur, c.attendue) << c.largeur << "x" << c.hauteur;
    // The second request must return the stored value, which shows in the number of staging copies
    // staying the same.
    const int lectures = peripherique.lecturesCreees;
    EXPECT_EQ(e->empreinteDeLaDerniere(), emp);
    EXPECT_EQ(peripherique.lecturesCreees, lectures) << "computed once per kept copy";
  }
  peripherique.pasLecture = 0;
  auto e = ouvrir();
  TextureFausse autre = image(2, 2);
  autre.format = 98;  // not a format the fingerprint reads
  e->encoder(poignee(&autre), sortie(), {});
  EXPECT_EQ(e->empreinteDeLaDerniere(), agent::Empreinte{});
  TextureFausse a = image(2, 2);
  e->encoder(poignee(&a), sortie(), {});
  peripherique.refuserOuverture = true;
  EXPECT_FALSE(e->empreinteDeLaDerniere().connue);
  peripherique.refuserOuverture = false;
  // A row of 2 pixels takes 8 bytes, so a pitch of 4 cannot hold it. The pitch applies only when a
  // staging copy is created, hence the new encoder.
  peripherique.pasLecture = 4;  // shorter than a row
  auto f = ouvrir();
  f->encoder(poignee(&a), sortie(), {});
  EXPECT_FALSE(f->empreinteDeLaDerniere().connue);
}

TEST(NvencStatuts, Names) {
  EXPECT_STREQ(nv::nomStatut(0), "NV_ENC_SUCCESS");
  EXPECT_STREQ(nv::nomStatut(19), "NV_ENC_ERR_EVENT_NOT_REGISTERD");
  // 26 is the last status with a name; 27 and -1 check both ends of the range, where a table
  // lookup without bounds would read outside.
  EXPECT_STREQ(nv::nomStatut(26), "NV_ENC_ERR_NEED_MORE_OUTPUT");
  EXPECT_STREQ(nv::nomStatut(27), "statut inconnu");
  EXPECT_STREQ(nv::nomStatut(-1), "statut inconnu");
}

TEST(NvencSysteme, AbsentOnThisMachine) {
  // Neither Linux nor wine has the NVIDIA driver library.
  EXPECT_FALSE(agent::NvencEncoder::disponible());
  // These tests do not use the fixture, so the record of failures has to be cleared here for the
  // line to be written.
  nv::detail::oublierEchecs();
  Journal j;
  std::int32_t statut = -1;
  EXPECT_FALSE(agent::ouvrirEncodeurNvenc(nullptr, 1280, 720, 30, 4000, false, statut));
  EXPECT_EQ(statut, 0);
  EXPECT_EQ(j.occurrences("nvenc: ouverture h264 \xE2\x80\x94 bibliotheque du pilote introuvable (126)\r\n"), 1);
  // Starting from 1 shows that a null device makes the function write zeros instead of leaving the
  // outputs alone.
  std::uint32_t v = 1, p = 1;
  agent::adaptateurDe(nullptr, v, p);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(p, 0u);
}

}  // namespace
