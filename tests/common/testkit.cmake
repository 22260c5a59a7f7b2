# The helpers that the tests and the benchmarks both use, made here because the benchmarks build
# without the test suite too: the top-level CMakeLists.txt includes this file once, before either.
#
#   kelvaro_test_http_get  the plain loopback GET of http_get.h, with which both ask their demo
#                          exchange for its counters
#   kelvaro_testkit        starting a child (spawn_child.h, the one way, which the session bus
#                          uses too), child processes: the demo exchange, Xvfb, a command run to
#                          its end (child_process.h), and a process's figures from /proc
#                          (process_figures.h)
add_library(kelvaro_test_http_get STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_get.h)
kelvaro_target_options(kelvaro_test_http_get)
target_include_directories(kelvaro_test_http_get PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(kelvaro_testkit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process.h
  ${CMAKE_CURRENT_LIST_DIR}/process_figures.h
  ${CMAKE_CURRENT_LIST_DIR}/spawn_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spawn_child.h)
kelvaro_target_options(kelvaro_testkit)
target_include_directories(kelvaro_testkit PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kelvaro_testkit PUBLIC Threads::Threads PRIVATE kelvaro_test_http_get)
target_compile_definitions(kelvaro_testkit PRIVATE
  KELVARO_DEMO_EXCHANGE="$<TARGET_FILE:kelvaro-demo-exchange>")
add_dependencies(kelvaro_testkit kelvaro-demo-exchange)
