// blocksort.cpp -- being written.
#include "vqlib_private.h"
