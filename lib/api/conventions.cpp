// conventions.cpp -- what every interface of the library shares: the
// default memory functions, the internal-error report, the version text and
// the result-code names.
//
// All stream memory comes from the caller's vqalloc/vqfree at
// initialisation (the decoder's transform vector when it reads the stream
// header); nothing allocates per block.
#include <cstdlib>

#include "api/stream_support.h"
#include "common/debug_check.h"
#include "common/internal.h"

namespace {

void *default_vqalloc(void * /*opaque*/, Int32 items, Int32 size) {
  // The library always asks with size 1; the product stays a signed 32-bit
  // count, like the arguments, so no request can exceed what a caller's own
  // allocator is able to receive.  The product is formed unsigned and
  // wrapped into Int32, so a foreign caller's oversized request cannot be
  // signed overflow; whatever comes out negative is refused below.
  Int32 bytes = static_cast<Int32>(static_cast<UInt32>(items) * static_cast<UInt32>(size));
  if (bytes < 0) return nullptr;
  return std::malloc(static_cast<size_t>(bytes));
}

void default_vqfree(void * /*opaque*/, void *addr) {
  if (addr != nullptr) std::free(addr);
}

// The coders depend on exact widths (CRC arithmetic, 16-bit symbol arrays,
// byte views of word arrays).  A wrong build cannot compile; the runtime
// check survives only because both init calls are defined to consult it.
static_assert(sizeof(Int32) == 4 && sizeof(UInt32) == 4, "32-bit ints");
static_assert(sizeof(UInt16) == 2, "16-bit shorts");
static_assert(sizeof(UChar) == 1, "8-bit chars");


} // namespace

void install_default_allocator(vq_stream *strm) {
  // The two hooks are defaulted independently: a caller may supply only a
  // free function (to watch releases) and keep the standard allocator.
  if (strm->vqalloc == nullptr) strm->vqalloc = default_vqalloc;
  if (strm->vqfree == nullptr) strm->vqfree = default_vqfree;
}

namespace vq_internal {
bool debug_checks_built() { return vq_debug::kChecksOn; }
} // namespace vq_internal

#if VQ_DEBUG_CHECKS_ON
void vq_debug::check_failed(const char *file, int line, const char *condition) {
  std::fprintf(stderr, "%s:%d: vqpak/libvqpak: debug check failed: %s\n", file, line, condition);
  std::abort();
}
#endif

namespace vq_internal {
// Indexed by the negated result code; the spare entries keep any future or
// foreign code inside the table.
const char *const result_names[16] = {
    "OK",         "SEQUENCE_ERROR", "PARAM_ERROR",      "MEM_ERROR",
    "DATA_ERROR", "DATA_ERROR_MAGIC", "IO_ERROR",       "UNEXPECTED_EOF",
    "OUTBUFF_FULL", "CONFIG_ERROR", "???",              "???",
    "???",        "???",            "???",              "???"};
} // namespace vq_internal

// The numeric version in the public header and the build's version must
// never drift apart (the build passes its own numbers in).
static_assert(VQ_VERSION_MAJOR == VQPAK_BUILD_VERSION_MAJOR &&
                  VQ_VERSION_MINOR == VQPAK_BUILD_VERSION_MINOR &&
                  VQ_VERSION_PATCH == VQPAK_BUILD_VERSION_PATCH,
              "vqlib.h's version macros differ from the project version");

extern "C" const char *VQX_vqlibVersion(void) { return "1.0.0, 20-Dec-2026"; }

extern "C" unsigned long long VQX_vqCompressBound(unsigned long long n) {
  // See the header for the derivation; the tests hold it to every level.
  return n + n / 64 + 1024;
}

extern "C" const char *VQX_vqResultName(int result) {
  // The error codes and VQ_OK share the handle interface's table; only
  // the positive progress codes are named here.
  static constexpr const char *kProgress[] = {"OK", "RUN_OK", "FLUSH_OK", "FINISH_OK",
                                              "STREAM_END"};
  if (result >= VQ_OK && result <= VQ_STREAM_END) return kProgress[result];
  if (result < VQ_OK && result >= VQ_CONFIG_ERROR) return vq_internal::result_names[-result];
  return "UNKNOWN";
}

extern "C" void VQX_vq__AssertH__fail(int errcode) {
  std::fprintf(stderr,
               "\n\nvqpak/libvqpak: internal error number %d.\n"
               "This is a bug in vqpak/libvqpak, %s.\n"
               "Please report it to me at: bugs@vqpak.example.  If this happened\n"
               "when you were using some program which uses libvqpak as a\n"
               "component, you should also report this bug to the author(s)\n"
               "of that program.  Please make an effort to report this bug;\n"
               "timely and accurate bug reports eventually lead to higher\n"
               "quality software.  Thanks.  the vqpak maintainers, 20 December 2026.\n"
               "\n",
               errcode, VQX_vqlibVersion());

  // 1007 is the sort's cross-check of bucket boundaries after millions of
  // memory accesses; when it fires on a known-good build the usual culprit
  // is the machine, so say so.
  if (errcode == 1007) {
    std::fprintf(stderr,
                 "\n*** A special note about internal error number 1007 ***\n"
                 "\n"
                 "Experience suggests that a common cause of i.e. 1007\n"
                 "is unreliable memory or other hardware.  The 1007 assertion\n"
                 "just happens to cross-check the results of huge numbers of\n"
                 "memory reads/writes, and so acts (unintendedly) as a stress\n"
                 "test of your memory system.\n"
                 "\n"
                 "I suggest the following: try compressing the file again,\n"
                 "possibly monitoring progress in detail with the -vv flag.\n"
                 "\n"
                 "* If the error cannot be reproduced, and/or happens at different\n"
                 "  points in compression, you may have a flaky memory system.\n"
                 "  Try a memory-test program.  Prefer one that runs from boot media:\n"
                 "  such testers are widely available, are usually free of\n"
                 "  charge, and test memory far more thoroughly than the\n"
                 "  power-on self-test of the machine's firmware.\n"
                 "\n"
                 "* If the error can be repeatably reproduced, this is a bug in\n"
                 "  vqpak, and I would very much like to hear about it.  Please\n"
                 "  let me know, and, ideally, save a copy of the file causing the\n"
                 "  problem -- without which I will be unable to investigate it.\n"
                 "\n");
  }

  // The standard exit, not _exit: buffered output of the host program is
  // flushed, which is what a caller debugging this wants to see.
  std::exit(3);
}
