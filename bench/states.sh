#!/usr/bin/env bash
# CPU time of linksift and assetsift over cat's on one file, in the three
# states the page cache can hold it in, beside an earlier build:
#
#   large   an ext4 (or other disk) file evicted and read back from disk:
#           readahead fills the cache in large folios, mapped 2 MiB a page
#   small   the same file just written by cp: folios of 128 KiB or less,
#           mapped 4 KiB a page
#   tmpfs   the file on /dev/shm
#
#   bench/states.sh          Rust's documentation as one file, and its
#                            link-dense pages (at most 140 bytes a href=")
#   bench/states.sh FILE...  the files named
#
# Environment: RUNS (rounds, default 21), BASELINE (a git revision built and
# timed beside this tree, default HEAD^), CPU (the core to pin every command
# to, default the last), WORK (scratch directory on /dev/shm, removed at the
# end). The large and small copies live in build-bench/bench-data.
#
# Every command of a state runs once a round, in turn; the tables give the
# median of each round's CPU time (user and system) over cat's in the same
# round, with the least and greatest of them. bench/read_floor shows the
# floors: reading as the programs read (touch), and touching every byte of
# the file mapped in place (map).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
runs=${RUNS:-21}
baseline=${BASELINE:-HEAD^}
cpu=${CPU:-$(( $(nproc) - 1 ))}
work=${WORK:-$(mktemp -d /dev/shm/sift-states.XXXXXX)}
[ -n "${WORK:-}" ] || trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel >/dev/null
mkdir -p "$work/baseline-src"
git -C "$root" archive "$baseline" | tar -x -C "$work/baseline-src"
cmake -S "$work/baseline-src" -B "$work/baseline" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/baseline" --parallel >/dev/null
measure=$build/bench/measure
floor=$build/bench/read_floor

data=$build/bench-data
mkdir -p "$data"
corpora=("$@")
if [ ${#corpora[@]} -eq 0 ]; then
    docs=$(rustc --print sysroot)/share/doc/rust/html
    [ -d "$docs" ] || { echo "states.sh: $docs: no such directory" >&2; exit 2; }
    find "$docs" -type f -name '*.html' -print0 | sort -z | xargs -0 cat > "$data/rust.html"
    find "$docs" -type f -name '*.html' -print0 | sort -z |
        LC_ALL=C xargs -0 awk 'BEGIN { RS = "\0" }
            { n = gsub(/href="/, "&"); if (n > 0 && length($0) / n <= 140) printf "%s%c", FILENAME, 0 }' |
        xargs -0 cat > "$data/rust-dense.html"
    corpora=("$data/rust.html" "$data/rust-dense.html")
fi

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), commands pinned to core $cpu"
"$build/bench/scan_path" -v | { read -r path; read -r processor; echo "processor: $processor"; echo "scan path: $path"; }
echo "baseline: $baseline ($(git -C "$root" rev-parse --short "$baseline")), shown as old; this tree as new"
echo "kernel: $(uname -r), data on $(stat -f -c %T "$data"), tmpfs copies on $(stat -f -c %T "$work")"
echo

# The file `$2` in state `$1`, made from `$3` just before it is timed.
make_state() {
    case $1 in
    large)
        cp "$3" "$2"
        sync "$2"
        dd if="$2" iflag=nocache count=0 status=none  # posix_fadvise(POSIX_FADV_DONTNEED)
        cat "$2" > /dev/null ;;
    small | tmpfs)
        cp "$3" "$2" ;;
    esac
}

for corpus in "${corpora[@]}"; do
    name=$(basename "$corpus" .html)
    echo "## $corpus, $(stat -c %s "$corpus") bytes"
    echo
    echo "| command | large | small | tmpfs |"
    echo "|---|---|---|---|"
    declare -A cell=()
    labels=()
    for state in large small tmpfs; do
        file=$data/$state-$name.html
        [ "$state" != tmpfs ] || file=$work/$state-$name.html
        make_state "$state" "$file" "$corpus"
        commands=("cat $file" "$floor touch $file" "$floor map $file"
                  "$work/baseline/linksift $file" "$build/linksift $file"
                  "$work/baseline/assetsift $file" "$build/assetsift $file"
                  "cat $file | $work/baseline/linksift" "cat $file | $build/linksift")
        labels=("cat (CPU time)" "read_floor touch" "read_floor map"
                "linksift, old" "linksift, new" "assetsift, old" "assetsift, new"
                "cat FILE \| linksift, old" "cat FILE \| linksift, new")
        i=0
        while IFS=$'\t' read -r figures _; do
            read -r _ _ _ seconds ratio least greatest <<< "$figures"
            if [ $i -eq 0 ]; then
                cell[$i,$state]=$(awk -v s="$seconds" 'BEGIN { printf "%.1f ms", s * 1000 }')
            else
                cell[$i,$state]=$(awk -v m="$ratio" -v l="$least" -v g="$greatest" \
                    'BEGIN { printf "%.2f (%.2f to %.2f)", m, l, g }')
            fi
            i=$((i + 1))
        done < <(taskset -c "$cpu" "$measure" "$runs" "${commands[@]}")
        [ "$state" = tmpfs ] && rm -f "$file"
    done
    for i in "${!labels[@]}"; do
        echo "| ${labels[$i]} | ${cell[$i,large]} | ${cell[$i,small]} | ${cell[$i,tmpfs]} |"
    done
    unset cell
    echo
done
echo "The large and small copies are left in $data; rm $data/large-* $data/small-* removes them." >&2
