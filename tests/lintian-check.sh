#!/bin/sh
# lintian on each package given: no error and no warning (a tag that does not apply is
# overridden in the package, with a comment that says why).
#   lintian-check.sh DEB...
set -u
[ "$#" -gt 0 ] || {
    echo "usage: lintian-check.sh DEB..." >&2
    exit 2
}
# lintian warns on standard error that it runs as root; the packages are only read.
if lintian --fail-on error,warning "$@" 2>/dev/null; then
    for deb in "$@"; do echo "ok: lintian ${deb##*/}"; done
else
    echo "FAILED: lintian found errors or warnings in: $*"
    exit 1
fi
