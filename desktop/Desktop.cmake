# Message windows and preview links (pure rules and page scripts, no toolkit).
if(NOT TARGET lorivan_urlrules)
  return()
endif()
add_library(lorivan_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MessageWindows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PreviewLinks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DragRules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AttachmentDrag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AttachmentDownload.cpp)
target_link_libraries(lorivan_desktop PUBLIC lorivan_platform lorivan_urlrules nlohmann_json::nlohmann_json)

# Message windows as Qt top-level windows that embed the pop-up browser (X11).
add_library(lorivan_desktop_qt STATIC ${CMAKE_CURRENT_LIST_DIR}/QtMessageWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QtFileDrag.cpp)
target_link_libraries(lorivan_desktop_qt PUBLIC lorivan_desktop PRIVATE Qt6::Widgets Qt6::Gui X11::X11 X11::Xtst)
