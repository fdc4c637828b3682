// The NVENC interface the agent speaks, 12.2, over the distribution's 12.1
// header (nv-codec-headers, a build dependency; nothing of it is copied here).
//
// What differs between 12.1 and 12.2, and how it is settled:
// - Every version constant embeds the interface's minor number, so all of
//   them are defined here for 12.2.
// - Seven structures carry a new struct version in 12.2: preset configuration,
//   configuration, initialisation, resource registration, picture parameters,
//   bitstream lock and reconfiguration. NVIDIA's 12.2 description changes them
//   by writing out, as reserved 32-bit words, the padding a 64-bit compiler
//   already inserts before 8-byte members (and shortening the reserved arrays
//   beside them by as much), and by taking new optional fields out of reserved
//   space. On x64 every field the agent sets or reads therefore stays at the
//   offset the 12.1 header gives, but for the reconfiguration's two flags
//   (see the sizes below); the asserts pin those offsets and sizes, and the
//   padding that 12.2 names, so that a header that moved any of them stops
//   the build. Every structure is zero-filled before use, which is
//   what 12.2 asks of its reserved words and its new fields.
// - The five other structures the agent uses keep their struct version.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ffnvcodec/nvEncodeAPI.h>

namespace agent::nvenc {

inline constexpr std::uint32_t kVersionMajeure = 12;
inline constexpr std::uint32_t kVersionMineure = 2;
inline constexpr std::uint32_t kVersionInterface = kVersionMajeure | (kVersionMineure << 24);
static_assert(kVersionInterface == 0x0200000Cu);

constexpr std::uint32_t versionStructure(std::uint32_t n, bool hautBit) {
  return kVersionInterface | (n << 16) | (0x7u << 28) | (hautBit ? (1u << 31) : 0u);
}

inline constexpr std::uint32_t kVerListeFonctions = versionStructure(2, false);
inline constexpr std::uint32_t kVerOuvertureSession = versionStructure(1, false);
inline constexpr std::uint32_t kVerCapacites = versionStructure(1, false);
inline constexpr std::uint32_t kVerPreset = versionStructure(5, true);
inline constexpr std::uint32_t kVerConfiguration = versionStructure(9, true);
inline constexpr std::uint32_t kVerInitialisation = versionStructure(7, true);
inline constexpr std::uint32_t kVerTamponSortie = versionStructure(1, false);
inline constexpr std::uint32_t kVerEnregistrement = versionStructure(5, false);
inline constexpr std::uint32_t kVerProjection = versionStructure(4, false);
inline constexpr std::uint32_t kVerImage = versionStructure(7, true);
inline constexpr std::uint32_t kVerVerrouSortie = versionStructure(2, true);
inline constexpr std::uint32_t kVerReconfiguration = versionStructure(2, true);

static_assert(kVerListeFonctions == 0x7202000Cu && kVerOuvertureSession == 0x7201000Cu &&
              kVerCapacites == 0x7201000Cu && kVerPreset == 0xF205000Cu &&
              kVerConfiguration == 0xF209000Cu && kVerInitialisation == 0xF207000Cu &&
              kVerTamponSortie == 0x7201000Cu && kVerEnregistrement == 0x7205000Cu &&
              kVerProjection == 0x7204000Cu && kVerImage == 0xF207000Cu &&
              kVerVerrouSortie == 0xF202000Cu && kVerReconfiguration == 0xF202000Cu);

// The struct number and high bit of a version, without the interface version.
constexpr std::uint32_t numeroStructure(std::uint32_t v) { return v & 0x80FF0000u; }

// The header at hand is 12.1, and the struct numbers that 12.2 keeps or
// changes are the ones listed above.
static_assert(NVENCAPI_MAJOR_VERSION == 12 && NVENCAPI_MINOR_VERSION == 1);
static_assert(numeroStructure(NV_ENCODE_API_FUNCTION_LIST_VER) == numeroStructure(kVerListeFonctions));
static_assert(numeroStructure(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) == numeroStructure(kVerOuvertureSession));
static_assert(numeroStructure(NV_ENC_CAPS_PARAM_VER) == numeroStructure(kVerCapacites));
static_assert(numeroStructure(NV_ENC_CREATE_BITSTREAM_BUFFER_VER) == numeroStructure(kVerTamponSortie));
static_assert(numeroStructure(NV_ENC_MAP_INPUT_RESOURCE_VER) == numeroStructure(kVerProjection));
static_assert(numeroStructure(NV_ENC_PRESET_CONFIG_VER) != numeroStructure(kVerPreset));
static_assert(numeroStructure(NV_ENC_CONFIG_VER) != numeroStructure(kVerConfiguration));
static_assert(numeroStructure(NV_ENC_INITIALIZE_PARAMS_VER) != numeroStructure(kVerInitialisation));
static_assert(numeroStructure(NV_ENC_REGISTER_RESOURCE_VER) != numeroStructure(kVerEnregistrement));
static_assert(numeroStructure(NV_ENC_PIC_PARAMS_VER) != numeroStructure(kVerImage));
static_assert(numeroStructure(NV_ENC_LOCK_BITSTREAM_VER) != numeroStructure(kVerVerrouSortie));
static_assert(numeroStructure(NV_ENC_RECONFIGURE_PARAMS_VER) != numeroStructure(kVerReconfiguration));

// Sizes on x64. A 12.2 driver reads and writes as many bytes as its own
// declaration of a structure, whatever the caller allocated: what matters is
// that the agent's object is not smaller and that every field the agent uses
// sits at the offset 12.2 gives it. The sizes a 12.2 driver expects, from
// NVIDIA's 12.2 header, and how the 12.1 declarations used here meet them:
// - function list 2552, session opening 1552, capability query 256,
//   bitstream buffer 776, input mapping 1544: same struct version in 12.2,
//   same declaration, same size;
// - preset configuration 5128, registration 1536: 12.2 names the padding
//   word (after `version` of the preset configuration) and lengthens its
//   reserved word array by the one word of tail padding 12.1 leaves before
//   the reserved pointers: same size;
// - configuration 3584, picture parameters 3360: the new 12.2 fields (bit
//   depths, temporal filter, a named padding word) are cut out of reserved
//   space, which shrinks by exactly as much: same size;
// - initialisation 1800 and bitstream lock 1544, 8 less than the 12.1
//   declarations: 12.2 names the padding after `privDataSize` and after
//   `outputStatsPtrSize` and shortens the reserved word array by one word,
//   which also takes away the tail padding before the reserved pointers.
//   The agent's objects are 8 bytes longer than the driver reads; every field
//   before the reserved words keeps its offset;
// - reconfiguration 1816, 8 less for the same reason: its nested
//   initialisation is 1800 bytes long in 12.2, so a 12.2 driver reads the
//   `resetEncoder` and `forceIDR` word at offset 1808, inside the last
//   reserved pointer of the agent's nested copy, not at the 1816 of the 12.1
//   declaration. Both flags are 0 for the agent and that pointer is zero, so
//   the driver reads what the agent means; setting either flag would need the
//   12.2 word written (the reconfiguration below keeps both 0).
// On a 32-bit build the padding would differ, hence the pointer-size assert.
inline constexpr std::size_t kTaille122Initialisation = 1800;
inline constexpr std::size_t kTaille122VerrouSortie = 1544;
inline constexpr std::size_t kTaille122Reconfiguration = 1816;
inline constexpr std::size_t kDrapeaux122Reconfiguration = 1808;  // resetEncoder, forceIDR
static_assert(sizeof(void*) == 8, "the agent is a 64-bit program");
static_assert(sizeof(NV_ENCODE_API_FUNCTION_LIST) == 2552);
static_assert(sizeof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS) == 1552);
static_assert(sizeof(NV_ENC_CAPS_PARAM) == 256);
static_assert(sizeof(NV_ENC_PRESET_CONFIG) == 5128);
static_assert(sizeof(NV_ENC_CONFIG) == 3584);
static_assert(sizeof(NV_ENC_INITIALIZE_PARAMS) == kTaille122Initialisation + 8);
static_assert(sizeof(NV_ENC_CREATE_BITSTREAM_BUFFER) == 776);
static_assert(sizeof(NV_ENC_REGISTER_RESOURCE) == 1536);
static_assert(sizeof(NV_ENC_MAP_INPUT_RESOURCE) == 1544);
static_assert(sizeof(NV_ENC_PIC_PARAMS) == 3360);
static_assert(sizeof(NV_ENC_LOCK_BITSTREAM) == kTaille122VerrouSortie + 8);
static_assert(sizeof(NV_ENC_RECONFIGURE_PARAMS) == kTaille122Reconfiguration + 8);
// The 12.2 initialisation ends where the 12.1 reserved words still run, and
// the 12.2 reconfiguration flags fall on the nested copy's last reserved
// pointer.
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, reserved) < kTaille122Initialisation &&
              offsetof(NV_ENC_INITIALIZE_PARAMS, reserved2) < kTaille122Initialisation);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, frameIdxDisplay) < kTaille122VerrouSortie);
