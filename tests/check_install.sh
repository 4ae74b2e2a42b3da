#!/bin/sh
# Installs the build into a scratch prefix and checks that the programs and
# their manual pages land where users look for them, and that they run.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for tool in linksift assetsift; do
    test -x "$prefix/bin/$tool"
    test -f "$prefix/share/man/man1/$tool.1"
done
test "$(printf '<a href="x">' | "$prefix/bin/linksift")" = x
test "$(printf '<img src="y">' | "$prefix/bin/assetsift")" = y
echo "installed and ran from $prefix"
