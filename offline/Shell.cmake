# Signed interface bundles, shell resources and request observation.
include(${CMAKE_SOURCE_DIR}/cmake/DevKeys.cmake)
set(LORIVAN_BUILTIN_RELEASE 2026121501 CACHE STRING "Release number of the built-in bundles")

# Bundles alone (verification, cache, download) need only the crypto and HTTP seams.
add_library(lorivan_offline_bundles STATIC Shell.cpp)
target_link_libraries(lorivan_offline_bundles PUBLIC lorivan_platform nlohmann_json::nlohmann_json)

add_library(lorivan_offline_shell STATIC ShellResources.cpp RequestObserver.cpp)
target_link_libraries(lorivan_offline_shell PUBLIC lorivan_offline_bundles lorivan_contract)
if(TARGET lorivan_offline_hub)
  # OfflinePageKind and the hub's document record.
  target_link_libraries(lorivan_offline_shell PUBLIC lorivan_offline_hub)
endif()

# The built-in bundles: the four files of each channel, signed at build time, carried as
# raw-data resources together with the public keys and the sync script adapters.
set(_shell_gen ${CMAKE_CURRENT_BINARY_DIR}/builtin)
file(MAKE_DIRECTORY ${_shell_gen})
set(_shell_web ${CMAKE_SOURCE_DIR}/web)
set(_shell_names index.html mail.css sync.js mail.js)
set(_shell_offline_res OFFINDEX OFFSTYLE OFFSYNC OFFMAIL)
set(_shell_desktop_res DSINDEX DSSTYLE DSSYNC DSMAIL)
set(LORIVAN_TIMING_ADAPTER ${_shell_web}/adapters/timing.js)
set(LORIVAN_STARTUP_GATE ${_shell_web}/adapters/gate.js)

# The desktop bundle's page is joined from its sources and the shared ones (web/shared/: the
# message HTML cleaner) by web/JoinBundle.cmake before signing.
set(_desktop_out ${CMAKE_BINARY_DIR}/web/desktop)
set(_purify_dir ${CMAKE_SOURCE_DIR}/node_modules/dompurify)
if(NOT EXISTS ${_purify_dir}/dist/purify.min.js)
  message(FATAL_ERROR "The HTML cleaner is missing: run ./scripts/setup.sh (npm ci) first")
endif()
file(GLOB _desktop_sources CONFIGURE_DEPENDS ${_shell_web}/desktop/mail/*.js ${_shell_web}/desktop/style/*.css
     ${_shell_web}/shared/*.js)
set(_desktop_outputs ${_desktop_out}/index.html ${_desktop_out}/mail.css ${_desktop_out}/sync.js ${_desktop_out}/mail.js)
add_custom_command(
  OUTPUT ${_desktop_outputs}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${_shell_web}/desktop -DSHARED=${_shell_web}/shared -DPURIFY=${_purify_dir}/dist/purify.min.js
          -DPURIFY_LICENSE=${_purify_dir}/LICENSE -DOUT=${_desktop_out} -P ${_shell_web}/JoinBundle.cmake
  DEPENDS ${_desktop_sources} ${_shell_web}/desktop/index.html ${_shell_web}/desktop/sync.js
          ${_shell_web}/JoinBundle.cmake ${_purify_dir}/dist/purify.min.js
  COMMENT "Joining the local mail page"
  VERBATIM)
add_custom_target(lorivan_desktop_page DEPENDS ${_desktop_outputs})

# The offline UI bundle's own page is joined the same way, with the shared cleaner.
set(_offline_out ${CMAKE_BINARY_DIR}/web/offline-ui)
file(GLOB _offline_sources CONFIGURE_DEPENDS ${_shell_web}/offline-ui/mail/*.js ${_shell_web}/offline-ui/style/*.css
     ${_shell_web}/shared/*.js)
set(_offline_outputs ${_offline_out}/index.html ${_offline_out}/mail.css ${_offline_out}/sync.js ${_offline_out}/mail.js)
add_custom_command(
  OUTPUT ${_offline_outputs}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${_shell_web}/offline-ui -DSHARED=${_shell_web}/shared
          -DPURIFY=${_purify_dir}/dist/purify.min.js -DPURIFY_LICENSE=${_purify_dir}/LICENSE -DOUT=${_offline_out}
          -P ${_shell_web}/JoinBundle.cmake
  DEPENDS ${_offline_sources} ${_shell_web}/offline-ui/index.html ${_shell_web}/offline-ui/sync.js
          ${_shell_web}/JoinBundle.cmake ${_purify_dir}/dist/purify.min.js
  COMMENT "Joining the offline UI page"
  VERBATIM)
add_custom_target(lorivan_offline_page DEPENDS ${_offline_outputs})

set(_shell_entries "")
set(_shell_depends ${LORIVAN_TIMING_ADAPTER} ${LORIVAN_STARTUP_GATE}
    ${LORIVAN_OFFLINE_KEY_DER} ${LORIVAN_DESKTOP_KEY_DER})
foreach(channel offline desktop)
  if(channel STREQUAL "offline")
    set(folder ${_offline_out})
    set(resources ${_shell_offline_res})
    set(manifest_res OFFMANIFEST)
    set(flags "")
  else()
    set(folder ${_desktop_out})
    set(resources ${_shell_desktop_res})
    set(manifest_res DESKMANIFEST)
    set(flags --desktop)
  endif()
  string(TOUPPER ${channel} upper)
  set(files "")
  foreach(name resource IN ZIP_LISTS _shell_names resources)
    list(APPEND files ${folder}/${name})
    list(APPEND _shell_entries "${resource}=${folder}/${name}")
  endforeach()
  set(manifest ${_shell_gen}/${channel}-release.json)
  add_custom_command(
    OUTPUT ${manifest}
    COMMAND lorivan-sign --key ${LORIVAN_${upper}_SIGNING_PEM} --release ${LORIVAN_BUILTIN_RELEASE}
            ${flags} --out ${manifest} ${folder}
    DEPENDS lorivan-sign ${files} ${LORIVAN_${upper}_SIGNING_PEM}
    COMMENT "Signing the built-in ${channel} bundle"
    VERBATIM)
  list(APPEND _shell_entries "${manifest_res}=${manifest}")
  list(APPEND _shell_depends ${files} ${manifest})
endforeach()
list(APPEND _shell_entries "OFFKEY=${LORIVAN_OFFLINE_KEY_DER}" "DESKKEY=${LORIVAN_DESKTOP_KEY_DER}"
     "DSTIMING=${LORIVAN_TIMING_ADAPTER}" "DSWEBGATE=${LORIVAN_STARTUP_GATE}")
file(WRITE ${_shell_gen}/entries.cmake.in "set(ENTRIES \"${_shell_entries}\")\n")
configure_file(${_shell_gen}/entries.cmake.in ${_shell_gen}/entries.cmake COPYONLY)

add_custom_command(
  OUTPUT ${_shell_gen}/BuiltinResources.cpp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_shell_gen}/BuiltinResources.cpp
          -DENTRIES_FILE=${_shell_gen}/entries.cmake -P ${CMAKE_CURRENT_SOURCE_DIR}/EmbedResources.cmake
  DEPENDS ${_shell_depends} ${_shell_gen}/entries.cmake ${CMAKE_CURRENT_SOURCE_DIR}/EmbedResources.cmake
  COMMENT "Embedding the built-in bundles"
  VERBATIM)
add_library(lorivan_offline_builtin STATIC ${_shell_gen}/BuiltinResources.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/ShellServices.cpp)
target_link_libraries(lorivan_offline_builtin PUBLIC lorivan_offline_shell)
