#!/usr/bin/env bash
# Cost per file of cluster/sift-dask on a local Dask cluster beside
# xargs -0 -n1 -P"$(nproc)", over 2000 small pages and over a few large
# files; and the cost per file against the files in a task, which sets
# sift-dask's default batch.
#
#   bench/dask.sh
#
# Environment: RUNS (rounds, default 5), LARGE (number of large files,
# default 4), LARGE_SIZE (bytes each, default 256 MiB), PYTHON (a Python 3
# with Dask's distributed; default the first of /usr/bin/python3 and
# python3 that has it), WORK (scratch directory, default a new one under
# /dev/shm, removed at the end).
#
# "own cluster" rows are the whole command as a user types it, starting and
# stopping a local cluster of one worker process a core; "running cluster"
# rows hand the work to a cluster started once beforehand with
# `dask scheduler` and `dask worker --nworkers N --nthreads 1`, the shape
# of a cluster on other machines, and so show the cost of the work alone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
runs=${RUNS:-5}
large=${LARGE:-4}
large_size=${LARGE_SIZE:-268435456}
work=${WORK:-$(mktemp -d /dev/shm/sift-dask-bench.XXXXXX)}
cores=$(nproc)

python=${PYTHON:-}
if [ -z "$python" ]; then
    for candidate in /usr/bin/python3 "$(command -v python3 || true)"; do
        if [ -x "$candidate" ] && "$candidate" -c 'import distributed' 2>/dev/null; then
            python=$candidate
            break
        fi
    done
fi
[ -n "$python" ] || { echo "dask.sh: no python3 with Dask's distributed (python3-distributed)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel >/dev/null
measure=$build/bench/measure
make_corpus=$build/bench/make_corpus
link=$build/linksift
sift="$python $root/cluster/sift-dask --program $link"

# A cluster kept running for the "running cluster" rows.
scheduler_pid= worker_pid=
cleanup() {
    [ -z "$worker_pid" ] || kill "$worker_pid" 2>/dev/null || true
    [ -z "$scheduler_pid" ] || kill "$scheduler_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -n "${WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export DASK_LOGGING__DISTRIBUTED=error
"$python" -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 0 --no-dashboard \
    --scheduler-file "$work/scheduler.json" >"$work/scheduler.log" 2>&1 &
scheduler_pid=$!
while [ ! -s "$work/scheduler.json" ]; do sleep 0.1; done
"$python" -m distributed.cli.dask_worker --scheduler-file "$work/scheduler.json" \
    --nworkers "$cores" --nthreads 1 --no-dashboard --host 127.0.0.1 >"$work/worker.log" 2>&1 &
worker_pid=$!
address=$("$python" - "$work/scheduler.json" "$cores" <<'EOF'
import sys
from distributed import Client
client = Client(scheduler_file=sys.argv[1], timeout=30)
client.wait_for_workers(int(sys.argv[2]), timeout=120)
print(client.scheduler.address)
client.close()
EOF
)

# The small pages in memory, as bench/run.sh has them; the large files on
# disk beside the build, read once first so that every command finds them
# cached.
small=$work/small
mkdir -p "$small" "$work/out"
"$make_corpus" small "$small" 2000
find "$small" -type f -print0 | sort -z > "$work/small.list"
data=$build/bench-data
mkdir -p "$data"
: > "$work/large.list"
for i in $(seq 1 "$large"); do
    file=$data/large-$i.html
    [ -f "$file" ] && [ "$(stat -c %s "$file")" -ge "$large_size" ] || "$make_corpus" pages "$large_size" > "$file"
    cat "$file" > /dev/null
    printf '%s\0' "$file" >> "$work/large.list"
done

echo "machine: $cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "dask: $("$python" -c 'import distributed; print(distributed.__version__)'), $("$python" --version)"
echo

# table FILES COMMAND...: median, fastest and cost per file.
table() {
    local files=$1
    shift
    "$measure" "$runs" "$@" | awk -v files="$files" '
        { split($0, f, "\t"); split(f[1], t, " "); cmd = f[2]; gsub(/\|/, "\\|", cmd)
          printf "| %-64s | %8.1f ms | %8.1f ms | %8.1f us |\n", cmd, t[1] * 1000, t[2] * 1000, t[1] / files * 1e6 }' |
        sed "s|$python $root/cluster/sift-dask --program $link|sift-dask|g; s|$build/||g; s|$work/||g; s|$address|ADDRESS|g"
}
header() {
    echo "| command | median | fastest | per file |"
    echo "|---|---|---|---|"
}

one=$small/page-0000.html
echo "Fixed cost: one small page, values to /dev/null:"
echo
echo "| command | median | fastest |"
echo "|---|---|---|"
"$measure" "$runs" "$link $one" "$sift $one" "$sift --scheduler $address $one" | awk '
    { split($0, f, "\t"); split(f[1], t, " ")
      printf "| %-64s | %8.1f ms | %8.1f ms |\n", f[2], t[1] * 1000, t[2] * 1000 }' |
    sed "s|$python $root/cluster/sift-dask --program $link|sift-dask|g; s|$build/||g; s|$work/||g; s|$address|ADDRESS|g"
echo
echo "2000 small pages ($(du -sb "$small" | cut -f1) bytes), values to /dev/null:"
echo
header
table 2000 \
    "xargs -0 -n1 -P$cores $link < $work/small.list" \
    "$sift --from-file $work/small.list -0" \
    "$sift --scheduler $address --from-file $work/small.list -0"
echo
echo "2000 small pages, one output file a page:"
echo
header
rm -rf "$work/out"
table 2000 \
    "xargs -0 -n1 -P$cores sh -c 'exec $link \"\$1\" > \"\$1.links\"' sh < $work/small.list" \
    "$sift --scheduler $address --out $work/out --from-file $work/small.list -0"
rm -rf "$work/out"
find "$small" -name '*.links' -delete
echo
echo "Files per task, 2000 small pages on the running cluster:"
echo
header
batches=()
for batch in 1 4 8 16 32 64 128; do
    batches+=("$sift --scheduler $address --batch $batch --from-file $work/small.list -0")
done
table 2000 "${batches[@]}"
echo
echo "$large large files of $large_size bytes, values to /dev/null:"
echo
header
table "$large" \
    "xargs -0 -n1 -P$cores $link < $work/large.list" \
    "$sift --from-file $work/large.list -0" \
    "$sift --scheduler $address --from-file $work/large.list -0" \
    "$sift --scheduler $address --out $work/out --from-file $work/large.list -0"
