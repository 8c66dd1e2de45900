#!/bin/sh
# The PostgreSQL server tree a desktop bundle names for its local hub:
# build.sh PLATFORM WORK OUT. On Linux the tree is Debian's PostgreSQL of the
# major version postgresql.pin holds, checked in place; OUT receives the
# resource that names it ("tree": its folder, "version": what its postgres
# says). WORK is the build's own scratch folder.
set -eu

if [ $# -ne 3 ]; then
    echo "usage: build.sh linux WORK OUT" >&2
    exit 2
fi
platform=$1 work=$2 out=$3
here=$(dirname "$0")

case $platform in
    linux) ;;
    *) echo "build.sh: the $platform tree is not built on this computer" >&2; exit 2 ;;
esac

pin=$(grep -v '^#' "$here/postgresql.pin" | head -n 1 | tr -d ' \t\r')
case $pin in
    ''|*[!0-9]*) echo "build.sh: postgresql.pin holds no major version" >&2; exit 1 ;;
esac
tree=/usr/lib/postgresql/$pin
if [ ! -x "$tree/bin/postgres" ]; then
    echo "build.sh: PostgreSQL $pin is not installed ($tree/bin/postgres; apt-get install postgresql-$pin)" >&2
    exit 1
fi
version=$("$tree/bin/postgres" --version)
case $version in
    *"(PostgreSQL) $pin."*) ;;
    *) echo "build.sh: $tree/bin/postgres is not PostgreSQL $pin: $version" >&2; exit 1 ;;
esac
if command -v dpkg-query >/dev/null 2>&1; then
    dpkg-query -W -f='${Version}\n' "postgresql-$pin" >"$work/package-version" 2>/dev/null || true
fi

rm -rf "$out"
mkdir -p "$out"
printf '%s\n' "$tree" >"$out/tree"
printf '%s\n' "$version" >"$out/version"
echo "database tree: $tree ($version)"
