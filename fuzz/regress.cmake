# The fuzz targets' stored inputs, replayed as ordinary tests.
#
# Each target's entry point is linked with regress_driver.cpp instead of
# the fuzzing engine, so it builds with whatever compiler and sanitizers
# the build uses, and fuzz_regress_NAME replays every file under
# fuzz/regress/NAME/: the inputs that found past faults, and a slice of
# the grown corpora.  A new target is one more vqpak_fuzz_regress line
# below (and a fuzz/regress/NAME/ folder with at least one input).
#
# THREADED marks the targets that drive worker threads: they carry the
# "parallel" label, so the ThreadSanitizer build replays them too.
set(VQPAK_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)

function(vqpak_fuzz_regress name)
  cmake_parse_arguments(arg "THREADED" "" "" ${ARGN})
  set(target fuzz_regress_${name})
  add_executable(${target} ${VQPAK_FUZZ_DIR}/fuzz_${name}.cpp ${VQPAK_FUZZ_DIR}/regress_driver.cpp)
  target_link_libraries(${target} PRIVATE vqpak_static vqrecover_scan)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/lib
                             ${PROJECT_SOURCE_DIR}/tests/support)
  add_test(NAME ${target} COMMAND ${target} ${VQPAK_FUZZ_DIR}/regress/${name})
  set(labels fuzz_regress)
  if(arg_THREADED)
    list(APPEND labels parallel)
  endif()
  set_tests_properties(${target} PROPERTIES LABELS "${labels}")
endfunction()

vqpak_fuzz_regress(decompress)
vqpak_fuzz_regress(decode_diff)
vqpak_fuzz_regress(roundtrip)
vqpak_fuzz_regress(oneshot)
vqpak_fuzz_regress(reader)
vqpak_fuzz_regress(sequence THREADED)
vqpak_fuzz_regress(recover_scan)
vqpak_fuzz_regress(sort)
vqpak_fuzz_regress(parallel_decode THREADED)
vqpak_fuzz_regress(encode_stages)
vqpak_fuzz_regress(block_layer)
vqpak_fuzz_regress(start_at THREADED)
vqpak_fuzz_regress(extreme THREADED)

# The driver itself, on a stand-in target that fails on chosen inputs: a
# driver that passed a failing input, or an empty folder, would turn every
# replay above into a test that cannot fail.
add_executable(fuzz_regress_stand_in ${PROJECT_SOURCE_DIR}/tests/tools/regress_stand_in_target.cpp
               ${VQPAK_FUZZ_DIR}/regress_driver.cpp)
set(VQPAK_DRIVER_FIXTURES ${PROJECT_SOURCE_DIR}/tests/fixtures/regress_driver)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/regress_driver_empty)
add_test(NAME fuzz_regress_driver_passes_accepted_inputs
         COMMAND fuzz_regress_stand_in ${VQPAK_DRIVER_FIXTURES}/accepted)
add_test(NAME fuzz_regress_driver_fails_on_a_failing_input
         COMMAND fuzz_regress_stand_in ${VQPAK_DRIVER_FIXTURES})
add_test(NAME fuzz_regress_driver_names_every_failing_input
         COMMAND fuzz_regress_stand_in ${VQPAK_DRIVER_FIXTURES} ${VQPAK_DRIVER_FIXTURES}/rejected)
add_test(NAME fuzz_regress_driver_fails_on_no_inputs
         COMMAND fuzz_regress_stand_in ${CMAKE_CURRENT_BINARY_DIR}/regress_driver_empty)
set_tests_properties(fuzz_regress_driver_passes_accepted_inputs PROPERTIES LABELS fuzz_regress)
set_tests_properties(fuzz_regress_driver_fails_on_a_failing_input fuzz_regress_driver_fails_on_no_inputs
                     PROPERTIES WILL_FAIL TRUE LABELS fuzz_regress)
# Both copies of the failing input reported, and the tally; the exit code
# is the test above's.
set_tests_properties(fuzz_regress_driver_names_every_failing_input PROPERTIES LABELS fuzz_regress
  PASS_REGULAR_EXPRESSION "FAILED [^\n]*rejected[^\n]*\nFAILED [^\n]*rejected[^\n]*\n3 inputs replayed, 2 failed")
