# kelvaro_embed(TARGET target FILE path SYMBOL name)
# Compiles the bytes of FILE into TARGET as
#   namespace kelvaro::embedded { extern const unsigned char name[]; extern const std::size_t name_size; }
# The array carries one extra zero byte after the data, so text assets can be used as C strings.
function(kelvaro_embed)
  cmake_parse_arguments(ARG "" "TARGET;FILE;SYMBOL" "" ${ARGN})
  get_filename_component(input "${ARG_FILE}" ABSOLUTE)
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "kelvaro_embed: ${ARG_FILE} is missing (${ARG_SYMBOL})")
  endif()
  if(NOT TARGET ${ARG_TARGET})
    message(FATAL_ERROR "kelvaro_embed: no target ${ARG_TARGET} to embed ${ARG_SYMBOL} into")
  endif()
  get_target_property(kind ${ARG_TARGET} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${ARG_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${ARG_SYMBOL}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS "${input}" ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${output}")
endfunction()
