/* Runs the worked example of vqlib.h (extracted from the header into
 * stream_example.c at build time) on the inputs that tell a right stream
 * loop from a plausible one:
 *   - several blocks and many output buffers (level 1, 350 kB of text);
 *   - output far larger than input: 3 MB of one byte packs into a few
 *     dozen bytes, all read at once, and comes back through some two
 *     hundred full output buffers;
 *   - an empty input, which must still give a complete, empty stream;
 *   - a stream cut short, a damaged one and a file that is no stream,
 *     each with its own result code.
 * Exit status 0 when every case passes; each failure names itself. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vqlib.h"

int compress_file(FILE *in, FILE *out, int level);
int decompress_file(FILE *in, FILE *out);

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "stream_example: FAILED: %s\n", what);
    failures++;
  }
}

/* A temporary file holding len bytes of data, rewound. */
static FILE *file_of(const char *data, size_t len) {
  FILE *f = tmpfile();
  if (f == NULL || fwrite(data, 1, len, f) != len) {
    fprintf(stderr, "stream_example: cannot write a temporary file\n");
    exit(2);
  }
  rewind(f);
  return f;
}

/* All of f, from its start, in a malloc'd buffer. */
static char *contents(FILE *f, size_t *len) {
  long end;
  char *buf;
  fflush(f);
  fseek(f, 0, SEEK_END);
  end = ftell(f);
  rewind(f);
  buf = malloc((size_t)end + 1);
  if (buf == NULL || fread(buf, 1, (size_t)end, f) != (size_t)end) {
    fprintf(stderr, "stream_example: cannot read a temporary file\n");
    exit(2);
  }
  *len = (size_t)end;
  return buf;
}

/* Compresses data with the example, then decompresses that with it too,
 * and checks the bytes come back; returns the compressed bytes. */
static char *round_trip(const char *name, const char *data, size_t len, int level,
                        size_t *packed_len) {
  FILE *in = file_of(data, len), *packed = tmpfile(), *out = tmpfile();
  char *packed_bytes, *back;
  size_t back_len;
  char what[200];

  snprintf(what, sizeof what, "%s: compress_file returns VQ_OK", name);
  check(compress_file(in, packed, level) == VQ_OK, what);
  packed_bytes = contents(packed, packed_len);
  rewind(packed);
  snprintf(what, sizeof what, "%s: decompress_file returns VQ_OK", name);
  check(decompress_file(packed, out) == VQ_OK, what);
  back = contents(out, &back_len);
  snprintf(what, sizeof what, "%s: the round trip gives the input back", name);
  check(back_len == len && memcmp(back, data, len) == 0, what);
  free(back);
  fclose(in);
  fclose(packed);
  fclose(out);
  return packed_bytes;
}

static int decompress_bytes(const char *data, size_t len) {
  FILE *in = file_of(data, len), *out = tmpfile();
  int rc = decompress_file(in, out);
  fclose(in);
  fclose(out);
  return rc;
}

int main(void) {
  const size_t text_len = 350000, run_len = 3000000;
  char *text = malloc(text_len), *run = malloc(run_len), *packed;
  size_t i, packed_len;

  if (text == NULL || run == NULL) return 2;
  for (i = 0; i < text_len; i++)
    text[i] = (char)("stream example "[i % 15] ^ ((i * 2654435761u) >> 29));
  memset(run, 'z', run_len);

  packed = round_trip("text, level 1", text, text_len, 1, &packed_len);
  check(packed_len > 14 && memcmp(packed, "VQh1", 4) == 0, "text: a level-1 stream was written");
  check(decompress_bytes(packed, packed_len / 2) == VQ_UNEXPECTED_EOF,
        "a stream cut in half is VQ_UNEXPECTED_EOF");
  packed[packed_len / 2] ^= 0x10;
  check(decompress_bytes(packed, packed_len) == VQ_DATA_ERROR, "a flipped bit is VQ_DATA_ERROR");
  free(packed);

  packed = round_trip("one byte repeated, level 9", run, run_len, 9, &packed_len);
  check(packed_len < 16384, "the repeated byte packs into less than one read");
  free(packed);

  packed = round_trip("empty input", text, 0, 9, &packed_len);
  check(packed_len == 14, "the empty input gives the 14-byte empty stream");
  free(packed);

  check(decompress_bytes(text, 1000) == VQ_DATA_ERROR_MAGIC,
        "a file that is no stream is VQ_DATA_ERROR_MAGIC");

  free(text);
  free(run);
  if (failures == 0) printf("stream_example: OK\n");
  return failures == 0 ? 0 : 1;
}
