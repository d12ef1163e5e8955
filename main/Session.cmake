# The online session: login automation, start URL and start modes, the session browser and
# the main component's browser events. Links the message windows and preview links of
# desktop/ (defined later; resolved when the build is generated).
if(NOT TARGET lorivan_urls OR NOT TARGET lorivan_settings OR NOT TARGET lorivan_offline_hub)
  return()
endif()
add_library(lorivan_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AutoLogin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StartUrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionBrowser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BrowserEvents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PageActions.cpp)
target_link_libraries(lorivan_session PUBLIC lorivan_platform lorivan_settings lorivan_urls
                      lorivan_urlrules lorivan_desktop lorivan_offline_hub nlohmann_json::nlohmann_json)
