// The UI Automation client interfaces that mingw's uiautomationclient.h
// lacks, declared by hand from the published interface definitions
// (UIAutomationClient.idl). Windows only.
//
// Each interface is written as its table of function pointers, slot by slot
// in the published order, with the slots this agent never calls kept as
// untyped placeholders. A wrong slot would call another method inside
// another process's provider, so every slot used is checked against its
// published index below. Calls go through the table explicitly:
//   element->lpVtbl->GetCurrentPatternAs(element, id, iid, &out)
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstddef>

namespace uia {

// CLSID_CUIAutomation, IID_IUIAutomation, IID_IUIAutomation2,
// IID_IUIAutomationTextPattern, IID_IUIAutomationTextPattern2.
inline constexpr CLSID kClsidAutomation = {0xFF48DBA4, 0x60EF, 0x4201,
                                           {0xAA, 0x87, 0x54, 0x10, 0x3E, 0xEF, 0x59, 0x4E}};
inline constexpr IID kIidAutomation = {0x30CBE57D, 0xD9D0, 0x452A,
                                       {0xAB, 0x13, 0x7A, 0xC5, 0xAC, 0x48, 0x25, 0xEE}};
// The same Automation struct serves both interfaces, so the type system does not tell them apart:
// only a pointer obtained with this IID may use slots 58 and up.
inline constexpr IID kIidAutomation2 = {0x34723AFF, 0x0C9D, 0x49D0,
                                        {0x98, 0x96, 0x7A, 0xB5, 0x2D, 0xF8, 0xCD, 0x8A}};
inline constexpr IID kIidTextPattern = {0x32EBA289, 0x3583, 0x42C9,
                                        {0x9C, 0x59, 0x3B, 0x6D, 0x9A, 0x1E, 0x9B, 0x6A}};
// Likewise shares the TextPattern struct with kIidTextPattern; GetCaretRange needs a pointer
// obtained with this IID.
inline constexpr IID kIidTextPattern2 = {0x506A921A, 0xFCC9, 0x409F,
                                         {0xB2, 0x3B, 0x37, 0xEB, 0x74, 0x10, 0x68, 0x72}};

// A pattern id and its IID go together in GetCurrentPatternAs: this one with kIidTextPattern, the
// next with kIidTextPattern2.
inline constexpr int kPatternTexte = 10014;   // UIA_TextPatternId
inline constexpr int kPatternTexte2 = 10024;  // UIA_TextPattern2Id
// Unit and endpoint values for MoveEndpointByUnit: kExtremiteFin, kUniteCaractere and a count of 1
// ask for the end to move one character forward.
inline constexpr int kUniteCaractere = 0;     // TextUnit_Character
inline constexpr int kExtremiteDebut = 0;     // TextPatternRangeEndpoint_Start
inline constexpr int kExtremiteFin = 1;       // TextPatternRangeEndpoint_End

using Slot = void*;

// Declared ahead because the tables refer to types defined further down, such as Element in
// AutomationVtbl and TextRangeArray in TextPatternVtbl.
struct Automation;
struct Element;
struct TextPattern;
struct TextRange;
struct TextRangeArray;

// The three IUnknown methods fill slots 0 to 2 and must open each table. self is the explicit form
// of the C++ this pointer, and STDMETHODCALLTYPE must stay, since on 32-bit x86 a wrong calling
// convention corrupts the stack. The last line has no semicolon; the place of use supplies it.
#define ORVANE_IUNKNOWN(T)                                                        \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(T * self, REFIID riid, void** out); \
  ULONG(STDMETHODCALLTYPE* AddRef)(T * self);                                    \
  ULONG(STDMETHODCALLTYPE* Release)(T * self)

// IUIAutomation (slots 3..57), then IUIAutomation2 (58..63).
struct AutomationVtbl {
  ORVANE_IUNKNOWN(Automation);
  // Five placeholders fill slots 3 to 7, which puts GetFocusedElement at 3 + 5 = 8. A Slot is as
  // wide as a function pointer on Windows, so it holds the place but cannot be called by mistake.
  Slot CompareElements, CompareRuntimeIds, GetRootElement, ElementFromHandle, ElementFromPoint;
  // As with any COM out pointer, the caller owns the reference returned and must Release it.
  HRESULT(STDMETHODCALLTYPE* GetFocusedElement)(Automation* self, Element** element);  // 8
  // Slots 9 to 57. Only their number and order matter to the layout: dropping one name would shift
  // each later method down by one.
  Slot GetRootElementBuildCache, ElementFromHandleBuildCache, ElementFromPointBuildCache,
      GetFocusedElementBuildCache, CreateTreeWalker, get_ControlViewWalker,
      get_ContentViewWalker, get_RawViewWalker, get_RawViewCondition, get_ControlViewCondition,
      get_ContentViewCondition, CreateCacheRequest, CreateTrueCondition, CreateFalseCondition,
      CreatePropertyCondition, CreatePropertyConditionEx, CreateAndCondition,
      CreateAndConditionFromArray, CreateAndConditionFromNativeArray, CreateOrCondition,
      CreateOrConditionFromArray, CreateOrConditionFromNativeArray, CreateNotCondition,
      AddAutomationEventHandler, RemoveAutomationEventHandler,
      AddPropertyChangedEventHandlerNativeArray, AddPropertyChangedEventHandler,
      RemovePropertyChangedEventHandler, AddStructureChangedEventHandler,
      RemoveStructureChangedEventHandler, AddFocusChangedEventHandler,
      RemoveFocusChangedEventHandler, RemoveAllEventHandlers, IntNativeArrayToSafeArray,
      IntSafeArrayToNativeArray, RectToVariant, VariantToRect, SafeArrayToRectNativeArray,
      CreateProxyFactoryEntry, get_ProxyFactoryMapping, GetPropertyProgrammaticName,
      GetPatternProgrammaticName, PollForPotentialSupportedPatterns,
      PollForPotentialSupportedProperties, CheckNotSupported, get_ReservedNotSupportedValue,
      get_ReservedMixedAttributeValue, ElementFromIAccessible, ElementFromIAccessibleBuildCache;
  // IUIAutomation2: only an object that answers its IID has these.
  Slot get_AutoSetFocus, put_AutoSetFocus, get_ConnectionTimeout;
  HRESULT(STDMETHODCALLTYPE* put_ConnectionTimeout)(Automation* self, DWORD ms);  // 61
  // Slot 62, kept so that the setter after it lands on 63.
  Slot get_TransactionTimeout;
  HRESULT(STDMETHODCALLTYPE* put_TransactionTimeout)(Automation* self, DWORD ms);  // 63
};
// A COM object starts with the pointer to its table, so this struct is a view of an object handed
// out by the system, not something to create or copy.
struct Automation {
  const AutomationVtbl* lpVtbl;
};

// IUIAutomationElement, up to get_CurrentBoundingRectangle (slot 43).
struct ElementVtbl {
  ORVANE_IUNKNOWN(Element);
  // Eleven placeholders, slots 3 to 13. To call one of them, replace it in place with a typed
  // pointer and add its index to the checks below.
  Slot SetFocus, GetRuntimeId, FindFirst, FindAll, FindFirstBuildCache, FindAllBuildCache,
      BuildUpdatedCache, GetCurrentPropertyValue, GetCurrentPropertyValueEx,
      GetCachedPropertyValue, GetCachedPropertyValueEx;
  // pattern is untyped, so riid must name the interface whose struct the caller will read it as; a
  // mismatch compiles and then calls through the wrong table.
  HRESULT(STDMETHODCALLTYPE* GetCurrentPatternAs)(Element* self, int patternId, REFIID riid,
                                                  void** pattern);  // 14
  // Slots 15 to 42, twenty-eight names.
  Slot GetCachedPatternAs, GetCurrentPattern, GetCachedPattern, GetCachedParent,
      GetCachedChildren, get_CurrentProcessId, get_CurrentControlType,
      get_CurrentLocalizedControlType, get_CurrentName, get_CurrentAcceleratorKey,
      get_CurrentAccessKey, get_CurrentHasKeyboardFocus, get_CurrentIsKeyboardFocusable,
      get_CurrentIsEnabled, get_CurrentAutomationId, get_CurrentClassName, get_CurrentHelpText,
      get_CurrentCulture, get_CurrentIsControlElement, get_CurrentIsContentElement,
      get_CurrentIsPassword, get_CurrentNativeWindowHandle, get_CurrentItemType,
      get_CurrentIsOffscreen, get_CurrentOrientation, get_CurrentFrameworkId,
      get_CurrentIsRequiredForForm, get_CurrentItemStatus;
  // The table is cut here although the interface continues. That works because it is only reached
  // through a pointer; a later method would need each slot in between added first.
  HRESULT(STDMETHODCALLTYPE* get_CurrentBoundingRectangle)(Element* self, RECT* r);  // 43
};
struct Element {
  const ElementVtbl* lpVtbl;
};

// IUIAutomationTextPattern (3..8), then IUIAutomationTextPattern2 (9..10).
struct TextPatternVtbl {
  ORVANE_IUNKNOWN(TextPattern);
  Slot RangeFromPoint, RangeFromChild;
  // Answers an array because a selection may hold several separate ranges; the array and each
  // range taken from it are released separately.
  HRESULT(STDMETHODCALLTYPE* GetSelection)(TextPattern* self, TextRangeArray** ranges);  // 5
  // Slots 6 to 8 end the first interface; RangeFromAnnotation is then slot 9.
  Slot GetVisibleRanges, get_DocumentRange, get_SupportedTextSelection;
  // IUIAutomationTextPattern2: only through its IID.
  Slot RangeFromAnnotation;
  // Two results: the range at the caret, owned by the caller, and whether the control holding that
  // caret has the keyboard focus.
  HRESULT(STDMETHODCALLTYPE* GetCaretRange)(TextPattern* self, BOOL* isActive,
                                            TextRange** range);  // 10
};
struct TextPattern {
  const TextPatternVtbl* lpVtbl;
};

// IUIAutomationTextRange (3..20).
struct TextRangeVtbl {
  ORVANE_IUNKNOWN(TextRange);
  // The copy is independent, so its endpoints can be moved without disturbing the original range.
  HRESULT(STDMETHODCALLTYPE* Clone)(TextRange* self, TextRange** clone);  // 3
  Slot Compare, CompareEndpoints, ExpandToEnclosingUnit, FindAttribute, FindText,
      GetAttributeValue;
  // The SAFEARRAY belongs to the caller, who frees it with SafeArrayDestroy. It holds doubles,
  // four per rectangle: left, top, width and height, not right and bottom.
  HRESULT(STDMETHODCALLTYPE* GetBoundingRectangles)(TextRange* self, SAFEARRAY** rects);  // 10
  Slot GetEnclosingElement, GetText, Move;
  // moved receives the units really moved, which can be fewer than count at the edge of the text;
  // a negative count moves backwards. An endpoint pushed past the other one takes it along.
  HRESULT(STDMETHODCALLTYPE* MoveEndpointByUnit)(TextRange* self, int endpoint, int unit,
                                                 int count, int* moved);  // 14
  // Slots 15 to 20 complete the table, which allows the size check below.
  Slot MoveEndpointByRange, Select, AddToSelection, RemoveFromSelection, ScrollIntoView,
      GetChildren;
};
struct TextRange {
  const TextRangeVtbl* lpVtbl;
};

// IUIAutomationTextRangeArray (3..4).
struct TextRangeArrayVtbl {
  ORVANE_IUNKNOWN(TextRangeArray);
  HRESULT(STDMETHODCALLTYPE* get_Length)(TextRangeArray* self, int* length);  // 3
  // index runs from 0 to the length minus 1.
  HRESULT(STDMETHODCALLTYPE* GetElement)(TextRangeArray* self, int index,
                                         TextRange** element);  // 4
};
struct TextRangeArray {
  const TextRangeArrayVtbl* lpVtbl;
};

#undef ORVANE_IUNKNOWN

// Published slot indices of every method called.
#define ORVANE_SLOT(Vtbl, m) (offsetof(Vtbl, m) / sizeof(void*))
static_assert(ORVANE_SLOT(AutomationVtbl, Release) == 2);
// The byte offset divided by the pointer size gives the slot: 64 / 8 on 64-bit and 32 / 4 on
// 32-bit both make 8.
static_assert(ORVANE_SLOT(AutomationVtbl, GetFocusedElement) == 8);
// Checks a placeholder on purpose: it closes the first interface, so a name lost or doubled in the
// long run before it shows up here.
static_assert(ORVANE_SLOT(AutomationVtbl, ElementFromIAccessibleBuildCache) == 57);
static_assert(ORVANE_SLOT(AutomationVtbl, put_ConnectionTimeout) == 61);
static_assert(ORVANE_SLOT(AutomationVtbl, put_TransactionTimeout) == 63);
// Slots 0 to 63 make 64; the size also catches an entry added after the last checked one.
static_assert(sizeof(AutomationVtbl) == 64 * sizeof(void*));
static_assert(ORVANE_SLOT(ElementVtbl, GetCurrentPatternAs) == 14);
// Another placeholder, checked partway through the run so that a miscount is easier to locate.
static_assert(ORVANE_SLOT(ElementVtbl, get_CurrentProcessId) == 20);
static_assert(ORVANE_SLOT(ElementVtbl, get_CurrentBoundingRectangle) == 43);
static_assert(ORVANE_SLOT(TextPatternVtbl, GetSelection) == 5);
static_assert(ORVANE_SLOT(TextPatternVtbl, get_SupportedTextSelection) == 8);
static_assert(ORVANE_SLOT(TextPatternVtbl, GetCaretRange) == 10);
static_assert(ORVANE_SLOT(TextRangeVtbl, Clone) == 3);
static_assert(ORVANE_SLOT(TextRangeVtbl, GetBoundingRectangles) == 10);
static_assert(ORVANE_SLOT(TextRangeVtbl, MoveEndpointByUnit) == 14);
static_assert(sizeof(TextRangeVtbl) == 21 * sizeof(void*));
// Also fixes get_Length at 3, the one slot between Release and GetElement.
static_assert(ORVANE_SLOT(TextRangeArrayVtbl, GetElement) == 4);
#undef ORVANE_SLOT

}  // namespace uia
