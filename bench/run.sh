#!/usr/bin/env bash
# Speed and memory of linksift and assetsift beside cat and the usual tools.
#
#   bench/run.sh           a generated corpus of pages like real HTML
#   bench/run.sh dense     a generated corpus of link-dense index pages
#   bench/run.sh rust      Rust's documentation (the pages under
#                          $(rustc --print sysroot)/share/doc/rust/html)
#   bench/run.sh rust-dense   its link-dense pages: those with at most 140
#                          bytes a href="
#   bench/run.sh DIR       the HTML files under DIR, concatenated
#
# Environment: RUNS (rounds, default 21), SIZE (bytes of generated corpus,
# default 256 MiB), WORK (scratch directory, default a new one under
# /dev/shm, removed at the end), BASELINE (a git revision: its programs are
# built too and timed beside these, in the same rounds).
#
# The first table also times bench/read_floor, the floor under any scan:
# the corpus read as the programs read it, with every byte looked at once
# more (touch) or every position tested for two bytes (pairs).
#
# Every command in a table runs once a round, in turn, so that they share
# the machine's state; medians are shown, of wall time and of CPU time (user
# and system; for a pipe, of the program after the bar alone). Output goes
# to /dev/null, except for grep and rg, which write to a file in memory:
# with /dev/null as output, grep stops at its first match.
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

programs=("$link" "$asset")
if [ -n "${BASELINE:-}" ]; then
    mkdir -p "$work/baseline-src"
    git -C "$root" archive "$BASELINE" | tar -x -C "$work/baseline-src"
    cmake -S "$work/baseline-src" -B "$work/baseline" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$work/baseline" --parallel >/dev/null
    programs+=("$work/baseline/linksift" "$work/baseline/assetsift")
fi

# The corpus lives on disk beside the build, not in memory, as users' files
# do; it is kept there for later runs and read once first so that every
# command finds it cached.
data=$build/bench-data
mkdir -p "$data"
case "${1:-}" in
"")
    corpus=$data/generated.html
    what="generated pages"
    [ -f "$corpus" ] && [ "$(stat -c %s "$corpus")" -ge "$size" ] || "$make_corpus" pages "$size" > "$corpus"
    ;;
dense)
    corpus=$data/dense.html
    what="generated link-dense index pages"
    [ -f "$corpus" ] && [ "$(stat -c %s "$corpus")" -ge "$size" ] || "$make_corpus" dense "$size" > "$corpus"
    ;;
rust | rust-dense)
    docs=$(rustc --print sysroot)/share/doc/rust/html
    [ -d "$docs" ] || { echo "run.sh: $docs: no such directory" >&2; exit 2; }
    if [ "$1" = rust ]; then
        corpus=$data/rust.html
        what="Rust's documentation ($docs)"
        find "$docs" -type f -name '*.html' -print0 | sort -z | xargs -0 cat > "$corpus"
    else
        corpus=$data/rust-dense.html
        what="the pages of Rust's documentation with at most 140 bytes a href=\""
        find "$docs" -type f -name '*.html' -print0 | sort -z |
            LC_ALL=C xargs -0 awk 'BEGIN { RS = "\0" }
                { n = gsub(/href="/, "&"); if (n > 0 && length($0) / n <= 140) printf "%s%c", FILENAME, 0 }' |
            xargs -0 cat > "$corpus"
    fi
    ;;
*)
    corpus=$data/real.html
    what="the HTML files under $1"
    find "$1" -type f -name '*.html' -print0 | sort -z | xargs -0 cat > "$corpus"
    ;;
esac
bytes=$(stat -c %s "$corpus")
cat "$corpus" > /dev/null
hrefs=$(grep -o 'href="' "$corpus" | wc -l)
srcs=$(grep -o 'src="' "$corpus" | wc -l)

echo "corpus: $what, $bytes bytes:"
echo "$hrefs href=\" (one every $(( bytes / (hrefs > 0 ? hrefs : 1) )) bytes), $srcs src=\""
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
"$build/bench/scan_path" -v | { read -r path; read -r cpu; echo "processor: $cpu"; echo "scan path: $path"; }
[ -z "${BASELINE:-}" ] || echo "baseline: $BASELINE, its programs shown as baseline/NAME"
echo

shorten() { sed "s|$build/||g; s|$data/||g; s|$work/||g"; }

# table ROUNDS COMMAND...: medians and ratios to the first command
table() {
    local rounds=$1
    shift
    echo "| command | wall | CPU | speed | wall over cat | CPU over cat | its range, round by round |"
    echo "|---|---|---|---|---|---|---|"
    "$measure" "$rounds" "$@" | awk -v bytes="$bytes" '
        NR == 1 { base = $1; base_cpu = $4 }
        { cmd = $0; sub(/^[^\t]*\t/, "", cmd); gsub(/\|/, "\\|", cmd)
          printf "| %-52s | %8.1f ms | %8.1f ms | %6.0f MB/s | %6.2fx | %6.2fx | %.2f to %.2f |\n", cmd, $1 * 1000,
                 $4 * 1000, bytes / $1 / 1e6, $1 / base, $5, $6, $7 }' | shorten
}

echo "File argument, output to /dev/null; below the programs' floor, what"
echo "reading the corpus as they do and looking at every byte once more costs,"
echo "and testing every position for two bytes as the prefilter does:"
echo
commands=("cat $corpus" "$build/bench/read_floor touch $corpus" "$build/bench/read_floor pairs $corpus")
for program in "${programs[@]}"; do commands+=("$program $corpus"); done
table "$runs" "${commands[@]}"
echo
echo "Piped input:"
echo
commands=("cat $corpus | cat")
for program in "${programs[@]}"; do commands+=("cat $corpus | $program"); done
table "$runs" "${commands[@]}"
echo

peers=()
command -v grep >/dev/null && peers+=("grep -o 'href=\"[^\"]*\"' $corpus > $work/peer.out")
command -v rg >/dev/null && peers+=("rg -o 'href=\"[^\"]*\"' $corpus > $work/peer.out")
echo "The byte-at-a-time model and the peers (fewer rounds, over the same cat):"
echo
table "$(( runs < 5 ? runs : 5 ))" "cat $corpus" "$model href $corpus" "${peers[@]}"
echo

# One process a file over many small pages: start-up cost.
small=$work/small
mkdir -p "$small"
"$make_corpus" small "$small" 2000
echo "One process a file, 2000 small pages ($(du -sb "$small" | cut -f1) bytes):"
echo
echo "| command | wall | per file | over cat |"
echo "|---|---|---|---|"
commands=("find $small -type f -print0 | xargs -0 -n1 cat")
for program in "${programs[@]}"; do commands+=("find $small -type f -print0 | xargs -0 -n1 $program"); done
"$measure" "$(( runs < 7 ? runs : 7 ))" "${commands[@]}" | awk '
    NR == 1 { base = $1 }
    { cmd = $0; sub(/^[^\t]*\t/, "", cmd); gsub(/\|/, "\\|", cmd)
      printf "| %-58s | %8.1f ms | %6.1f us | %6.2fx |\n", cmd, $1 * 1000, $1 / 2000 * 1e6, $1 / base }' |
    shorten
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
