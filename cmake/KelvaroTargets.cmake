# Compile settings shared by every target of the project itself (not by third-party sources).
function(kelvaro_target_options target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror=return-type>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# kelvaro_library(NAME SOURCES ... [LIBS ...]) -> static library kelvaro_NAME
function(kelvaro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  # Every library made here is one the layer check reads (kelvaro_write_layer_links).
  set_property(GLOBAL APPEND PROPERTY KELVARO_LIBRARIES kelvaro_${name})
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

# kelvaro_write_layer_links(FILE): writes FILE at the generate step, for cmake/CheckLayers.cmake:
# for each library of src/ that kelvaro_library made, its folder under src/, its target and what
# that target links, as the build has it once every directory has been read. Call it after
# add_subdirectory(src).
function(kelvaro_write_layer_links file)
  get_property(targets GLOBAL PROPERTY KELVARO_LIBRARIES)
  set(content "# What each library of src/ links: written by the configure step from its targets.\n")
  set(folders "")
  foreach(target ${targets})
    get_target_property(directory ${target} SOURCE_DIR)
    string(FIND "${directory}/" "${PROJECT_SOURCE_DIR}/src/" at)
    if(NOT at EQUAL 0)
      continue()  # a helper library of the tests or benchmarks
    endif()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${directory})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(property INTERFACE_LINK_LIBRARIES)
    else()
      set(property LINK_LIBRARIES)  # public and private alike
    endif()
    list(APPEND folders ${folder})
    string(APPEND content "set(target_${folder} ${target})\n"
           "set(links_${folder} \"$<TARGET_PROPERTY:${target},${property}>\")\n")
  endforeach()
  string(APPEND content "set(libraries \"${folders}\")\n")
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()
