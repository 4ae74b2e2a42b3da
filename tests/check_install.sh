#!/bin/sh
# Installs the build into a scratch prefix and checks that the programs,
# their manual pages and the copyright file land where users look for them,
# and that the programs run; then, where dpkg-deb is at hand, that the Debian
# package holds the same files, and, where lintian is, that lintian
# --pedantic finds no error and no warning in it. Arguments after the build
# directory are a command that runs the target's programs (a cross build's
# emulator).
set -eu
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/root" >/dev/null
for tool in linksift assetsift; do
    test -x "$prefix/root/bin/$tool"
    test -f "$prefix/root/share/man/man1/$tool.1.gz" || test -f "$prefix/root/share/man/man1/$tool.1"
done
test -f "$prefix/root/share/doc/linksift/copyright"
test "$(printf '<a href="x">' | "$@" "$prefix/root/bin/linksift")" = x
test "$(printf '<img src="y">' | "$@" "$prefix/root/bin/assetsift")" = y
echo "installed and ran from $prefix/root"

if command -v dpkg-deb >/dev/null; then
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$prefix/package" >/dev/null
    package=$(ls "$prefix"/package/*.deb)
    contents=$(dpkg-deb -c "$package")
    for file in bin/linksift bin/assetsift share/man/man1/linksift.1.gz share/man/man1/assetsift.1.gz \
                share/doc/linksift/copyright share/doc/linksift/changelog.Debian.gz; do
        echo "$contents" | grep -q "\./usr/$file\$" || { echo "missing from the package: /usr/$file"; exit 1; }
    done
    echo "packaged: $(basename "$package")"
    if command -v lintian >/dev/null; then
        report=$(lintian --pedantic "$package" 2>&1) || true
        echo "$report"
        if echo "$report" | grep -q '^[EW]: '; then
            echo "lintian found errors or warnings"
            exit 1
        fi
        echo "lintian --pedantic: no error, no warning"
    fi
fi
