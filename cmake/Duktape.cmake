# The script engine, Duktape, as the static library kelvaro_duktape.
#
# It is compiled from its shipped single-file source with our own flags, optimised even in debug
# and sanitizer builds (the script engine is on every check's path), and with its warnings off (it
# is not our code). The shipped configuration header is copied into the build tree with the
# options below switched; the source and its public header are copied beside it so that both pick
# up that header and not the shipped one. Our code includes <duktape.h> from the same directory.
#
# The engine's source itself is used as shipped.
find_path(DUKTAPE_SOURCE_DIR duktape.c PATHS /usr/share/duktape REQUIRED NO_DEFAULT_PATH)

set(duktape_generated ${CMAKE_CURRENT_BINARY_DIR}/duktape)
file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h duktape_config)

# kelvaro_duktape_option(NAME ON|OFF|DEFINE body [DECLARE text])
# Switches the one line of the configuration header that sets NAME ("#define NAME" or
# "#undef NAME") to the given state. DEFINE makes NAME a macro with that body; DECLARE puts text
# (a declaration the body needs) before it. A header without that line stops the configure step:
# the engine's version has changed and the options need to be looked at again.
function(kelvaro_duktape_option name state)
  # Read by position: a declaration's semicolon would split it as a list.
  set(body "")
  set(declare "")
  if(ARGC GREATER 2)
    set(body "${ARGV2}")
  endif()
  if(ARGC GREATER 4 AND ARGV3 STREQUAL "DECLARE")
    set(declare "${ARGV4}")
  elseif(ARGC GREATER 3)
    message(FATAL_ERROR "kelvaro_duktape_option(${name}): unexpected arguments after the body")
  endif()
  set(pattern "\n#(define|undef) ${name}\n")
  string(REGEX MATCHALL "${pattern}" found "${duktape_config}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "duk_config.h: ${count} lines set ${name} where one was expected; "
                        "check the options in cmake/Duktape.cmake against this Duktape version")
  endif()
  if(state STREQUAL "ON")
    set(line "#define ${name}")
  elseif(state STREQUAL "OFF")
    set(line "#undef ${name}")
  elseif(state STREQUAL "DEFINE" AND NOT body STREQUAL "")
    set(line "#define ${name}${body}")
  else()
    message(FATAL_ERROR "kelvaro_duktape_option(${name}): state must be ON, OFF or DEFINE body")
  endif()
  if(NOT declare STREQUAL "")
    set(line "${declare}\n${line}")
  endif()
  string(REGEX REPLACE "${pattern}" "\n${line}\n" edited "${duktape_config}")
  set(duktape_config "${edited}" PARENT_SCOPE)
endfunction()

# ---- The options that differ from the shipped configuration ----
# The interrupt counter and the execution time-out check, so that a script control can stop a
# script that runs too long (script_control.cpp defines kelvaro_duktape_exec_timeout).
kelvaro_duktape_option(DUK_USE_INTERRUPT_COUNTER ON)
kelvaro_duktape_option(DUK_USE_EXEC_TIMEOUT_CHECK
  DEFINE "(udata) kelvaro_duktape_exec_timeout((udata))"
  DECLARE "#if defined(__cplusplus)\nextern \"C\"\n#endif\nint kelvaro_duktape_exec_timeout(void *udata);")
# Standard String.fromCharCode (each argument taken as a 16-bit code unit).
kelvaro_duktape_option(DUK_USE_NONSTD_STRING_FROMCHARCODE_32BIT OFF)
# No collection on a count of allocations: reference counting frees most garbage at once, a
# control kept in the set of clean controls is collected when it goes back there (the garbage
# that refers to itself), and a heap that reaches its cap is still collected before an allocation
# fails. Collections on a count cost a new heap about 18 us while it starts.
kelvaro_duktape_option(DUK_USE_VOLUNTARY_GC OFF)

# Written through a scratch file so that an unchanged header keeps its time stamp.
file(WRITE ${duktape_generated}/duk_config.h.new "${duktape_config}")
configure_file(${duktape_generated}/duk_config.h.new ${duktape_generated}/duk_config.h COPYONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.h ${duktape_generated}/duktape.h COPYONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.c ${duktape_generated}/duktape.c COPYONLY)

add_library(kelvaro_duktape STATIC ${duktape_generated}/duktape.c)
target_include_directories(kelvaro_duktape SYSTEM PUBLIC ${duktape_generated})
target_compile_options(kelvaro_duktape PRIVATE -O2 -w)
target_link_libraries(kelvaro_duktape PRIVATE m)
