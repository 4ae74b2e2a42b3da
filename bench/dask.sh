#!/usr/bin/env bash
# cluster/sift-dask beside xargs: files per second and CPU per file over
# 2000 small pages for 1 to 16 workers beside xargs -0 -n1 -P with as many
# processes; the cost per file against the files in a task, which sets
# sift-dask's default batch; and values per second through the client, with
# the peak memory of client, scheduler and worker, for one file holding a
# single value of 300 MiB and of 1 GiB.
#
#   bench/dask.sh
#
# Environment: RUNS (rounds, default 5), WORKERS (worker counts, default
# "1 2 4 8 16"), VALUES (sizes in MiB of the single values, default
# "300 1024"), PYTHON (a Python 3 with Dask's distributed; default the first
# of /usr/bin/python3 and python3 that has it), WORK (scratch directory,
# default a new one under /dev/shm, removed at the end).
#
# "own cluster" rows are the whole command as a user types it, starting and
# stopping a local cluster (its workers' CPU counts as the command's);
# "running cluster" rows hand the work to `dask scheduler` and `dask worker
# --nworkers N --nthreads 1` started once beforehand from another
# directory, the shape of a cluster on other machines (CPU: the client's).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
runs=${RUNS:-5}
counts=${WORKERS:-1 2 4 8 16}
values=${VALUES:-300 1024}
work=${WORK:-$(mktemp -d /dev/shm/sift-dask-bench.XXXXXX)}
cores=$(nproc)

. "$root/bench/dask_python.sh"
[ -n "$python" ] || { echo "dask.sh: no python3 with Dask's distributed (python3-distributed)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel 6 >/dev/null
measure=$build/bench/measure
make_corpus=$build/bench/make_corpus
link=$build/linksift
sift="$python $root/cluster/sift-dask --program $link"

scheduler_pid= worker_pid= address=none
stop_cluster() {
    [ -z "$worker_pid" ] || kill "$worker_pid" 2>/dev/null || true
    [ -z "$scheduler_pid" ] || kill "$scheduler_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    scheduler_pid= worker_pid=
}
cleanup() {
    stop_cluster
    [ -n "${WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export DASK_LOGGING__DISTRIBUTED=error
# start_cluster N: a scheduler and N single-threaded workers; sets address.
start_cluster() {
    rm -f "$work/scheduler.json"
    (cd / && exec "$python" -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 0 \
        --no-dashboard --scheduler-file "$work/scheduler.json" >"$work/scheduler.log" 2>&1) &
    scheduler_pid=$!
    while [ ! -s "$work/scheduler.json" ]; do sleep 0.1; done
    (cd / && exec "$python" -m distributed.cli.dask_worker --scheduler-file "$work/scheduler.json" \
        --nworkers "$1" --nthreads 1 --no-dashboard --host 127.0.0.1 >"$work/worker.log" 2>&1) &
    worker_pid=$!
    address=$("$python" -c '
import sys
from distributed import Client
client = Client(scheduler_file=sys.argv[1], timeout=30)
client.wait_for_workers(int(sys.argv[2]), timeout=120)
print(client.scheduler.address)
client.close()' "$work/scheduler.json" "$1")
}

small=$work/small
mkdir -p "$small"
"$make_corpus" small "$small" 2000
find "$small" -type f -print0 | sort -z > "$work/small.list"

echo "machine: $cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "dask: $("$python" -c 'import distributed; print(distributed.__version__)'), $("$python" --version)"
echo

# rows FILES COMMAND...: median time, files per second, CPU per file.
rows() {
    local files=$1
    shift
    echo "| command | median | files/s | CPU per file |"
    echo "|---|---|---|---|"
    "$measure" "$runs" "$@" | awk -v files="$files" '
        { split($0, f, "\t"); split(f[1], t, " "); cmd = f[2]; gsub(/\|/, "\\|", cmd)
          printf "| %-56s | %8.1f ms | %8.0f | %8.1f us |\n", cmd, t[1] * 1000, files / t[1], t[4] / files * 1e6 }' |
        sed "s|$python $root/cluster/sift-dask --program $link|sift-dask|g; s|$build/||g; s|$work/||g; s|$address|ADDRESS|g"
}

echo "2000 small pages ($(du -sb "$small" | cut -f1) bytes), values to /dev/null, own cluster"
echo "of N workers beside xargs -P N:"
echo
commands=()
for n in $counts; do
    commands+=("xargs -0 -n1 -P$n $link < $work/small.list" "$sift --workers $n --from-file $work/small.list -0")
done
rows 2000 "${commands[@]}"
echo

start_cluster "$cores"
echo "The same on a running cluster of $cores workers; one output file a page:"
echo
rm -rf "$work/out"
rows 2000 \
    "xargs -0 -n1 -P$cores $link < $work/small.list" \
    "$sift --scheduler $address --from-file $work/small.list -0" \
    "$sift --scheduler $address --out $work/out --from-file $work/small.list -0"
rm -rf "$work/out"
echo
echo "Files per task, 2000 small pages on the running cluster:"
echo
batches=()
for batch in 1 4 16 64 128; do
    batches+=("$sift --scheduler $address --batch $batch --from-file $work/small.list -0")
done
rows 2000 "${batches[@]}"
stop_cluster
echo

echo "One file holding one value, to /dev/null through the client, on a fresh running"
echo "cluster of one worker for each size; peak resident memory of each process:"
echo
echo "| value | linksift alone | sift-dask | through the client | client | scheduler | worker |"
echo "|---|---|---|---|---|---|---|"
peak() { awk '/VmHWM/ { print int($2 / 1024) }' "/proc/$1/status" 2>/dev/null || echo "?"; }
for mib in $values; do
    file=$work/value-$mib.html
    "$python" -c '
import sys
with open(sys.argv[1], "wb") as out:
    out.write(b"<a href=\"")
    block = b"abcdefghijklmnopqrstuvwxyz0123456789/" * 28339
    left = int(sys.argv[2]) << 20
    while left > 0:
        out.write(block[:left])
        left -= len(block)
    out.write(b"\">")' "$file" "$mib"
    start_cluster 1
    alone=$("$measure" 1 "$link $file" | awk '{ split($0, f, "\t"); split(f[1], t, " "); print t[1] }')
    line=$("$measure" 1 "$sift --scheduler $address $file")
    seconds=$(echo "$line" | awk '{ split($0, f, "\t"); split(f[1], t, " "); print t[1] }')
    client=$(echo "$line" | awk '{ split($0, f, "\t"); split(f[1], t, " "); print int(t[3] / 1024) }')
    worker=$(pgrep -P "$worker_pid" -f multiprocessing.spawn | head -1 || true)
    printf "| %d MiB | %.2f s | %.2f s | %.0f MB/s | %s MiB | %s MiB | %s MiB |\n" "$mib" "$alone" \
        "$seconds" "$(echo "$mib $seconds" | awk '{ print $1 * 1048576 / $2 / 1e6 }')" "$client" \
        "$(peak "$scheduler_pid")" "$(peak "${worker:-$worker_pid}")"
    stop_cluster
    rm -f "$file"
done
