# Build conventions shared by every subsystem and test folder.
#
# Which files a target gets is decided by name, so adding a file never needs a
# CMake edit:
#   foo.cpp            portable, both targets
#   foo_windows.cpp    Windows only (real Win32/COM code)
#   foo_linux.cpp      Linux only (stand-in for a Windows facility)
# Windows-only files named after the facility they drive (capture_dxgi.cpp...)
# are listed with WINDOWS_ONLY in the folder's CMakeLists.txt.

add_library(orvane_options INTERFACE)
target_compile_features(orvane_options INTERFACE cxx_std_20)
target_compile_options(orvane_options INTERFACE
  -Wall -Wextra -Wformat=2 -Wno-format-nonliteral -Wundef -Wno-missing-field-initializers)
if(ORVANE_TARGET STREQUAL "windows")
  # Unicode Win32, Windows 10 API surface, C99 printf semantics in mingw.
  target_compile_definitions(orvane_options INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000006
    __USE_MINGW_ANSI_STDIO=1 ORVANE_WINDOWS=1)
  target_link_options(orvane_options INTERFACE -static -static-libgcc -static-libstdc++)
else()
  target_compile_definitions(orvane_options INTERFACE ORVANE_LINUX=1)
  find_package(Threads REQUIRED)
  target_link_libraries(orvane_options INTERFACE Threads::Threads)
  if(ORVANE_SANITIZE STREQUAL "address")
    set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  elseif(ORVANE_SANITIZE STREQUAL "thread")
    set(_san -fsanitize=thread -fno-omit-frame-pointer)
  endif()
  if(ORVANE_FUZZ)
    # The libraries are instrumented for coverage; each fuzzer links the
    # libFuzzer driver itself (tests/fuzz).
    list(APPEND _san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  endif()
  if(_san)
    target_compile_options(orvane_options INTERFACE ${_san})
    target_link_options(orvane_options INTERFACE ${_san})
  endif()
endif()

# _orvane_pick(<out> <dir> <pattern> WINDOWS_ONLY... LINUX_ONLY...)
function(_orvane_pick out dir pattern)
  cmake_parse_arguments(A "" "" "WINDOWS_ONLY;LINUX_ONLY" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${dir}/${pattern}")
  set(_keep)
  foreach(f IN LISTS _all)
    get_filename_component(_n "${f}" NAME)
    if(ORVANE_TARGET STREQUAL "windows")
      if(_n MATCHES "_linux(_test)?\\.cpp$" OR _n IN_LIST A_LINUX_ONLY)
        continue()
      endif()
    else()
      if(_n MATCHES "_windows(_test)?\\.cpp$" OR _n IN_LIST A_WINDOWS_ONLY)
        continue()
      endif()
    endif()
    list(APPEND _keep "${f}")
  endforeach()
  set(${out} ${_keep} PARENT_SCOPE)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/couches.cmake")

# The include order is checked before any library compiles.
file(GLOB_RECURSE _orvane_sources_src CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/src/*.h" "${PROJECT_SOURCE_DIR}/src/*.cpp")
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/couches.ok"
  COMMAND "${CMAKE_COMMAND}" "-DORVANE_SRC=${PROJECT_SOURCE_DIR}/src"
          "-DORVANE_TEMOIN=${PROJECT_BINARY_DIR}/couches.ok"
          -P "${PROJECT_SOURCE_DIR}/cmake/verifier_couches.cmake"
  DEPENDS ${_orvane_sources_src} "${PROJECT_SOURCE_DIR}/cmake/couches.cmake"
          "${PROJECT_SOURCE_DIR}/cmake/verifier_couches.cmake"
  COMMENT "Checking the library order of the includes"
  VERBATIM)
add_custom_target(orvane_couches DEPENDS "${PROJECT_BINARY_DIR}/couches.ok")

# orvane_subsystem(<name> [LIBS ...] [WINDOWS_LIBS ...] [LINUX_LIBS ...]
#                  [WINDOWS_ONLY file...] [LINUX_ONLY file...])
# Builds the static library orvane_<name> from the folder's .cpp files,
# linked to the subsystem libraries below it (cmake/couches.cmake). In
# src/app the executable's main file is left out: it is the executable's own
# source (see src/CMakeLists.txt).
function(orvane_subsystem name)
  cmake_parse_arguments(A "" "" "LIBS;WINDOWS_LIBS;LINUX_LIBS;WINDOWS_ONLY;LINUX_ONLY" ${ARGN})
  _orvane_pick(_srcs "${CMAKE_CURRENT_SOURCE_DIR}" "*.cpp"
    WINDOWS_ONLY ${A_WINDOWS_ONLY} LINUX_ONLY ${A_LINUX_ONLY})
  if(name STREQUAL "app")
    list(FILTER _srcs EXCLUDE REGEX "/main_(windows|linux)\\.cpp$")
  endif()
  if(NOT _srcs)
    return()
  endif()
  set(_dessous)
  foreach(d IN LISTS ORVANE_DESSOUS_${name})
    if(TARGET orvane_${d})
      list(APPEND _dessous orvane_${d})
    endif()
  endforeach()
  add_library(orvane_${name} STATIC ${_srcs})
  add_dependencies(orvane_${name} orvane_couches)
  target_include_directories(orvane_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(orvane_${name} PUBLIC orvane_options ${_dessous} ${A_LIBS})
  if(ORVANE_TARGET STREQUAL "windows")
    target_link_libraries(orvane_${name} PUBLIC ${A_WINDOWS_LIBS})
  else()
    target_link_libraries(orvane_${name} PUBLIC ${A_LINUX_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANE_SUBSYSTEM_LIBS orvane_${name})
endfunction()

# orvane_tests(<name> [LIBS ...] [WINDOWS_ONLY ...] [LINUX_ONLY ...] [TIMEOUT s]
#              [WINE_LOCKS lock...] [WINE_WRAPPER script])
# One test binary per folder of tests/ (files *_test.cpp). On linux every
# test case becomes a ctest entry; under wine the whole binary is one entry,
# because a wine start costs seconds. WINE_LOCKS names what the binary
# changes in the one wine prefix all binaries share (a registry value...):
# ctest never runs two holders of the same lock at once. WINE_WRAPPER (a path
# under scripts/) runs the wine test through a script that sets up native
# peers first; it is called with scripts/wine-run.sh and the binary as its
# arguments.
function(orvane_tests name)
  cmake_parse_arguments(A "" "TIMEOUT;WINE_WRAPPER" "LIBS;WINDOWS_ONLY;LINUX_ONLY;LABELS;WINE_LOCKS" ${ARGN})
  _orvane_pick(_srcs "${CMAKE_CURRENT_SOURCE_DIR}" "*.cpp"
    WINDOWS_ONLY ${A_WINDOWS_ONLY} LINUX_ONLY ${A_LINUX_ONLY})
  if(NOT _srcs)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(_t test_${name})
  add_executable(${_t} ${_srcs})
  target_link_libraries(${_t} PRIVATE orvane_all orvane_test_support ${A_LIBS})
  target_compile_definitions(${_t} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ORVANE_DEPS_DIR="${ORVANE_DEPS}")
  if(ORVANE_TARGET STREQUAL "windows")
    set(_cmd "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh" "$<TARGET_FILE:${_t}>")
    if(A_WINE_WRAPPER)
      set(_cmd "${PROJECT_SOURCE_DIR}/${A_WINE_WRAPPER}" ${_cmd})
    endif()
    add_test(NAME wine.${name} COMMAND ${_cmd})
    set_tests_properties(wine.${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "wine;${A_LABELS}")
    if(A_WINE_LOCKS)
      set_tests_properties(wine.${name} PROPERTIES RESOURCE_LOCK "${A_WINE_LOCKS}")
    endif()
  else()
    include(GoogleTest)
    gtest_discover_tests(${_t} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${name};${A_LABELS}")
  endif()
endfunction()

# orvane_test_telephone(<name> <folder>): the TelephoneNatif.* cases of
# test_<folder> against the native test phone (tests/session/telephone_natif.sh),
# as wine.<name> under wine on the Windows build, <folder>.<name> on Linux.
function(orvane_test_telephone name dossier)
  if(ORVANE_TARGET STREQUAL "windows")
    set(_nom wine.${name})
    set(_etiquette wine)
  else()
    set(_nom ${dossier}.${name})
    set(_etiquette ${dossier})
  endif()
  add_test(NAME ${_nom}
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/session/telephone_natif.sh" "$<TARGET_FILE:test_${dossier}>")
  set_tests_properties(${_nom} PROPERTIES TIMEOUT 300 LABELS ${_etiquette})
endfunction()
