/*
 * Gives busy-wait loops the x86 pause instruction; elsewhere it does nothing.
 */
#include "port/minuterie.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace port {

void pauseProcesseur() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace port
