#!/bin/sh
# The Debian packages in DIR, installed as the target installs them:
#   1. lintian: no error, no warning, in every package;
#   2. apt-get installs the library's package first, then the programs' and the development
#      package; the installed programs pass installed-test.sh, and a program builds and runs
#      against the development package;
#   3. on a system that already has its own libvaskel-1-1 (a package made here, of a higher
#      version and another file name), apt-get installs the programs without ours: that
#      library stays as it was and the programs use it.
# Every package it installed is purged again, also when a check fails; it refuses to run where
# one of them is installed already. Runs as root.
#   deb-test.sh DIR
set -u
[ "$#" -eq 1 ] || {
    echo "usage: deb-test.sh DIR" >&2
    exit 2
}
dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=$(echo "$dir"/libvaskel-1-1_*_"$arch".deb)
dev=$(echo "$dir"/libvaskel-1-dev_*_"$arch".deb)
programs="$(echo "$dir"/wardfs_*_"$arch".deb) $(echo "$dir"/vaskel-boot_*_"$arch".deb)"
for deb in "$lib" "$dev" $programs; do
    [ -f "$deb" ] || {
        echo "deb-test: no package $deb" >&2
        exit 2
    }
done

failures=0
check() { # description, then a command that must succeed
    what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
apt_install() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" \
        >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; return 1; }
}
uses_library() { # program, the file its libvaskel-1.so.1 must resolve to
    used=$(ldd "$1" | sed -n 's/.*libvaskel-1.so.1 => \([^ ]*\) .*/\1/p')
    [ -n "$used" ] && [ "$(readlink -f "$used")" = "$2" ]
}
purge() { # dpkg, since apt-get refuses a name it knows no package of
    dpkg --purge wardfs vaskel-boot libvaskel-1-dev libvaskel-1-1 >/dev/null 2>&1
}
# It installs and purges these packages: one the machine had before would be lost.
for package in wardfs vaskel-boot libvaskel-1-dev libvaskel-1-1; do
    if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed; then
        echo "deb-test: $package is installed on this machine; remove it before the test" >&2
        exit 2
    fi
done
work=$(mktemp -d)
trap 'purge; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

"$here/lintian-check.sh" "$lib" "$dev" $programs || failures=$((failures + 1))

# Ours: the library first, then what uses it.
if check "apt-get installs the library's package" apt_install "$lib" &&
    check "apt-get installs the programs and the development package" \
        apt_install $programs "$dev"; then
    "$here/installed-test.sh" || failures=$((failures + 1))
    printf '#include <vaskel-1/vaskel.h>\nint main(void) { return vaskel_cmd__private__() == NULL; }\n' \
        >"$work/uses.c"
    # shellcheck disable=SC2046
    check "a program builds against the development package and runs" sh -c \
        "cc -o '$work/uses' '$work/uses.c' \$(pkg-config --cflags glib-2.0) -lvaskel-1 && '$work/uses'"
fi
purge

# A system with its own libvaskel-1-1: our library renamed, so that its file tells it apart.
system=$work/system
mkdir -p "$system/DEBIAN" "$system/usr/lib/$multiarch"
dpkg-deb --fsys-tarfile "$lib" | tar -xO --wildcards './usr/lib/*/libvaskel-1.so.1.*' \
    >"$system/usr/lib/$multiarch/libvaskel-1.so.1.9.0"
ln -s libvaskel-1.so.1.9.0 "$system/usr/lib/$multiarch/libvaskel-1.so.1"
cat >"$system/DEBIAN/control" <<EOF
Package: libvaskel-1-1
Version: 2.0-1
Architecture: $arch
Maintainer: the system <root@localhost>
Description: the system's own libvaskel
 Made by deb-test.sh.
EOF
dpkg-deb --root-owner-group -b "$system" "$work/system.deb" >/dev/null
before=$(md5sum <"$system/usr/lib/$multiarch/libvaskel-1.so.1.9.0")
if check "apt-get installs the system's libvaskel-1-1" apt_install "$work/system.deb" &&
    check "apt-get installs the programs beside it" apt_install $programs; then
    check "the system's libvaskel-1-1 stays installed" \
        test "$(dpkg-query -W -f='${Version}' libvaskel-1-1)" = 2.0-1
    check "the system's library file is unchanged" \
        test "$(md5sum <"/usr/lib/$multiarch/libvaskel-1.so.1.9.0")" = "$before"
    for program in /usr/bin/wardfs /usr/lib/systemd/system-generators/vaskel-system-generator; do
        check "$program uses the system's library" \
            uses_library "$program" "/usr/lib/$multiarch/libvaskel-1.so.1.9.0"
    done
    "$here/installed-test.sh" || failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || {
    echo "deb-test: $failures check(s) failed"
    exit 1
}
echo "deb-test: all package checks passed"
