include(GoogleTest)

# corvane_add_test(<name> LABEL unit|integration|ui SOURCES ... [LIBS ...] [TIMEOUT s]
#                  [LAUNCHER command...])
# One GoogleTest executable per call, registered with CTest as one test, run by the shared test
# main under a QCoreApplication, or for LABEL ui under a QApplication with TestSupportUI linked. A launcher (such as tests/support/keyring-session)
# runs the executable, given as its last argument.
function(corvane_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;LAUNCHER" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_LABEL STREQUAL "ui")
    target_link_libraries(${name} PRIVATE TestMainWidgets TestSupportUI)
  else()
    target_link_libraries(${name} PRIVATE TestMain)
  endif()
  target_link_libraries(${name} PRIVATE TestSupport ${T_LIBS})
  corvane_warnings(${name})
  add_test(NAME ${name} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CORVANE_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# The leak suppressions of the tests corvane_fast_unwind names: the shared ones and Qt's own blocks.
set(CORVANE_FAST_UNWIND_SUPP "${CMAKE_BINARY_DIR}/lsan-fast-unwind.supp")
if(CORVANE_SANITIZE)
  file(READ "${PROJECT_SOURCE_DIR}/tests/lsan.supp" corvane_shared_supp)
  file(WRITE "${CORVANE_FAST_UNWIND_SUPP}" "${corvane_shared_supp}# Allocated inside Qt, its stack cut at Qt's first frame.\nleak:libQt6\n")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  unset(corvane_shared_supp)
endif()

# corvane_fast_unwind(<test>...)
# Under the sanitizers the named tests record each allocation's stack from frame pointers alone:
# their key derivations allocate hundreds of thousands of times, and unwinding each in full
# (as scripts/sanitize asks for everything else) takes minutes. Such a stack ends at the first
# frame of Debian's Qt, which keeps no frame pointers, so the blocks Qt Network keeps at exit show
# up as Qt Core's alone: these tests also pass over leaks allocated inside Qt. Our own
# allocations keep their stacks and are still checked.
function(corvane_fast_unwind)
  if(CORVANE_SANITIZE)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=1"
      "LSAN_OPTIONS=string_append::suppressions=${CORVANE_FAST_UNWIND_SUPP}")
  endif()
endfunction()
