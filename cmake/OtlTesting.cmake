# otl_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest binary, registered test by test so ctest reports each case.
function(otl_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(TARGET otl_test_main)
    target_link_libraries(${name} PRIVATE ${T_LIBS} otl_test_main GTest::gtest Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  endif()
  if(TARGET otl_test_support)
    target_link_libraries(${name} PRIVATE otl_test_support)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# otl_add_e2e_test(<feature> SCRIPT <file.mjs> [HOSTS <sources...>] [KEYRING] [ENV <NAME=value...>]
#                  [REQUIRES <targets...>] [TIMEOUT <s>])
# One end-to-end test of the real window, `<feature>_e2e`: Node's test runner over SCRIPT (beside
# the calling CMakeLists.txt) under a private display, one such test at a time. The script finds
# the desktop program in OTL_OSTREL (empty when it is not built) and keeps its screenshots in
# OTL_ARTIFACTS (tests/artifacts/<feature>, ignored by git). HOSTS builds the test's own host
# program, `otl-<feature>-test-hosts`, from its sources with the sshd fixture, named to the script
# by OTL_TEST_HOSTS (started and talked to with `startTestHosts` of e2e/window/harness.mjs).
# KEYRING names the keyring probe in OTL_KEYRING_PROBE. REQUIRES lists the targets the test
# cannot run without (the desktop program when not given); a build that lacks one of them, or the
# support library for HOSTS, or the probe for KEYRING, leaves the test out.
function(otl_add_e2e_test feature)
  cmake_parse_arguments(E "KEYRING" "SCRIPT;TIMEOUT" "HOSTS;ENV;REQUIRES" ${ARGN})
  if(NOT DEFINED E_REQUIRES)
    set(E_REQUIRES ostrel)
  endif()
  if(E_HOSTS)
    list(APPEND E_REQUIRES otl_test_support)
  endif()
  if(E_KEYRING)
    list(APPEND E_REQUIRES otl_keyring_probe)
  endif()
  foreach(needed IN LISTS E_REQUIRES)
    if(NOT TARGET ${needed})
      return()
    endif()
  endforeach()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 300)
  endif()

  set(env "OTL_ARTIFACTS=${PROJECT_SOURCE_DIR}/tests/artifacts/${feature}")
  if(TARGET ostrel)
    list(APPEND env "OTL_OSTREL=$<TARGET_FILE:ostrel>")
  else()
    list(APPEND env "OTL_OSTREL=")
  endif()
  if(E_HOSTS)
    set(hosts otl-${feature}-test-hosts)
    add_executable(${hosts} ${E_HOSTS})
    target_link_libraries(${hosts} PRIVATE otl_test_support otl_session otl_platform)
    target_include_directories(${hosts} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/window)
    list(APPEND env "OTL_TEST_HOSTS=$<TARGET_FILE:${hosts}>")
  endif()
  if(E_KEYRING)
    list(APPEND env "OTL_KEYRING_PROBE=$<TARGET_FILE:otl_keyring_probe>")
  endif()
  list(APPEND env ${E_ENV})

  add_test(NAME ${feature}_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display node --test --test-concurrency=1
            ${CMAKE_CURRENT_SOURCE_DIR}/${E_SCRIPT}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${feature}_e2e PROPERTIES
    TIMEOUT ${E_TIMEOUT}
    LABELS e2e
    RUN_SERIAL TRUE
    ENVIRONMENT "${env}")
endfunction()
