# The app's memory allocator: mimalloc in place of glibc's malloc, for the app and the proxy
# bench alike. The proxy's every exchange builds and frees a few dozen small blocks (header
# fields, strings), and glibc's malloc and free cost about 170 instructions a pair there.
# Linked first and kept even where nothing names it, its malloc takes the place of glibc's in
# the whole process (GTK and GLib included; the web engine's own processes are not ours).
# Speed: small answer 36.5k -> 34.2k instructions; CPU per request -6% at 16 and 64 connections
# in paired runs against glibc's, with freed memory released soon (allocator_settings.cpp)
# so that the peak stays at glibc's (bench/small_answer_instructions.sh, bench/proxy_vs_nginx.sh).
# The sanitizer builds keep glibc's allocator: the sanitizers bring their own.
option(ORVANE_MIMALLOC "Link the app and the proxy bench with mimalloc" ON)

# orvane_use_app_allocator(<target>...): the program runs on the app's allocator.
function(orvane_use_app_allocator)
  if(NOT ORVANE_MIMALLOC OR ORVANE_SANITIZE OR ORVANE_FUZZ)
    return()
  endif()
  find_package(mimalloc 2.0 REQUIRED CONFIG)
  foreach(target ${ARGN})
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" mimalloc "-Wl,--pop-state")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/linuxapp/allocator_settings.cpp)
  endforeach()
endfunction()
