# Compile settings shared by every target of the project itself (not by third-party sources).
function(kelvaro_target_options target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror=return-type>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# kelvaro_library(NAME SOURCES ... [LIBS ...]) -> static library kelvaro_NAME
function(kelvaro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  set(compiled ${ARG_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.(cpp|c)$")
  if(NOT compiled)
    # A subsystem that has no sources yet is an empty interface library.
    add_library(kelvaro_${name} INTERFACE)
    target_include_directories(kelvaro_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kelvaro_${name} INTERFACE ${ARG_LIBS} Threads::Threads)
    return()
  endif()
  add_library(kelvaro_${name} STATIC ${ARG_SOURCES})
  kelvaro_target_options(kelvaro_${name})
  target_link_libraries(kelvaro_${name} PUBLIC ${ARG_LIBS} Threads::Threads PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()
