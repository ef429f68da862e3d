# GCC 12 false positives, each silenced only in the files where it fires (a build with
# ORVANE_WERROR=OFF lists them; GCC 13 reports none of these):
# - mismatched-new-delete: Asio's recycling allocator for coroutine frames read as a mismatched
#   new/delete, where GCC inlines a coroutine's frame handling far enough to see both (-O1, so
#   the asan and tsan presets);
# - restrict, stringop-overflow and array-bounds: an inlined std::string assignment (GCC bug
#   105329), in forward.cpp once Boost comes from the precompiled header;
# - maybe-uninitialized: inside the standard library once the sanitizers' instrumentation is in.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  return()
endif()

# orvane_gcc12_quiet(<warnings> <file>...): turns the warnings off in those files (paths from
# the top folder; each file's folder is the one whose CMakeLists.txt makes its target).
function(orvane_gcc12_quiet warnings)
  foreach(file ${ARGN})
    get_filename_component(dir ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${dir} APPEND PROPERTY COMPILE_OPTIONS ${warnings})
  endforeach()
endfunction()

orvane_gcc12_quiet(-Wno-mismatched-new-delete
  linuxapp/net/any_stream.cpp linuxapp/net/body.cpp linuxapp/net/http_client.cpp linuxapp/proxy/handler.cpp
  linuxapp/proxy/listener.cpp linuxapp/proxy/request_body.cpp
  tests/unit/net/gzip_test.cpp tests/unit/session/session_cookie_test.cpp
  tests/integration/proxy/site_exchange_test.cpp)
orvane_gcc12_quiet("-Wno-restrict;-Wno-stringop-overflow;-Wno-array-bounds" linuxapp/proxy/forward.cpp)
if(ORVANE_SANITIZE)
  orvane_gcc12_quiet(-Wno-maybe-uninitialized
    tests/integration/upstream/local_server_test.cpp tests/unit/core/log_test.cpp)
endif()
