#!/usr/bin/env bash
# The batch program reading a crawl archive on one core, beside the
# inflaters alone on the same file: CPU time (user + system) and peak
# memory of each, in interleaved rounds, and records a second. Then peak
# memory on two archives made here: one 1 GiB record (a chunked,
# gzip-encoded body in a gzip member) and 2 GiB of records in one member.
#
#   bench/warc_inflate.sh ARCHIVE [BUILD]
#
# ARCHIVE: a gzip WARC file, such as wget's --warc-file crawl of Rust's
# documentation served on 127.0.0.1. BUILD: a build directory holding
# sift-batch (default: build-bench, configured and built here). Environment: RUNS (rounds, default 5), CPU
# (the core, default 2), WORK (scratch directory for the big archives,
# default a new one under /tmp, removed at the end), BIG=0 to leave them out.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
archive=$1
build=${2:-}
runs=${RUNS:-5}
cpu=${CPU:-2}
if [ -z "$build" ]; then
    build=$root/build-bench
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --parallel 6 --target sift-batch >/dev/null
fi
batch=$(cd "$build" && pwd)/sift-batch
work=${WORK:-$(mktemp -d /tmp/sift-warc.XXXXXX)}
[[ -n ${WORK:-} ]] || trap 'rm -rf "$work"' EXIT

grep -m1 'model name' /proc/cpuinfo
awk '/^cpu family/ { f = $4 } /^model\t/ { m = $3 } END { print "family " f " model " m }' /proc/cpuinfo

cat "$archive" > /dev/null  # into the page cache
printf '%s\0' "$archive" > "$work/names"
records=$("$batch" linksift --warc --records < "$work/names" | wc -l)
echo "$(basename "$archive"): $(stat -c %s "$archive") bytes, $records records; one core ($cpu), $runs rounds"

declare -A commands=(
    [sift-batch --warc -H]="$batch linksift --warc -H --index-fd 3 < $work/names 3>/dev/null"
    [sift-batch --warc --records]="$batch linksift --warc --records < $work/names"
    [igzip -dc]="igzip -dc $archive"
    [libdeflate-gunzip -c]="libdeflate-gunzip -c $archive"
    [zcat]="zcat $archive"
)
order=("sift-batch --warc -H" "sift-batch --warc --records" "igzip -dc" "libdeflate-gunzip -c" "zcat")
declare -A cpu_times memory
for ((round = 0; round < runs; round++)); do
    for name in "${order[@]}"; do
        command -v "${name%% *}" > /dev/null || [[ $name == sift-batch* ]] || continue
        out=$( { /usr/bin/time -f '%U %S %M' taskset -c "$cpu" sh -c "${commands[$name]} > /dev/null"; } 2>&1 | tail -1)
        read -r user system peak <<< "$out"
        cpu_times[$name]+="$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }') "
        memory[$name]+="$peak "
    done
done
range() { tr ' ' '\n' | grep . | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1; v[NR] = $1 } END { printf "%s (%s to %s)", v[int((NR + 1) / 2)], lo, hi }'; }
printf '%-28s %-24s %-20s %s\n' command "CPU s, median (range)" "records a second" "peak KiB (range)"
for name in "${order[@]}"; do
    [[ -n ${cpu_times[$name]:-} ]] || continue
    median=$(echo "${cpu_times[$name]}" | range | cut -d' ' -f1)
    printf '%-28s %-24s %-20s %s\n' "$name" "$(echo "${cpu_times[$name]}" | range)" \
        "$(awk -v r="$records" -v m="$median" 'BEGIN { printf "%d", r / m }')" "$(echo "${memory[$name]}" | range)"
done

[[ ${BIG:-1} == 0 ]] && exit 0
python3 "$root/bench/make_big_archives.py" "$work"
for big in one-record.warc.gz one-member.warc.gz; do
    printf '%s\0' "$work/$big" > "$work/names"
    out=$( { /usr/bin/time -f '%U %S %M' "$batch" linksift --warc -H --index-fd 3 < "$work/names" 3>/dev/null > /dev/null; } 2>&1 | tail -1)
    read -r user system peak <<< "$out"
    echo "$big ($(stat -c %s "$work/$big") bytes): peak $peak KiB, CPU $(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }') s"
done
