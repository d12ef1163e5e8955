# The web-URL test and the normalised HTTPS origin, used throughout the program.
add_library(lorivan_urls STATIC ${CMAKE_CURRENT_LIST_DIR}/AutoLoginUrls.cpp)
target_link_libraries(lorivan_urls PUBLIC lorivan_platform_urls)
