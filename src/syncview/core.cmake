# The viewer core in layers, each its own target so that the build keeps
# them apart:
#   syncview_rdr       streams and the log (no Qt)
#   syncview_decoders  framebuffer and rectangle decoders (Qt Core/Gui only)
#   syncview_session   the session: transport, handshake, server messages
#   syncview_gui       the windows and the application object
# The lower layers are compiled with SYNCVIEW_PROTOCOL_LAYER defined: a
# window header included there stops the build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SV_NETTLE REQUIRED IMPORTED_TARGET nettle)
find_package(ZLIB REQUIRED)

set(_sv ${CMAKE_CURRENT_LIST_DIR})

file(GLOB SYNCVIEW_RDR_SOURCES CONFIGURE_DEPENDS
  ${_sv}/rdr/*.cpp ${_sv}/rdr/*.h ${_sv}/log/*.cpp ${_sv}/log/*.h)
add_library(syncview_rdr STATIC ${SYNCVIEW_RDR_SOURCES})
target_include_directories(syncview_rdr PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(syncview_rdr PRIVATE SYNCVIEW_PROTOCOL_LAYER)
set_target_properties(syncview_rdr PROPERTIES AUTOMOC OFF)
target_link_libraries(syncview_rdr PUBLIC ZLIB::ZLIB Threads::Threads)

file(GLOB SYNCVIEW_DECODER_SOURCES CONFIGURE_DEPENDS ${_sv}/decoders/*.cpp ${_sv}/decoders/*.h)
add_library(syncview_decoders STATIC ${SYNCVIEW_DECODER_SOURCES})
target_include_directories(syncview_decoders PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(syncview_decoders PRIVATE SYNCVIEW_PROTOCOL_LAYER)
target_link_libraries(syncview_decoders PUBLIC syncview_rdr Qt6::Core Qt6::Gui)

file(GLOB SYNCVIEW_SESSION_SOURCES CONFIGURE_DEPENDS ${_sv}/session/*.cpp ${_sv}/session/*.h)
add_library(syncview_session STATIC ${SYNCVIEW_SESSION_SOURCES})
target_include_directories(syncview_session PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(syncview_session PRIVATE SYNCVIEW_PROTOCOL_LAYER)
target_link_libraries(syncview_session PUBLIC syncview_decoders syncview_rdr syncview_options syncview_plugin
  platform Qt6::Core PkgConfig::SV_NETTLE ZLIB::ZLIB Threads::Threads)

include(${_sv}/filetransfer/filetransfer.cmake)

file(GLOB SYNCVIEW_WINDOW_SOURCES CONFIGURE_DEPENDS
  ${_sv}/window/*.cpp ${_sv}/window/*.h
  ${_sv}/session_dialog/*.cpp ${_sv}/session_dialog/*.h
  ${_sv}/listen/*.cpp ${_sv}/listen/*.h ${_sv}/chat/*.cpp ${_sv}/chat/*.h)
add_library(syncview_gui STATIC ${SYNCVIEW_WINDOW_SOURCES})
target_include_directories(syncview_gui PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(syncview_gui PUBLIC syncview_session syncview_ftwindow platform_gui Qt6::Widgets)

add_executable(syncview ${_sv}/main.cpp)
target_link_libraries(syncview PRIVATE syncview_gui)
