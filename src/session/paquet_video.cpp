/*
 * Writes a video packet header at fixed offsets, lowest byte first whatever the host's byte order;
 * the caller must provide room for the whole header.
 */
#include "session/paquet_video.h"

namespace paquet_video {

namespace {

template <class T>
void ecrireLe(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void ecrireEntete(std::uint8_t* s, const Entete& e) {
  ecrireLe(s + 0, e.session);
  ecrireLe(s + 8, e.image);
  ecrireLe(s + 12, e.index);
  s[14] = e.drapeaux;
  ecrireLe(s + 15, e.nombre);
  ecrireLe(s + 17, e.heure);
  ecrireLe(s + 21, e.marque);
}

}  // namespace paquet_video
