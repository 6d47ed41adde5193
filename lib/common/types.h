// types.h -- the fixed-width type names the coders use, and the two
// diagnostics every stage shares: the internal-error report and the
// verbose progress lines.
//
// The coders depend on exact widths (CRC arithmetic, 16-bit symbol arrays,
// byte views of word arrays), so the widths are checked at compile time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vqlib.h"

typedef char Char;
typedef unsigned char Bool;
typedef unsigned char UChar;
typedef int32_t Int32;
typedef uint32_t UInt32;
typedef int16_t Int16;
typedef uint16_t UInt16;
typedef uint64_t UInt64;
typedef int IntNative;

#define True ((Bool)1)
#define False ((Bool)0)

static_assert(sizeof(Int32) == 4 && sizeof(UInt32) == 4, "Int32 must be 32 bits");
static_assert(sizeof(UInt16) == 2, "UInt16 must be 16 bits");
static_assert(sizeof(UInt64) == 8, "UInt64 must be 64 bits");
static_assert(sizeof(UChar) == 1, "UChar must be 8 bits");

// Which half of the stream interface a record belongs to.  Both state
// records start with the owner's back-pointer and this tag, in that order,
// so an entry point can tell a record of the other direction (a caller
// mixing up two streams) from its own before it reads anything else.
enum class StreamDirection : Int32 { kCompress = 0x56514331, kDecompress = 0x56514431 };

// Internal-error report: prints the error number and exits.  Only a bug or
// failing hardware can get here; no caller input reaches these checks.
extern "C" [[noreturn]] VQ_API void VQX_vq__AssertH__fail(int errcode);

#define VQ_ASSERT_H(cond, errcode)                                            \
  do {                                                                        \
    if (!(cond)) VQX_vq__AssertH__fail(errcode);                              \
  } while (0)

// Library progress lines go to stderr, only when the caller asked for them.
#define VPrintf(...) std::fprintf(stderr, __VA_ARGS__)
