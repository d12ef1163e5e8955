# The offline host core: store process client, offline hub, page channel script and the
# account's data folder.
set(_hub_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(lorivan_offline_hub STATIC
  ${_hub_dir}/StoreThread.cpp
  ${_hub_dir}/PageText.cpp
  ${_hub_dir}/OfflineChannel.cpp)
target_link_libraries(lorivan_offline_hub PUBLIC lorivan_platform lorivan_contract
                      Threads::Threads)
