# The web mail's URL rules (pure functions).
add_library(lorivan_urlrules STATIC ${CMAKE_CURRENT_LIST_DIR}/UrlRules.cpp)
target_link_libraries(lorivan_urlrules PUBLIC lorivan_urls)
