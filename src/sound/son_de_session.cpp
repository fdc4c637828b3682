/*
 * Runs the sound loop for one streaming session by wiring the session's state and its video sender
 * into the loop's context. The adapter and the context live on this call's stack, so they last
 * until tournerFilSon returns.
 */
#include "sound/son_de_session.h"

#include "session/presence_telephone.h"
#include "session/session.h"
#include "session/video_sender.h"
#include "sound/contrat_audio.h"
#include "sound/fil_son.h"

namespace audio {
namespace {

class EmetteurDeSession final : public EmetteurAudio {
 public:
  explicit EmetteurDeSession(VideoSender& v) : v_(v) {}
  bool sendAudio(const std::uint8_t* message, std::uint64_t longueur) override {
    return v_.sendAudio(message, longueur);
  }
  bool armed() override { return v_.armed(); }

 private:
  VideoSender& v_;
};

}  // namespace

void tournerPourSession(StreamSession& s, VideoSender& emetteur) {
  EmetteurDeSession e(emetteur);
  ContexteFilSon c;
  c.running = &s.actif;
  // Reads the session's values afresh at each call, so presence follows the session while the loop
  // runs.
  c.present = [&s] {
    return masquage::telephonePresent(s.actif.load(), s.dernierSigne.load(), s.maintenantMs());
  };
  c.etatCoupure = &s.etatCoupure;
  c.sender = &e;
  tournerFilSon(c);
}

}  // namespace audio
