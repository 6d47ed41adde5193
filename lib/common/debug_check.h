// debug_check.h -- preconditions checked in the sanitizer and fuzz builds
// and compiled to nothing in a release build.
//
// The hot loops assume bounds they do not test (enough bits in the buffer
// before a take, an output pointer short of its end, a slot in the phase a
// transition expects): testing them on every symbol would cost speed, and
// the surrounding logic guarantees them.  A change to that logic that breaks
// one would otherwise show as garbage output or a sanitizer report far from
// the cause, or not at all where the memory happens to be mapped.  In the
// checked builds (the VQPAK_DEBUG_CHECKS option, on in the asan, tsan and
// fuzz presets) VQ_DEBUG_CHECK names the broken assumption and aborts, so a
// death test, the fuzzers and a debugger all stop right there.
//
// In a release build the condition is not evaluated and generates no code;
// it is still compiled (as an unevaluated operand), so a check cannot rot
// into one that no longer builds.  A check must have no side effects.
#pragma once

#if defined(VQ_DEBUG_CHECKS) && VQ_DEBUG_CHECKS
#define VQ_DEBUG_CHECKS_ON 1
#else
#define VQ_DEBUG_CHECKS_ON 0
#endif

namespace vq_debug {
// Whether this translation unit was built with the checks; see also
// vq_internal::debug_checks_built(), the library's own answer.
inline constexpr bool kChecksOn = VQ_DEBUG_CHECKS_ON != 0;

#if VQ_DEBUG_CHECKS_ON
// Prints "file:line: debug check failed: condition" to stderr and aborts
// (not exits: an abort is what death tests, fuzzers and core dumps catch).
[[noreturn]] void check_failed(const char *file, int line, const char *condition);
#endif
}  // namespace vq_debug

#if VQ_DEBUG_CHECKS_ON
#define VQ_DEBUG_CHECK(cond)                                                  \
  do {                                                                        \
    if (!(cond)) [[unlikely]]                                                 \
      ::vq_debug::check_failed(__FILE__, __LINE__, #cond);                    \
  } while (0)
#else
#define VQ_DEBUG_CHECK(cond) static_cast<void>(sizeof(!(cond)))
#endif
