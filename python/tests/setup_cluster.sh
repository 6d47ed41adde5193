#!/bin/sh
# The cluster tests' set-up: the interpreter the module is built for must
# have Dask, distributed, fsspec and pandas.  They come from the
# distribution only, so when they are missing and we are root they are
# installed with apt-get (about 11 s); otherwise this fails with the exact
# command to run.  It never lets the tests skip.
py="$1"
pkgs="python3-dask python3-distributed python3-fsspec python3-pandas"
cmd="apt-get update && apt-get install -y --no-install-recommends $pkgs"
have() { "$py" -c "import dask, distributed, fsspec, pandas" 2>/dev/null; }

have && exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "the cluster tests need Debian's Dask packages for $py; as root run:" >&2
  echo "  $cmd" >&2
  exit 1
fi
echo "installing $pkgs"
if ! { apt-get update -q && DEBIAN_FRONTEND=noninteractive \
         apt-get install -y -q --no-install-recommends $pkgs; }; then
  echo "the install failed; run: $cmd" >&2
  exit 1
fi
have && exit 0
echo "$py still cannot import them: Debian's packages serve /usr/bin/python3;" >&2
echo "configure with -DPython3_EXECUTABLE=/usr/bin/python3" >&2
exit 1
