# Third-party libraries, as scripts/deps.sh leaves them in ORVANE_DEPS.
set(_prefix "${ORVANE_DEPS}/${ORVANE_TARGET}")

find_package(MbedTLS 3.6 CONFIG REQUIRED
  PATHS "${_prefix}/mbedtls" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

add_library(orvane_mbedtls INTERFACE)
target_link_libraries(orvane_mbedtls INTERFACE MbedTLS::mbedtls MbedTLS::mbedx509 MbedTLS::mbedcrypto)
if(ORVANE_TARGET STREQUAL "windows")
  target_link_libraries(orvane_mbedtls INTERFACE bcrypt ws2_32)
endif()

add_library(orvane_sodium INTERFACE)
if(ORVANE_TARGET STREQUAL "windows")
  if(NOT EXISTS "${_prefix}/libsodium/lib/libsodium.a")
    message(FATAL_ERROR "libsodium for windows missing: run scripts/deps.sh")
  endif()
  target_include_directories(orvane_sodium INTERFACE "${_prefix}/libsodium/include")
  target_link_libraries(orvane_sodium INTERFACE "${_prefix}/libsodium/lib/libsodium.a" advapi32)
  target_compile_definitions(orvane_sodium INTERFACE SODIUM_STATIC=1)
else()
  find_library(ORVANE_SODIUM_LIB NAMES libsodium.a sodium REQUIRED)
  find_path(ORVANE_SODIUM_INC sodium.h REQUIRED)
  target_include_directories(orvane_sodium INTERFACE "${ORVANE_SODIUM_INC}")
  target_link_libraries(orvane_sodium INTERFACE "${ORVANE_SODIUM_LIB}")
endif()

if(ORVANE_TESTS)
  if(ORVANE_TARGET STREQUAL "windows")
    find_package(GTest CONFIG REQUIRED
      PATHS "${_prefix}/googletest" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# The NVENC interface header (nv-codec-headers source package): header only,
# a system include so that its own style raises no warning here.
set(ORVANE_NVCODEC_INCLUDE "${ORVANE_DEPS}/src/nv-codec-headers/include")
if(NOT EXISTS "${ORVANE_NVCODEC_INCLUDE}/ffnvcodec/nvEncodeAPI.h")
  message(FATAL_ERROR "nvEncodeAPI.h missing: run scripts/deps.sh")
endif()
add_library(orvane_nvcodec INTERFACE)
target_include_directories(orvane_nvcodec SYSTEM INTERFACE "${ORVANE_NVCODEC_INCLUDE}")
