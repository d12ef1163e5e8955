# The sync status bar's packets, texts and layout, free of any toolkit (used by the main
# window and by the toolkit's painted bar).
add_library(lorivan_syncbar STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SyncBar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SyncBarLayout.cpp)
target_link_libraries(lorivan_syncbar PUBLIC lorivan_platform)
