// The body of a session's video thread: it owns the sender, the sound
// thread, the capture, the rescaler and the encoder for the session's life,
// and drives the key-frame policy (images_cles), the hand-off of each
// encoded image (sortie_video), the rate controller's turns and the reports
// (rapports_video) from one thread of control.
#pragma once

class StreamSession;

namespace fil_video {

// Returns when the session is no longer active (or at once when the sender
// cannot start), with everything it owned released.
void tourner(StreamSession& s);

}  // namespace fil_video
