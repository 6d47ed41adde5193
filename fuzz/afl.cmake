# The decoding targets for AFL++ (included by fuzz/CMakeLists.txt when
# VQPAK_FUZZ_ENGINE is afl; the compilers are afl-clang-fast and
# afl-clang-fast++, which instrument every edge of whatever they compile
# and, for -fsanitize=fuzzer, link AFL++'s persistent-mode driver in place
# of libFuzzer, so the fuzz_NAME.cpp entry points serve both engines).
#
# Three flavours of every target, one per kind of AFL++ instance that
# fuzz/run-afl starts on it:
#   fuzz_NAME         AddressSanitizer + UBSan.  The main instance runs it.
#                     The main instance also runs every input the other
#                     instances add to their queues (that is how it syncs),
#                     so every path any of them finds is executed at least
#                     once where a bad access or undefined behaviour traps;
#                     fuzz/run-afl replays the queues through it at the end
#                     as well.
#   fuzz_NAME_plain   no sanitizer: two to three times the executions a
#                     second, for the secondary instances.  A failed check
#                     in the target still aborts here.
#   fuzz_NAME_cmplog  no sanitizer, with AFL++'s comparison logging, handed
#                     to one instance's -c so it can solve magic values and
#                     lengths (the role trace-cmp plays for libFuzzer).
# AFL++ reads the instrumentation mode from the environment at compile
# time, so the cmplog flavour gets it through a launcher.
if(NOT CMAKE_CXX_COMPILER MATCHES "afl-")
  message(FATAL_ERROR "VQPAK_FUZZ_ENGINE=afl needs AFL++'s compilers: use the fuzz-afl preset")
endif()

foreach(flavour asan plain cmplog)
  set(suffix "")
  set(sanitizers "")
  set(launcher "")
  if(flavour STREQUAL "asan")
    set(sanitizers ${VQPAK_FUZZ_SANITIZERS})
  else()
    set(suffix "_${flavour}")
  endif()
  if(flavour STREQUAL "cmplog")
    set(launcher ${CMAKE_COMMAND} -E env AFL_LLVM_CMPLOG=1)
  endif()

  add_library(vqpak_afllib${suffix} STATIC ${VQPAK_FUZZ_LIB_SOURCES})
  target_include_directories(vqpak_afllib${suffix} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  target_compile_options(vqpak_afllib${suffix} PRIVATE ${sanitizers})
  target_compile_definitions(vqpak_afllib${suffix} PRIVATE ${VQPAK_FUZZ_LIB_DEFINITIONS})
  set_target_properties(vqpak_afllib${suffix} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")

  foreach(name ${VQPAK_FUZZ_AFL_TARGETS})
    set(target fuzz_${name}${suffix})
    add_executable(${target} fuzz_${name}.cpp)
    target_link_libraries(${target} PRIVATE vqpak_afllib${suffix})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_options(${target} PRIVATE ${sanitizers})
    target_link_options(${target} PRIVATE ${sanitizers} -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}"
                          CXX_LINKER_LAUNCHER "${launcher}")
  endforeach()
endforeach()
