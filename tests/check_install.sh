#!/bin/sh
# Installs the build into a scratch prefix and checks that the programs and
# their manual pages land where users look for them, and that they run; then,
# where dpkg-deb is at hand, that the Debian package holds the same files.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/root" >/dev/null
for tool in linksift assetsift; do
    test -x "$prefix/root/bin/$tool"
    test -f "$prefix/root/share/man/man1/$tool.1"
done
test -x "$prefix/root/bin/sift-dask"
test "$(printf '<a href="x">' | "$prefix/root/bin/linksift")" = x
test "$(printf '<img src="y">' | "$prefix/root/bin/assetsift")" = y
echo "installed and ran from $prefix/root"

if command -v dpkg-deb >/dev/null; then
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$prefix/package" >/dev/null
    contents=$(dpkg-deb -c "$prefix"/package/*.deb)
    for file in bin/linksift bin/assetsift share/man/man1/linksift.1 share/man/man1/assetsift.1; do
        echo "$contents" | grep -q "\./usr/$file\$"
    done
    echo "$contents" | grep -q '\./usr/bin/sift-dask$'
    echo "packaged: $(basename "$prefix"/package/*.deb)"
fi
