#!/bin/sh
# A package manager through the mount: apt-get update and apt-get install of a few small
# packages in a chroot on wardfs --copyup over a hard-link farm (cp -al) of a Debian 12 root,
# as root, with apt's downloads made as its own user through allow_other; the same on a
# plain copy of the root. apt-get must succeed in both, the installed trees must be equal,
# dpkg --audit clean, the root the farm was linked from unchanged, and the mount's record
# must name what changed. apt, like dpkg, removes and replaces files it holds open.
#   apt-test.sh ROOT WORK WARDFS...
# ROOT: the Debian root (left as it is); WORK: where the copies are made (emptied first);
# each WARDFS is a daemon to check. Environment: RECORD_NAMES, RECORD_CHECK (the record's
# reader and the helper that holds it against the trees), APT_TEST_PACKAGES (hello tree).
set -u
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/fuse ]; then
    echo "*** SKIP: $0 needs root and /dev/fuse ***"
    exit 77
fi
[ "$#" -ge 3 ] || {
    echo "usage: apt-test.sh ROOT WORK WARDFS..." >&2
    exit 2
}
root=$1 work=$2
shift 2
packages=${APT_TEST_PACKAGES:-hello tree}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
mounted=""
cleanup() {
    for m in $mounted; do umount -R -l "$m" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The root as it was installed, with the host's resolver for apt's downloads.
installed=$work/installed
cp -a "$root" "$installed"
rm -f "$installed/etc/resolv.conf"
cp /etc/resolv.conf "$installed/etc/resolv.conf"
# Type, mode, owner and content of what apt-get installs: logs, caches and package lists
# carry times and are left out.
manifest() {
    (cd "$1" && find . \( -path ./proc -o -path ./dev -o -path ./var/log -o -path ./var/cache \
        -o -path ./var/lib/apt/lists \) -prune -o -printf '%y %m %U:%G %p -> %l\n' |
        LC_ALL=C sort &&
        find . \( -path ./proc -o -path ./dev -o -path ./var/log -o -path ./var/cache \
            -o -path ./var/lib/apt/lists \) -prune -o -type f -print0 | xargs -0 md5sum |
        LC_ALL=C sort -k2)
}
manifest "$installed" >"$work/installed.before"

# apt-get in the tree at $1, with the host's /dev and a /proc of its own, mounted in this
# (private) mount namespace only.
apt_in() {
    mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" || return 1
    mounted="$1/dev $1/proc $mounted"
    # shellcheck disable=SC2086 # a list of packages
    chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        sh -c "apt-get -q update && apt-get -q -y --no-install-recommends install $packages &&
            dpkg --audit && hello" >"$work/apt.log" 2>&1
    status=$?
    umount -R "$1/dev" "$1/proc"
    [ "$status" -eq 0 ] || { echo "apt-get in $1 failed ($status):"; tail -n 20 "$work/apt.log"; }
    return "$status"
}

failures=0 passed=0
check() { # what, then a command
    what=$1
    shift
    if "$@"; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}
same() { # two files
    cmp -s "$1" "$2" || { diff "$1" "$2" | head -n 40; return 1; }
}

cp -a "$installed" "$work/plain"
check "apt-get on a plain copy" apt_in "$work/plain"
manifest "$work/plain" >"$work/plain.after"

for wardfs in "$@"; do
    echo "--- $wardfs"
    rm -rf "$work/farm" "$work/record"
    mkdir -p "$work/mnt"
    cp -al "$installed" "$work/farm"
    "$wardfs" "$work/farm" "$work/mnt" --copyup -oallow_other --record "$work/record" || exit 1
    mounted="$work/mnt $mounted"
    check "apt-get through the mount" apt_in "$work/mnt"
    manifest "$work/mnt" >"$work/mnt.after"
    check "the tree through the mount equals the plain copy" same "$work/plain.after" \
        "$work/mnt.after"
    check "no hidden name in the farm" test -z "$(find "$work/farm" -name '.fuse_hidden*' | head -n 1)"
    fusermount -u "$work/mnt" || umount "$work/mnt"
    manifest "$installed" >"$work/installed.after"
    check "the root the farm was linked from is unchanged" same "$work/installed.before" \
        "$work/installed.after"
    record_ok() {
        "$RECORD_NAMES" -0 "$work/record" >"$work/names" &&
            "$RECORD_NAMES" -0 --removed "$work/record" >"$work/removed" &&
            "$RECORD_CHECK" "$installed" "$work/farm" "$work/names" "$work/removed"
    }
    check "the record names what changed, and nothing else" record_ok
done
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