static_assert(offsetof(NV_ENC_RECONFIGURE_PARAMS, reInitEncodeParams) +
                  offsetof(NV_ENC_INITIALIZE_PARAMS, reserved2) + 63 * sizeof(void*) ==
              kDrapeaux122Reconfiguration);

// The 32-bit words that 12.2 names where the 12.1 header leaves padding:
// after the version of the preset configuration and of the reconfiguration,
// after privDataSize of the initialisation and outputStatsPtrSize of the lock.
static_assert(offsetof(NV_ENC_PRESET_CONFIG, presetCfg) == 8);
static_assert(offsetof(NV_ENC_RECONFIGURE_PARAMS, reInitEncodeParams) == 8);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, privDataSize) + 8 == offsetof(NV_ENC_INITIALIZE_PARAMS, privData));
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, outputStatsPtrSize) + 8 == offsetof(NV_ENC_LOCK_BITSTREAM, outputStatsPtr));

// The fields the agent uses, at their 12.2 offsets.
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, encodeConfig) == 88);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, tuningInfo) == 136);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, outputBitstream) == 8);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, bitstreamSizeInBytes) == 36);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, bitstreamBufferPtr) == 56);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, resourceToRegister) == 24);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, registeredResource) == 32);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, bufferUsage) == 44);
static_assert(offsetof(NV_ENC_PIC_PARAMS, inputTimeStamp) == 24);
static_assert(offsetof(NV_ENC_PIC_PARAMS, inputBuffer) == 40);
static_assert(offsetof(NV_ENC_PIC_PARAMS, outputBitstream) == 48);
static_assert(offsetof(NV_ENC_PIC_PARAMS, bufferFmt) == 64);
static_assert(offsetof(NV_ENC_PIC_PARAMS, pictureStruct) == 68);
static_assert(offsetof(NV_ENC_CONFIG, profileGUID) == 4);
static_assert(offsetof(NV_ENC_CONFIG, gopLength) == 20);
static_assert(offsetof(NV_ENC_CONFIG, rcParams) == 40);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig) == 168);
static_assert(offsetof(NV_ENC_RC_PARAMS, vbvBufferSize) == 28);
static_assert(offsetof(NV_ENC_RC_PARAMS, maxQP) == 52);
static_assert(offsetof(NV_ENC_CONFIG_H264, idrPeriod) == 8);
static_assert(offsetof(NV_ENC_CONFIG_H264, entropyCodingMode) == 44);
static_assert(offsetof(NV_ENC_CONFIG_H264, intraRefreshPeriod) == 52);
static_assert(offsetof(NV_ENC_CONFIG_H264, maxNumRefFrames) == 60);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, idrPeriod) == 20);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, intraRefreshPeriod) == 24);
static_assert(offsetof(NV_ENC_CONFIG_HEVC, maxNumRefFramesInDPB) == 32);
static_assert(offsetof(NV_ENC_MAP_INPUT_RESOURCE, mappedResource) == 24);
static_assert(offsetof(NV_ENC_MAP_INPUT_RESOURCE, mappedBufferFmt) == 32);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncReconfigureEncoder) == 264);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncGetEncodePresetConfigEx) == 320);

