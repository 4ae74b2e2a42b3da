#!/usr/bin/env bash
# Speed and memory of linksift and assetsift beside cat and the usual tools.
#
#   bench/run.sh [DIR]     DIR: a directory of real HTML pages to use as the
#                          corpus; without it one is generated.
#
# Environment: RUNS (rounds, default 21), SIZE (bytes of generated corpus,
# default 256 MiB), WORK (scratch directory, default a new one under
# /dev/shm, removed at the end).
#
# Every command in a table runs once a round, in turn, so that they share
# the machine's state; medians are shown. Output goes to /dev/null, except
# for grep and rg, which write to a file in memory: with /dev/null as
# output, grep stops at its first match.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
runs=${RUNS:-21}
size=${SIZE:-268435456}
work=${WORK:-$(mktemp -d /dev/shm/sift-bench.XXXXXX)}
[ -n "${WORK:-}" ] || trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel >/dev/null
measure=$build/bench/measure
make_corpus=$build/bench/make_corpus
link=$build/linksift
asset=$build/assetsift
model=$build/bench/byte_model

# The corpus lives on disk beside the build, not in memory, as users' files
# do; it is read once first so that every command finds it cached.
data=$build/bench-data
mkdir -p "$data"
if [ $# -ge 1 ]; then
    corpus=$data/real.html
    find "$1" -type f -name '*.html' -print0 | sort -z | xargs -0 cat > "$corpus"
    what="real HTML from $1"
else
    corpus=$data/generated.html
    [ -f "$corpus" ] && [ "$(stat -c %s "$corpus")" -ge "$size" ] || "$make_corpus" pages "$size" > "$corpus"
    what="generated pages"
fi
bytes=$(stat -c %s "$corpus")
cat "$corpus" > /dev/null

echo "corpus: $what, $bytes bytes, $(grep -o 'href="' "$corpus" | wc -l) href=\" and $(grep -o 'src="' "$corpus" | wc -l) src=\""
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), scan path: $("$build/bench/scan_path")"
echo

# table BASELINE_LABEL COMMAND...: median, MB/s and ratio to the first
table() {
    "$measure" "$runs" "$@" | awk -v bytes="$bytes" '
        NR == 1 { base = $1 }
        { cmd = $0; sub(/^[^\t]*\t/, "", cmd); gsub(/\|/, "\\|", cmd)
          printf "| %-58s | %8.1f ms | %8.0f MB/s | %6.2fx |\n", cmd, $1 * 1000, bytes / $1 / 1e6, $1 / base }'
}

peers=()
command -v grep >/dev/null && peers+=("grep -o 'href=\"[^\"]*\"' $corpus > $work/peer.out")
command -v rg >/dev/null && peers+=("rg -o 'href=\"[^\"]*\"' $corpus > $work/peer.out")

echo "File argument, output to /dev/null:"
echo
echo "| command | median | speed | over cat |"
echo "|---|---|---|---|"
table "cat $corpus" "$link $corpus" "$asset $corpus" | sed "s|$build/||g; s|$data/||g; s|$work/||g"
echo
echo "Piped input:"
echo
echo "| command | median | speed | over cat |"
echo "|---|---|---|---|"
table "cat $corpus | cat" "cat $corpus | $link" "cat $corpus | $asset" | sed "s|$build/||g; s|$data/||g"
echo
echo "The byte-at-a-time model and the peers (fewer rounds, over the same cat):"
echo
echo "| command | median | speed | over cat |"
echo "|---|---|---|---|"
RUNS_PEERS=$(( runs < 5 ? runs : 5 ))
"$measure" "$RUNS_PEERS" "cat $corpus" "$model href $corpus" "${peers[@]}" | awk -v bytes="$bytes" '
    NR == 1 { base = $1 }
    { cmd = $0; sub(/^[^\t]*\t/, "", cmd); gsub(/\|/, "\\|", cmd)
      printf "| %-58s | %8.1f ms | %8.0f MB/s | %6.2fx |\n", cmd, $1 * 1000, bytes / $1 / 1e6, $1 / base }' |
    sed "s|$build/||g; s|$data/||g; s|$work/||g"
echo

# One process a file over many small pages: start-up cost.
small=$work/small
mkdir -p "$small"
"$make_corpus" small "$small" 2000
echo "One process a file, 2000 small pages ($(du -sb "$small" | cut -f1) bytes):"
echo
echo "| command | median | per file | over cat |"
echo "|---|---|---|---|"
"$measure" "$(( runs < 7 ? runs : 7 ))" \
    "find $small -type f -print0 | xargs -0 -n1 cat" \
    "find $small -type f -print0 | xargs -0 -n1 $link" \
    "find $small -type f -print0 | xargs -0 -n1 $asset" | awk '
    NR == 1 { base = $1 }
    { cmd = $0; sub(/^[^\t]*\t/, "", cmd); gsub(/\|/, "\\|", cmd)
      printf "| %-58s | %8.1f ms | %6.1f us | %6.2fx |\n", cmd, $1 * 1000, $1 / 2000 * 1e6, $1 / base }' |
    sed "s|$build/||g; s|$work/||g"
echo

echo "Peak resident memory:"
echo
echo "| input | linksift | assetsift |"
echo "|---|---|---|"
"$make_corpus" pages 16777216 > "$work/page16.html"
peak() { "$measure" 1 "$@" | awk '{ printf "%.2f MiB", $3 / 1024 }'; }
echo "| a 16 MiB page | $(peak "$link $work/page16.html") | $(peak "$asset $work/page16.html") |"
echo "| a single 1 GiB value, piped | $(peak "$make_corpus value 1073741824 | $link") | $(peak "$make_corpus value 1073741824 | $asset") |"
echo "| a 10 GiB stream of pages, piped | $(peak "$make_corpus pages 10737418240 | $link") | $(peak "$make_corpus pages 10737418240 | $asset") |"
echo "| for scale: cat of the 16 MiB page | $(peak "cat $work/page16.html") | |"
echo "The corpus is left in $corpus ($bytes bytes, $(( bytes / 1048576 )) MiB) for later runs; rm -r $data removes it." >&2
