#!/bin/sh
# Configures fresh trees with GoogleTest out of reach, and with the tests
# turned off, and checks that each says so in one line and builds and runs
# both programs, and no test.
set -eu
source=$1
generator=$2
compiler=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
    tree=$1
    line=$2
    shift 2
    cmake -S "$source" -B "$tree" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" "$@" \
        > "$tree.log" 2>&1 || { cat "$tree.log"; exit 1; }
    test "$(grep -c 'without the tests' "$tree.log")" = 1 || { cat "$tree.log"; exit 1; }
    grep -qF -- "$line" "$tree.log" || { cat "$tree.log"; exit 1; }
    cmake --build "$tree" --parallel > "$tree.build.log" 2>&1 || { cat "$tree.build.log"; exit 1; }
    test "$(printf '<a href="x">' | "$tree/linksift")" = x
    test "$(printf '<img src="y">' | "$tree/assetsift")" = y
    test ! -e "$tree/tests/cli_test"
    echo "$tree: $line"
}

check "$work/no-gtest" "-- GoogleTest not found (Debian package libgtest-dev): building the programs without the tests" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
check "$work/testing-off" "-- BUILD_TESTING is OFF: building the programs without the tests" \
    -DBUILD_TESTING=OFF
