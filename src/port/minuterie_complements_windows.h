// Names of the waitable-timer interface that the mingw headers in use lack,
// declared from Microsoft's public documentation.
#pragma once

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
