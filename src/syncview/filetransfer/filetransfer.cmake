# File transfer: the engine (no Widgets) and its window.
pkg_check_modules(SV_LIBZIP REQUIRED IMPORTED_TARGET libzip)
set(_ft ${CMAKE_CURRENT_LIST_DIR})
add_library(syncview_filetransfer STATIC
  ${_ft}/FtFormat.cpp ${_ft}/FtFormat.h ${_ft}/ZipFolder.cpp ${_ft}/ZipFolder.h
  ${_ft}/FileTransfer.cpp ${_ft}/FileTransfer.h)
target_include_directories(syncview_filetransfer PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(syncview_filetransfer PRIVATE SYNCVIEW_PROTOCOL_LAYER)
target_link_libraries(syncview_filetransfer PUBLIC syncview_session Qt6::Core PkgConfig::SV_LIBZIP ZLIB::ZLIB)
add_library(syncview_ftwindow STATIC ${_ft}/FileTransferWindow.cpp ${_ft}/FileTransferWindow.h)
target_include_directories(syncview_ftwindow PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(syncview_ftwindow PUBLIC syncview_filetransfer Qt6::Widgets)
