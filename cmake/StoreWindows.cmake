# LorivanStore.exe: the store process built for Windows, from the same sources as on Linux
# with the Win32 parts (store/win/), SQLite from its amalgamation (SqliteWindows.cmake), the
# cryptography on libgcrypt (lorivan_store_crypto) and the image fetch on WinHTTP.
include(${CMAKE_CURRENT_LIST_DIR}/SqliteWindows.cmake)
if(NOT TARGET lorivan_sqlite OR NOT TARGET lorivan_store_crypto)
  return()
endif()

file(GLOB _store_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/store/*.cpp ${CMAKE_SOURCE_DIR}/store/win/*.cpp
     ${CMAKE_SOURCE_DIR}/store/fetch/*.cpp)
list(FILTER _store_sources EXCLUDE REGEX "/store/(Main|win/StoreProcess|fetch/Curl[^/]*)\\.cpp$")
add_library(lorivan_store_core STATIC ${_store_sources} offline/StoreContract.cpp offline/LocationRule.cpp)
# gmtime_r and localtime_r, which the C runtime of mingw-w64 offers under this name.
target_compile_definitions(lorivan_store_core PUBLIC _POSIX_THREAD_SAFE_FUNCTIONS)
target_link_libraries(lorivan_store_core PUBLIC lorivan_platform lorivan_json lorivan_sqlite lorivan_store_crypto
                      winhttp shlwapi ws2_32)

add_executable(LorivanStore store/Main.cpp store/win/StoreProcess.cpp)
target_link_libraries(LorivanStore PRIVATE lorivan_store_core)

# The store tests of the Linux build drive LorivanStore.exe through this launcher under Wine
# (LORIVAN_STORE_COMMAND): it hands the store the test home's LOCALAPPDATA.
add_executable(WineStoreLauncher tests/store/WineStoreLauncher.cpp)
target_link_options(WineStoreLauncher PRIVATE -municode)
add_dependencies(WineStoreLauncher LorivanStore)

# The store's pipe-contract tests of the Linux build (framing and errors, profiles, sync,
# desk and work methods, blobs, maintenance, a killed store) against LorivanStore.exe under
# Wine. Cases of what only POSIX has (file modes, xdg-open, the POSIX semaphore, moves to
# POSIX paths) skip themselves there with their reason; the D-Bus portal (StorePortal) and
# the image fetches through the test's HTTPS server (StoreImages) are Linux's alone.
set(_store_contract_tests StoreFraming StoreProfile StoreSync StoreDesk StoreWork StoreCrash StoreVanished
    StoreMaintenance StoreFaults StoreFiles)
foreach(test ${_store_contract_tests})
  set(_linux_test ${LORIVAN_LINUX_BUILD}/bin/${test})
  if(NOT LORIVAN_LINUX_BUILD OR NOT EXISTS ${_linux_test})
    message(STATUS "windows_store_${test}: ${_linux_test} is not built; not registered")
    continue()
  endif()
  add_test(NAME windows_store_${test} COMMAND ${_linux_test})
  set_tests_properties(windows_store_${test} PROPERTIES LABELS windows TIMEOUT 600 FIXTURES_REQUIRED wine_prefix
    ENVIRONMENT "WINEPREFIX=${_wine_prefix};LORIVAN_STORE_COMMAND=${CMAKE_SOURCE_DIR}/cmake/wine-run.sh ${CMAKE_BINARY_DIR}/bin/WineStoreLauncher.exe")
endforeach()
