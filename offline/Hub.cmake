# The offline host core: store process client, offline hub, page channel script and the
# account's data folder.
set(_hub_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(lorivan_offline_hub STATIC
  ${_hub_dir}/StoreThread.cpp
  ${_hub_dir}/PageText.cpp
  ${_hub_dir}/PageKind.cpp
  ${_hub_dir}/OfflineChannel.cpp
  ${_hub_dir}/OfflineHub.cpp
  ${_hub_dir}/DataFolder.cpp)
target_link_libraries(lorivan_offline_hub PUBLIC lorivan_platform lorivan_contract
                      lorivan_settings Threads::Threads)

# The URL functions live in folders that join the build after this one.
function(_lorivan_hub_link_url_functions)
  target_link_libraries(lorivan_offline_hub PUBLIC lorivan_urls lorivan_urlrules)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _lorivan_hub_link_url_functions)
