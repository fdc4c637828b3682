// The sound thread of a streaming session, as the session's video thread
// starts it: the session's active flag, its phone-presence rule and its
// mute-state byte, with the session's video sender carrying the messages.
#pragma once

class StreamSession;
class VideoSender;

namespace audio {

// Runs until the session is no longer active. The sender must outlive the
// call (the video thread joins this thread before closing it).
void tournerPourSession(StreamSession& session, VideoSender& emetteur);

}  // namespace audio
