# The viewer core (streams, connection, protocol, decoders, window, log) and
# the program itself.
find_package(PkgConfig REQUIRED)
pkg_search_module(SV_OMNITHREAD REQUIRED IMPORTED_TARGET omnithread4 omnithread3)
pkg_check_modules(SV_NETTLE REQUIRED IMPORTED_TARGET nettle)
find_package(ZLIB REQUIRED)

set(_sv ${CMAKE_CURRENT_LIST_DIR})
file(GLOB SYNCVIEW_CORE_SOURCES CONFIGURE_DEPENDS
  ${_sv}/rdr/*.cpp ${_sv}/rdr/*.h
  ${_sv}/log/*.cpp ${_sv}/log/*.h
  ${_sv}/connection/*.cpp ${_sv}/connection/*.h
  ${_sv}/protocol/*.cpp ${_sv}/protocol/*.h
  ${_sv}/decoders/*.cpp ${_sv}/decoders/*.h
  ${_sv}/window/*.cpp ${_sv}/window/*.h)
add_library(syncview_core STATIC ${SYNCVIEW_CORE_SOURCES})
target_include_directories(syncview_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(syncview_core PUBLIC syncview_options platform Qt6::Widgets
  PkgConfig::SV_OMNITHREAD PkgConfig::SV_NETTLE ZLIB::ZLIB Threads::Threads)
if(TARGET syncview_plugin)
  target_link_libraries(syncview_core PUBLIC syncview_plugin)
endif()

add_executable(syncview ${_sv}/main.cpp)
target_link_libraries(syncview PRIVATE syncview_core)
