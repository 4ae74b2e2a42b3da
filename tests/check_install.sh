#!/bin/sh
# Installs the build into a scratch prefix and checks that the programs,
# sift-dask with its modules, their manual pages and the copyright files
# land where users look for them, and that they run from there; then, where
# dpkg-deb is at hand, that the two Debian packages, linksift and sift-dask,
# hold between them the same files as the install, and, where lintian is,
# that lintian --pedantic finds no error and no warning in either.
# Arguments after the build directory are a command that runs the target's
# programs (a cross build's emulator).
set -eu
build=$1
shift
source=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
root=$prefix/root
cmake --install "$build" --prefix "$root" >/dev/null
for tool in linksift assetsift sift-dask; do
    test -x "$root/bin/$tool"
    test -f "$root/share/man/man1/$tool.1.gz" || test -f "$root/share/man/man1/$tool.1"
done
# The two programs' pages, made from one template, are each its own
# program's, with nothing of the template left.
for tool in linksift assetsift; do
    page=$root/share/man/man1/$tool.1
    if test -f "$page.gz"; then text=$(gzip -dc "$page.gz"); else text=$(cat "$page"); fi
    title=$(echo "$tool" | tr a-z A-Z)
    printf '%s\n' "$text" | head -n 1 | grep -q "^\.TH $title 1 .* \"$tool [0-9]" &&
        ! printf '%s\n' "$text" | grep -q '@[A-Z_]*@' ||
        { echo "share/man/man1/$tool.1: not the page of $tool"; exit 1; }
done
# The batch program the workers run, off the PATH.
test -x "$root/lib/linksift/sift-batch"
for package in linksift sift-dask; do
    test -f "$root/share/doc/$package/copyright"
done
# Installed, sift-dask runs the system's Python 3, not the first on the PATH.
test "$(head -n 1 "$root/bin/sift-dask")" = '#!/usr/bin/python3'
for module in "$source"/cluster/sift_dask/*.py; do
    test -f "$root/share/sift-dask/sift_dask/$(basename "$module")" ||
        { echo "not installed: share/sift-dask/sift_dask/$(basename "$module")"; exit 1; }
done
(cd "$root" && find . ! -type d | sort) > "$prefix/installed"

test "$(printf '<a href="x">' | "$@" "$root/bin/linksift")" = x
test "$(printf '<img src="y">' | "$@" "$root/bin/assetsift")" = y
if /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
    # From another directory, one scan at a time on this machine, finding
    # the installed linksift first on the PATH; no compiled modules left in
    # the prefix.
    printf '<a href="z">' > "$prefix/page.html"
    export PYTHONDONTWRITEBYTECODE=1
    (cd "$prefix" && "$root/bin/sift-dask" --help) | grep -q '^usage: sift-dask'
    # Reached through a link, it finds its modules from where it really is.
    ln -s "$root/bin/sift-dask" "$prefix/sift-dask"
    "$prefix/sift-dask" --help | grep -q '^usage: sift-dask'
    status=0
    values=$(cd "$prefix" && PATH="$root/bin:$PATH" timeout 120 "$root/bin/sift-dask" --workers 1 page.html) ||
        status=$?
    test "$status" = 0 && test "$values" = z ||
        { echo "installed sift-dask --workers 1 page.html: status $status, printed '$values', not z"; exit 1; }
else
    echo "installed sift-dask not run: /usr/bin/python3 cannot import distributed (python3-distributed)"
fi
echo "installed and ran from $root"

if command -v dpkg-deb >/dev/null; then
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$prefix/package" >/dev/null
    linksift=$(ls "$prefix"/package/linksift_*.deb)
    sift_dask=$(ls "$prefix"/package/sift-dask_*_all.deb)
    contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/|./|' | sort; }
    for file in bin/linksift bin/assetsift lib/linksift/sift-batch share/man/man1/linksift.1.gz share/man/man1/assetsift.1.gz \
                share/doc/linksift/copyright share/doc/linksift/changelog.Debian.gz; do
        contents "$linksift" | grep -qx "\./$file" || { echo "missing from $(basename "$linksift"): /usr/$file"; exit 1; }
    done
    for file in bin/sift-dask share/man/man1/sift-dask.1.gz share/sift-dask/sift_dask/__init__.py \
                share/doc/sift-dask/copyright share/doc/sift-dask/changelog.Debian.gz; do
        contents "$sift_dask" | grep -qx "\./$file" || { echo "missing from $(basename "$sift_dask"): /usr/$file"; exit 1; }
    done
    { contents "$linksift"; contents "$sift_dask"; } | sort > "$prefix/packaged"
    if ! cmp -s "$prefix/installed" "$prefix/packaged"; then
        echo "the packages and the install differ (< installed only, > packaged only):"
        diff "$prefix/installed" "$prefix/packaged" || true
        exit 1
    fi
    test "$(dpkg-deb -f "$sift_dask" Architecture)" = all
    # The libraries the batch program reads archives with are the package's
    # dependencies (a build without them links none); the C++ library is
    # not one: the programs link nothing of it.
    needed=$(readelf -d "$build/sift-batch" | awk '/NEEDED/ { print $NF }')
    depends=$(dpkg-deb -f "$linksift" Depends)
    case $depends in
    *libstdc++*) echo "$(basename "$linksift"): Depends: $depends: the C++ library"; exit 1 ;;
    esac
    for pair in libisal.so:libisal2 libdeflate.so:libdeflate0 libbrotlidec.so:libbrotli1; do
        case $needed in
        *"${pair%%:*}"*)
            case $depends in
            *"${pair#*:}"*) ;;
            *) echo "$(basename "$linksift"): Depends: $depends: no ${pair#*:}"; exit 1 ;;
            esac ;;
        esac
    done
    echo "packaged: $(basename "$linksift") $(basename "$sift_dask")"
    if command -v lintian >/dev/null; then
        report=$(lintian --pedantic "$linksift" "$sift_dask" 2>&1) || true
        echo "$report"
        if echo "$report" | grep -q '^[EW]: '; then
            echo "lintian found errors or warnings"
            exit 1
        fi
        echo "lintian --pedantic: no error, no warning"
    fi
fi