// GUIDs as NVIDIA publishes them.
inline constexpr GUID kCodecH264 = {0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
inline constexpr GUID kCodecHevc = {0x790CDC88, 0x4522, 0x4D7B, {0x94, 0x25, 0xBD, 0xA9, 0x97, 0x5F, 0x76, 0x03}};
inline constexpr GUID kPresetP1 = {0xFC0A8D3E, 0x45F8, 0x4CF8, {0x80, 0xC7, 0x29, 0x88, 0x71, 0x59, 0x0E, 0xBF}};
inline constexpr GUID kProfilH264High = {0xE7CBC309, 0x4F7A, 0x4B89, {0xAF, 0x2A, 0xD5, 0x37, 0xC9, 0x2B, 0xE3, 0x10}};

inline bool memeGuid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// Values of the interface used by number.
inline constexpr std::uint32_t kTuningUltraBasseLatence = 3;  // NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY
inline constexpr std::uint32_t kCapsInvalidation = 28;        // NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION
inline constexpr std::uint32_t kFormatArgb = 0x01000000u;     // NV_ENC_BUFFER_FORMAT_ARGB
// A forced IDR carries its parameter sets: FORCEIDR | OUTPUT_SPSPPS (6), so
// that the phone can start decoding at any forced IDR.
inline constexpr std::uint32_t kDrapeauxIdr = 6;
inline constexpr std::uint32_t kInfini = 0xFFFFFFFFu;
// A driver interface of 12.1 or older, as NvEncodeAPIGetMaxSupportedVersion
// writes it (major << 4 | minor).
inline constexpr std::uint32_t kVersionPiloteTropAncienne = 0xC1;

static_assert(NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY == kTuningUltraBasseLatence);
static_assert(NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION == kCapsInvalidation);
static_assert(NV_ENC_BUFFER_FORMAT_ARGB == kFormatArgb);
static_assert((NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) == kDrapeauxIdr);
static_assert(NV_ENC_ERR_NO_ENCODE_DEVICE == 1 && NV_ENC_ERR_UNSUPPORTED_DEVICE == 2 &&
              NV_ENC_ERR_INVALID_DEVICE == 4 && NV_ENC_ERR_NEED_MORE_OUTPUT == 26);

}  // namespace agent::nvenc
