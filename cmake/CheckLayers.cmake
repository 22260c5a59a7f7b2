# cmake -DSOURCE_DIR=<repository> -P CheckLayers.cmake
# Reads every header and source under src/ and fails when a file includes a library its own
# library does not link, or a third-party header outside the one library that links it. The
# table is docs/architecture.md's; a new library or link goes into both.

# library folder -> the project folders it may include (its own, what it links, and theirs)
set(reach_platform/base platform/base)
set(reach_platform/automation platform/automation ${reach_platform/base})
set(reach_platform/codepage platform/codepage)
set(reach_platform/locale_time platform/locale_time ${reach_platform/base})
set(reach_platform/http platform/http ${reach_platform/automation} ${reach_platform/codepage})
set(reach_platform/script platform/script ${reach_platform/automation})
set(reach_platform/sound platform/sound)
set(reach_platform/widgets platform/widgets ${reach_platform/codepage})
set(reach_support support ${reach_platform/automation} ${reach_platform/codepage})
set(reach_web web ${reach_support} ${reach_platform/http})
set(reach_json json ${reach_support} ${reach_platform/script})
set(reach_time time ${reach_support} ${reach_platform/locale_time} ${reach_platform/script})
set(reach_check check ${reach_web} ${reach_json} ${reach_time} ${reach_platform/sound})
set(reach_shell shell ${reach_check} ${reach_platform/widgets})

# third-party header (regular expression) : the only library folders that may include it
set(third_party
    "^curl/:platform/http"
    "^openssl/:platform/http"
    "^duktape\\.h$:platform/script"
    "^SDL2/:platform/sound"
    "^xcb/:platform/widgets"
    "^iconv\\.h$:platform/codepage"
    "^Q[A-Za-z]+$:platform/widgets,shell")

set(libraries platform/base platform/automation platform/codepage platform/locale_time
    platform/http platform/script platform/sound platform/widgets
    support web json time check shell)

set(violations "")
set(files_read 0)
# A folder of src/ that the table does not know would go unchecked.
file(GLOB folders LIST_DIRECTORIES true ${SOURCE_DIR}/src/* ${SOURCE_DIR}/src/platform/*)
foreach(path ${folders})
  file(RELATIVE_PATH folder ${SOURCE_DIR}/src ${path})
  if(IS_DIRECTORY ${path} AND NOT folder STREQUAL "platform")
    list(FIND libraries ${folder} at)
    if(at EQUAL -1)
      list(APPEND violations "src/${folder}: a library the layer table does not list")
    endif()
  endif()
endforeach()
foreach(library ${libraries})
  # Every file there, listed or not: a file left out of a source list still gets included.
  file(GLOB files ${SOURCE_DIR}/src/${library}/*.h ${SOURCE_DIR}/src/${library}/*.cpp)
  if(NOT files)
    list(APPEND violations "src/${library}: no sources found")
  endif()
  foreach(path ${files})
    math(EXPR files_read "${files_read} + 1")
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${path})
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${lines})
      if(NOT line MATCHES "include[ \t]*([<\"])([^>\"]+)[>\"]")
        continue()
      endif()
      set(quote "${CMAKE_MATCH_1}")
      set(header "${CMAKE_MATCH_2}")
      if(quote STREQUAL "\"")
        # A project header: rooted at src/, inside a folder this library may reach.
        set(allowed FALSE)
        foreach(folder ${reach_${library}})
          string(LENGTH "${folder}/" prefix_length)
          string(SUBSTRING "${header}" 0 ${prefix_length} prefix)
          if(prefix STREQUAL "${folder}/")
            string(SUBSTRING "${header}" ${prefix_length} -1 rest)
            if(NOT rest MATCHES "/")
              set(allowed TRUE)
            endif()
          endif()
        endforeach()
        if(NOT allowed)
          list(APPEND violations "${shown}: includes \"${header}\", which ${library} does not link")
        endif()
      else()
        foreach(entry ${third_party})
          string(FIND "${entry}" ":" colon REVERSE)
          string(SUBSTRING "${entry}" 0 ${colon} pattern)
          math(EXPR after "${colon} + 1")
          string(SUBSTRING "${entry}" ${after} -1 owners)
          string(REPLACE "," ";" owner_list "${owners}")
          if(header MATCHES "${pattern}")
            list(FIND owner_list ${library} at)
            if(at EQUAL -1)
              list(APPEND violations "${shown}: includes <${header}>, which only ${owners} may include")
            endif()
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes that cross the layers:\n  ${text}")
endif()
message(STATUS "layers hold: ${files_read} files read")
