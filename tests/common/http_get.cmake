# kelvaro_test_http_get: the plain loopback GET of tests/common/http_get.h. The tests and the
# benchmarks both ask their demo exchange with it, and the benchmarks build without the test
# suite too, so the top-level CMakeLists.txt includes this file once, before either.
add_library(kelvaro_test_http_get STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_get.h)
kelvaro_target_options(kelvaro_test_http_get)
target_include_directories(kelvaro_test_http_get PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
