// The keyboard port on user32.
#include <windows.h>

#include "input/clavier_windows.h"

namespace {

// The numbers the portable code carries, checked against the SDK.
constexpr bool ligne(std::uint16_t vk, std::uint16_t balayage, std::uint8_t etendu) {
  // Returns at the first match, as codeEcrit does, so the assertions check the row that is used at
  // run time.
  for (const auto& l : clavier::detail::kTable)
    if (l.vk == vk) return l.balayage == balayage && l.etendu == etendu;
  return false;
}
static_assert(ligne(VK_SHIFT, 0x2A, 0) && ligne(VK_CONTROL, 0x1D, 0) && ligne(VK_MENU, 0x38, 0));
static_assert(ligne(VK_LWIN, 0x5B, 1) && ligne(VK_RWIN, 0x5C, 1));
// Right Ctrl and right Alt share the scan codes of the left ones and differ by the extended flag
// alone.
static_assert(ligne(VK_RCONTROL, 0x1D, 1) && ligne(VK_RMENU, 0x38, 1));
static_assert(ligne(VK_BACK, 0x0E, 0) && ligne(VK_TAB, 0x0F, 0) && ligne(VK_RETURN, 0x1C, 0) &&
              ligne(VK_ESCAPE, 0x01, 0) && ligne(VK_SPACE, 0x39, 0));
// The navigation keys share scan codes with the numeric keypad: Home and keypad 7 are both 0x47,
// and only the extended flag, 1 here and 0 below, separates them.
static_assert(ligne(VK_PRIOR, 0x49, 1) && ligne(VK_NEXT, 0x51, 1) && ligne(VK_END, 0x4F, 1) &&
              ligne(VK_HOME, 0x47, 1) && ligne(VK_LEFT, 0x4B, 1) && ligne(VK_UP, 0x48, 1) &&
              ligne(VK_RIGHT, 0x4D, 1) && ligne(VK_DOWN, 0x50, 1) && ligne(VK_INSERT, 0x52, 1) &&
              ligne(VK_DELETE, 0x53, 1));
static_assert(ligne(VK_NUMPAD0, 0x52, 0) && ligne(VK_NUMPAD1, 0x4F, 0) &&
              ligne(VK_NUMPAD2, 0x50, 0) && ligne(VK_NUMPAD3, 0x51, 0) &&
              ligne(VK_NUMPAD4, 0x4B, 0) && ligne(VK_NUMPAD5, 0x4C, 0) &&
              ligne(VK_NUMPAD6, 0x4D, 0) && ligne(VK_NUMPAD7, 0x47, 0) &&
              ligne(VK_NUMPAD8, 0x48, 0) && ligne(VK_NUMPAD9, 0x49, 0));
// Divide is the one extended key of this group, as 0x35 without the prefix is a key of the main
// block.
static_assert(ligne(VK_MULTIPLY, 0x37, 0) && ligne(VK_ADD, 0x4E, 0) &&
              ligne(VK_SUBTRACT, 0x4A, 0) && ligne(VK_DECIMAL, 0x53, 0) &&
              ligne(VK_DIVIDE, 0x35, 1));
// Checks the ends of each run of function keys, since the scan codes jump from 0x44 to 0x57 after
// F10 and from 0x6E to 0x76 after F23.
static_assert(ligne(VK_F1, 0x3B, 0) && ligne(VK_F10, 0x44, 0) && ligne(VK_F11, 0x57, 0) &&
              ligne(VK_F12, 0x58, 0) && ligne(VK_F13, 0x64, 0) && ligne(VK_F23, 0x6E, 0) &&
              ligne(VK_F24, 0x76, 0));
// The position matters as well as the value: the entries stand for bits 1, 2, 4 and 8 in turn.
static_assert(clavier::kModificateurs[0].vk == VK_CONTROL && clavier::kModificateurs[1].vk == VK_SHIFT &&
              clavier::kModificateurs[2].vk == VK_MENU && clavier::kModificateurs[3].vk == VK_LWIN);
// bitModificateur writes these values as literals, so a mismatch stops the build here.
static_assert(VK_LSHIFT == 0xA0 && VK_RSHIFT == 0xA1 && VK_LCONTROL == 0xA2 && VK_LMENU == 0xA4);
static_assert(clavierWindows::kVkVerrMaj == VK_CAPITAL);
static_assert(clavierWindows::kVkVersBalayageEx == MAPVK_VK_TO_VSC_EX &&
              clavierWindows::kBalayageVersVkEx == MAPVK_VSC_TO_VK_EX &&
              clavierWindows::kVkVersCaractere == MAPVK_VK_TO_CHAR);
// versEntree builds its flags from these constants and envoyer passes them on unchanged, so they
// must equal the SDK's.
static_assert(clavier::kEtendue == KEYEVENTF_EXTENDEDKEY && clavier::kRelache == KEYEVENTF_KEYUP &&
              clavier::kUnicode == KEYEVENTF_UNICODE);

HKL hkl(clavierWindows::Disposition d) { return reinterpret_cast<HKL>(d); }

// Forwards each call of the portable code to one user32 function and keeps no state of its own.
class ClavierUser32 final : public clavierWindows::Systeme {
 public:
  clavierWindows::Disposition disposition(std::uint32_t fil) override {
    return reinterpret_cast<clavierWindows::Disposition>(GetKeyboardLayout(fil));
  }
  std::uint32_t mapVirtualKey(std::uint32_t code, std::uint32_t type,
                              clavierWindows::Disposition d) override {
    return MapVirtualKeyExW(code, type, hkl(d));
  }
  std::int16_t vkKeyScan(std::uint16_t unite, clavierWindows::Disposition d) override {
    // The result is passed on whole, including the -1 that means no key types this character.
    return VkKeyScanExW(static_cast<WCHAR>(unite), hkl(d));
  }
  std::int16_t etatTouche(int vk) override { return GetKeyState(vk); }
  std::uint32_t envoyer(const clavier::Entree& e) override {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = e.vk;
    in.ki.wScan = e.balayage;
    in.ki.dwFlags = e.drapeaux;
    // A zero time lets Windows stamp the event itself.
    in.ki.time = 0;
    in.ki.dwExtraInfo = 0;
    // Returns the number of events inserted, 1 or 0, which injecter compares with 1 to note a
    // refusal.
    return SendInput(1, &in, sizeof in);
  }
};

}  // namespace

clavierWindows::Systeme& clavierWindows::systeme() {
  // Built on the first call and then shared; the language makes that initialization happen once
  // even if several session threads arrive together.
  static ClavierUser32 s;
  return s;
}
