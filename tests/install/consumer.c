/*
 * consumer.c -- a C program that uses an installed libvqpak the way a
 * client would: only <vqlib.h> and the library, nothing from the source tree.
 *
 * It compresses and decompresses a buffer with the one-shot calls, checks
 * that a too-small output buffer is refused, and checks that the library it
 * runs against reports the version the package was built as (passed in as
 * VQPAK_EXPECT_VERSION, else the version of the header it was compiled
 * with), so a stale library found on the search path fails.  It builds with
 * no flags beyond pkg-config's:  cc consumer.c $(pkg-config --cflags --libs vqpak)
 * Exit status 0 means every check passed; each failure names itself.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vqlib.h>

#ifndef VQPAK_EXPECT_VERSION
#define VQPAK_TEXT_OF(x) #x
#define VQPAK_TEXT(x) VQPAK_TEXT_OF(x)
#define VQPAK_EXPECT_VERSION \
  VQPAK_TEXT(VQ_VERSION_MAJOR) "." VQPAK_TEXT(VQ_VERSION_MINOR) "." VQPAK_TEXT(VQ_VERSION_PATCH)
#endif

#define N_IN 60000u

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "consumer: FAILED: %s\n", what);
    failures++;
  }
}

int main(void) {
  const char *version = VQX_vqlibVersion();
  char *in = malloc(N_IN);
  /* the bound is never more than a few bytes over 4 GiB for such inputs */
  unsigned packedLen = (unsigned)VQX_vqCompressBound(N_IN);
  char *packed = malloc(packedLen);
  char *out = malloc(N_IN);
  unsigned outLen = N_IN;
  unsigned tinyLen = 13;
  unsigned i;
  int rc;

  if (!in || !packed || !out) return 2;

  check(version != NULL, "VQX_vqlibVersion returns text");
  if (version) {
    size_t n = strlen(VQPAK_EXPECT_VERSION);
    check(strncmp(version, VQPAK_EXPECT_VERSION, n) == 0 && version[n] == ',',
          "version text starts with the package version and a comma");
  }

  /* Text-like data with repeats and some noise, so every coding stage runs. */
  for (i = 0; i < N_IN; i++)
    in[i] = (char)("installed library "[i % 18] ^ ((i * 2654435761u) >> 29));

  rc = VQX_vqBuffToBuffCompress(packed, &packedLen, in, N_IN, 9, 0, 0);
  check(rc == VQ_OK, "one-shot compression returns VQ_OK");
  check(packedLen > 14 && packedLen < N_IN, "compressed size is plausible");
  check(memcmp(packed, "VQh9", 4) == 0, "stream starts with the level-9 header");

  rc = VQX_vqBuffToBuffDecompress(out, &outLen, packed, packedLen, 0, 0);
  check(rc == VQ_OK, "one-shot decompression returns VQ_OK");
  check(outLen == N_IN && memcmp(in, out, N_IN) == 0, "round trip is exact");

  rc = VQX_vqBuffToBuffCompress(packed, &tinyLen, in, 0, 1, 0, 0);
  check(rc == VQ_OUTBUFF_FULL && tinyLen == 13,
        "13 bytes are too few for the empty stream");

  free(in);
  free(packed);
  free(out);
  if (failures == 0) printf("consumer: OK (%s)\n", version);
  return failures == 0 ? 0 : 1;
}
