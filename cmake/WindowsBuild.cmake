# The Windows build: the Win32 implementations of the operating-system seams, the logic that
# needs no browser runtime, and their tests as Windows programs. CTest runs them under Wine
# (the toolchain's emulator) in a prefix of the build's own, created once by the first test.

include_directories(${CMAKE_SOURCE_DIR})

# GoogleTest from Debian's sources, built with this compiler.
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# nlohmann/json is header-only: its folder alone, so that no Linux header is on the path.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/win-include)
file(CREATE_LINK /usr/include/nlohmann ${CMAKE_BINARY_DIR}/win-include/nlohmann SYMBOLIC)
add_library(lorivan_json INTERFACE)
target_include_directories(lorivan_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/win-include)

# Wide-character Win32 functions everywhere, Windows 8 or later (CancelSynchronousIo,
# GetTickCount64, PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0602)

add_library(lorivan_platform STATIC
  platform/Types.cpp platform/Common.cpp platform/Base64.cpp platform/TextCoding.cpp
  platform/UrlSyntax.cpp
  platform/win/WinCommon.cpp platform/win/WinText.cpp platform/win/WinRegistry.cpp
  platform/win/DpapiProtection.cpp platform/win/CngCrypto.cpp platform/win/WinPipeProcess.cpp
  platform/win/WinSystem.cpp platform/win/WinUrls.cpp platform/win/FileDropBlock.cpp
  platform/win/VersionResource.cpp platform/win/DownloadMark.cpp platform/win/WinLocales.cpp)
target_link_libraries(lorivan_platform PUBLIC lorivan_json bcrypt crypt32 advapi32 shell32 wininet
                      normaliz ws2_32 ole32 version)

add_library(lorivan_settings STATIC settings/Settings.cpp settings/Locales.cpp)
target_link_libraries(lorivan_settings PUBLIC lorivan_platform lorivan_json)
add_library(lorivan_urls STATIC main/AutoLoginUrls.cpp)
target_link_libraries(lorivan_urls PUBLIC lorivan_platform)
add_library(lorivan_urlrules STATIC desktop/UrlRules.cpp)
target_link_libraries(lorivan_urlrules PUBLIC lorivan_urls)
add_library(lorivan_offline_bundles STATIC offline/Shell.cpp)
target_link_libraries(lorivan_offline_bundles PUBLIC lorivan_platform lorivan_json)
# The store's cryptography on libgcrypt (Debian's libgcrypt-mingw-w64-dev, linked statically:
# CNG has no ChaCha20-Poly1305 under Wine nor on older Windows 10), for LorivanStore.exe.
add_library(lorivan_store_crypto STATIC store/crypto/GcryptStoreCrypto.cpp)
target_link_libraries(lorivan_store_crypto PUBLIC gcrypt gpg-error ws2_32)
# The store's remote image transport on WinHTTP (store/ImageFetcher.cpp and ImageAddress.cpp,
# the rules around it, build with the rest of the store's sources).
add_library(lorivan_store_fetch STATIC store/fetch/WinHttpImageTransport.cpp store/fetch/WinHttpUrl.cpp)
target_link_libraries(lorivan_store_fetch PUBLIC winhttp shlwapi ws2_32)

# The Linux build of the same tree, whose signed built-in bundles the bundle test loads.
set(LORIVAN_LINUX_BUILD "" CACHE PATH "The Linux build folder of this tree")

enable_testing()
set(_wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
# Creating the prefix takes a while and must not race: one set-up test does it.
add_test(NAME windows_prefix COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh wineboot --init)
set_tests_properties(windows_prefix PROPERTIES LABELS windows FIXTURES_SETUP wine_prefix
                     ENVIRONMENT "WINEPREFIX=${_wine_prefix}" TIMEOUT 300)

# lorivan_win_test(NAME SOURCES ... [LIBS ...]): one GoogleTest program, run under Wine.
function(lorivan_win_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gtest_main gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 300 FIXTURES_REQUIRED wine_prefix
                       ENVIRONMENT "WINEPREFIX=${_wine_prefix};LORIVAN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;LC_ALL=cs_CZ.UTF-8")
endfunction()

add_subdirectory(tests/seams ${CMAKE_BINARY_DIR}/tests/seams)
# The URL functions' tables, on the system's URL parser and IDN conversion.
lorivan_win_test(windows_urls SOURCES tests/foundation/Urls.test.cpp LIBS lorivan_urlrules lorivan_urls)
# The store client's framing and faults over this system's pipes, against the scripted store.
add_executable(ScriptedStore tests/hub/ScriptedStore.cpp)
lorivan_win_test(windows_store_pipes SOURCES tests/hub/StoreThreadProcess.test.cpp offline/StoreThread.cpp
                 offline/StoreContract.cpp
                 tests/seams/WinSeams.cpp tests/seams/SeamsCommon.cpp LIBS lorivan_platform)
add_dependencies(windows_store_pipes ScriptedStore)
# The store's crypto seam on libgcrypt, with the vectors the Linux build checks on OpenSSL.
lorivan_win_test(windows_store_crypto SOURCES tests/store/StoreCrypto.test.cpp LIBS lorivan_store_crypto)
target_compile_definitions(windows_store_crypto PRIVATE LORIVAN_CRYPTO_VECTORS="${CMAKE_SOURCE_DIR}/tests/store/data")
# The image fetch's address, URL and size rules on the WinHTTP parser (no network under Wine).
lorivan_win_test(windows_store_image_rules SOURCES tests/store/ImageRules.test.cpp store/ImageAddress.cpp
                 store/ImageFetcher.cpp LIBS lorivan_store_fetch)
# What only Windows has: the drag's file list block, the version resource, the download mark.
lorivan_win_test(windows_only SOURCES tests/windows/FileDropBlock.test.cpp LIBS lorivan_platform)
lorivan_win_test(windows_release_files SOURCES tests/windows/ReleaseFiles.test.cpp
                 tests/windows/TestVersion.rc LIBS lorivan_platform)
add_dependencies(windows_release_files lorivan_seam_child)
# The store process itself, LorivanStore.exe (SQLite built from Debian's source package),
# and the store's pipe-contract tests against it.
include(${CMAKE_CURRENT_LIST_DIR}/StoreWindows.cmake)
