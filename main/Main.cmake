# The main window (TMailerForm), written against the platform seams only.
# Included from main/CMakeLists.txt after Urls.cmake, which provides lorivan_urls.
if(NOT TARGET lorivan_urls OR NOT TARGET lorivan_settings)
  message(STATUS "main window: waiting for lorivan_urls and lorivan_settings")
  return()
endif()
add_library(lorivan_main STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MailerForm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MailerFormSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MailerFormPlacement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MailerBrowsers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MailerDrag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Closing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PreparedFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OfflineActions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnectionWatch.cpp)
target_link_libraries(lorivan_main PUBLIC lorivan_platform lorivan_settings lorivan_urls lorivan_session
                      lorivan_syncbar lorivan_dialogs)
