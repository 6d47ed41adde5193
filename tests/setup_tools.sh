#!/bin/sh
# The set-up of the tests that run other programs beside ours: the pager
# and checker the helper scripts wrap, file(1) and the MIME database for the
# magic and MIME entries, shellcheck for the scripts, and the packaging
# tools.  They come from the distribution, so whatever is missing is
# installed with apt-get when we are root; otherwise this fails with the
# exact command to run.  It never lets a test skip.
#
# Each pair is a command and the Debian package that provides it.
need="shellcheck:shellcheck less:less file:file update-mime-database:shared-mime-info
dpkg-shlibdeps:dpkg-dev dpkg-deb:dpkg pkg-config:pkg-config"

missing=""
for pair in $need; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
done
[ -z "$missing" ] && exit 0

cmd="apt-get update && apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "these tests need:$missing; as root run:" >&2
  echo "  $cmd" >&2
  exit 1
fi
echo "installing$missing"
# shellcheck disable=SC2086 # one word per package
if ! { apt-get update -q && DEBIAN_FRONTEND=noninteractive \
         apt-get install -y -q --no-install-recommends $missing; }; then
  echo "the install failed; run: $cmd" >&2
  exit 1
fi
for pair in $need; do
  command -v "${pair%%:*}" >/dev/null 2>&1 && continue
  echo "${pair%%:*} is still missing after installing ${pair#*:}" >&2
  exit 1
done
