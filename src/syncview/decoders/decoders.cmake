# The rectangle decoders as a library of their own (no widgets), so that their
# byte-level tests, fuzz targets and benchmarks need no session.
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SV_LZO REQUIRED IMPORTED_TARGET lzo2)

option(ZANTRO_FUZZ "Build the decoder fuzz targets (needs clang with libFuzzer)" OFF)

set(_svd ${CMAKE_CURRENT_LIST_DIR})
add_library(syncview_decoders STATIC
  ${_svd}/PixelWriter.cpp ${_svd}/Inflater.cpp ${_svd}/JpegReader.cpp
  ${_svd}/RRE.cpp ${_svd}/Hextile.cpp ${_svd}/ZlibHex.cpp ${_svd}/ZlibFamily.cpp
  ${_svd}/Tight.cpp ${_svd}/Luma.cpp ${_svd}/Luma2.cpp ${_svd}/ZRLE.cpp ${_svd}/Zywrle.cpp
  ${_svd}/Cursor.cpp ${_svd}/SoftCursor.cpp ${_svd}/Cache.cpp
  ${_svd}/Framebuffer.cpp
  ${_svd}/../rdr/ZlibInStream.cpp ${_svd}/../rdr/Exception.cpp ${_svd}/../log/VNCLog.cpp)
target_include_directories(syncview_decoders PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(syncview_decoders PUBLIC Qt6::Gui ZLIB::ZLIB JPEG::JPEG PkgConfig::SV_LZO Threads::Threads)

# The core compiles the same files with the session; it needs the libraries too.
if(TARGET syncview_core)
  target_link_libraries(syncview_core PUBLIC JPEG::JPEG PkgConfig::SV_LZO)
endif()

if(ZANTRO_FUZZ)
  set(_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(syncview_decoders PRIVATE ${_fuzz_flags})
  target_link_options(syncview_decoders PUBLIC -fsanitize=address,undefined)
  add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
endif()
