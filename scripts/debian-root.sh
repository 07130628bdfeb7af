#!/bin/sh
# Makes the Debian 12 root that the boot checks boot and the apt-get check installs into:
# bookworm main only, with systemd, the package's dependencies and the tools the tests use,
# in WORK/root, made again only when its package list changes (WORK/root.packages). A
# foreign root runs its maintainer scripts under qemu-user through binfmt_misc, for this step
# only: what this script adds to binfmt_misc is taken back.
#   debian-root.sh ARCH WORK
set -eu

[ "$#" -eq 2 ] || {
    echo "usage: debian-root.sh ARCH WORK" >&2
    exit 2
}
arch=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
root_packages=systemd,systemd-sysv,udev,kmod,libfuse2,fuse,libfuse3-3,libglib2.0-0,libstdc++6
root_packages=$root_packages,attr,acl,libcap2-bin,xfsprogs,e2fsprogs,patch,procps,man-db
root_packages=$root_packages,linux-libc-dev

# "man": the root keeps the man pages, which the guest checks.
stamp="$arch $(echo "$root_packages" | tr , " ") man"
if [ -d "$work/root" ] && [ "$(cat "$work/root.packages" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi

binfmt=/proc/sys/fs/binfmt_misc
binfmt_mounted=no binfmt_registered=no
binfmt_restore() {
    [ "$binfmt_registered" = no ] || echo -1 >"$binfmt/qemu-arm"
    [ "$binfmt_mounted" = no ] || umount "$binfmt"
    binfmt_mounted=no binfmt_registered=no
}
trap binfmt_restore EXIT
trap 'exit 1' INT TERM
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    if ! mountpoint -q "$binfmt"; then
        mount -t binfmt_misc binfmt_misc "$binfmt"
        binfmt_mounted=yes
    fi
    if [ ! -e "$binfmt/qemu-arm" ]; then
        grep -v '^#' /usr/lib/binfmt.d/qemu-arm.conf >"$binfmt/register"
        binfmt_registered=yes
    fi
fi
mirror=$("$here/debian-mirror.sh")
mkdir -p "$work"
echo "boot-$arch: making the root ($arch, from $mirror)"
rm -rf "$work/root" "$work/root.packages" "$work/root.new"
mmdebstrap --quiet --variant=minbase --arch="$arch" \
    --include="$root_packages" \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    bookworm "$work/root.new" "deb $mirror bookworm main"
mv "$work/root.new" "$work/root"
echo "$stamp" >"$work/root.packages"
