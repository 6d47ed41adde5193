"""Worker preload for the tests: a worker that cannot import vqpak, as on a
machine where it is not installed."""

import os
import sys

sys.path[:] = [p for p in sys.path
               if not os.path.isdir(os.path.join(p or ".", "vqpak"))]
for name in [m for m in sys.modules if m == "vqpak" or m.startswith("vqpak.")]:
    del sys.modules[name]
