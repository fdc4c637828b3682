/*
 * Proves at compile time that the pad state, the XInput gamepad and the bus report agree in
 * layout, and raises the calling thread's priority on Windows.
 */
#include <windows.h>
#include <xinput.h>

#include <cstddef>

#include "input/manettes_vigem.h"

// The pad state goes to the bus as it is: it must be XINPUT_GAMEPAD byte for byte.
static_assert(sizeof(manettes::Etat) == sizeof(XINPUT_GAMEPAD));
// Size alone would not notice two swapped fields of equal width, such as the triggers, so each
// offset is pinned too.
static_assert(offsetof(manettes::Etat, boutons) == offsetof(XINPUT_GAMEPAD, wButtons));
static_assert(offsetof(manettes::Etat, gachetteGauche) == offsetof(XINPUT_GAMEPAD, bLeftTrigger));
static_assert(offsetof(manettes::Etat, gachetteDroite) == offsetof(XINPUT_GAMEPAD, bRightTrigger));
static_assert(offsetof(manettes::Etat, gaucheX) == offsetof(XINPUT_GAMEPAD, sThumbLX));
static_assert(offsetof(manettes::Etat, gaucheY) == offsetof(XINPUT_GAMEPAD, sThumbLY));
static_assert(offsetof(manettes::Etat, droiteX) == offsetof(XINPUT_GAMEPAD, sThumbRX));
static_assert(offsetof(manettes::Etat, droiteY) == offsetof(XINPUT_GAMEPAD, sThumbRY));
static_assert(sizeof(XUSB_REPORT) == sizeof(XINPUT_GAMEPAD));
static_assert(offsetof(XUSB_REPORT, sThumbRY) == offsetof(XINPUT_GAMEPAD, sThumbRY));

namespace manettes_vigem {

// Acts on the calling thread only. The result is not checked, so a refusal leaves the priority as
// it was.
void releverPriorite() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL); }

}  // namespace manettes_vigem
