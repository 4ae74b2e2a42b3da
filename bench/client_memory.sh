#!/usr/bin/env bash
# The peak memory of sift-dask's client over a million names: Rust's
# documentation named 21 times (through 21 links to it, so that the names
# are relative, as a user's are), on a running cluster of 12 and of 24
# workers of one thread on 127.0.0.1, standard output to /dev/null. With
# BASELINE=REV, the runner of revision REV is run in the same rounds, in
# turn with this tree's.
#
#   bench/client_memory.sh
#
# Environment: RUNS (rounds, default 3), WORKERS (worker counts, default
# "12 24"), PORT (the scheduler's port, its workers' and their nannies' the
# 99 and the 100 past it; default any free ones), BASELINE (a revision),
# PYTHON (a Python 3 with Dask's distributed, default /usr/bin/python3),
# WORK (scratch directory, default a new one under /dev/shm, removed at the
# end).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
runs=${RUNS:-3}
counts=${WORKERS:-12 24}
python=${PYTHON:-/usr/bin/python3}
work=${WORK:-$(mktemp -d /dev/shm/sift-dask-memory.XXXXXX)}
docs=$(rustc --print sysroot)/share/doc/rust/html
[ -d "$docs" ] || { echo "client_memory.sh: no Rust documentation at $docs" >&2; exit 1; }
dask_bin=$(dirname "$python")/dask
[ -x "$dask_bin" ] || dask_bin=dask

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel 6 >/dev/null
link=$build/linksift

trees=("this:$root/cluster/sift-dask")
if [ -n "${BASELINE:-}" ]; then
    mkdir -p "$work/baseline"
    git -C "$root" archive "$BASELINE" cluster | tar -x -C "$work/baseline"
    trees=("baseline:$work/baseline/cluster/sift-dask" "${trees[@]}")
fi

scheduler_pid= worker_pid=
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

cd "$work"
mkdir -p names
for copy in $(seq -w 0 20); do ln -sfn "$docs" "names/c$copy"; done
(cd "$docs" && find . -name '*.html' -printf '%P\0') > one.list
"$python" - one.list names/all.list <<'EOF'
import sys
names = open(sys.argv[1], "rb").read().split(b"\0")[:-1]
with open(sys.argv[2], "wb") as out:
    for copy in range(21):
        out.write(b"".join(b"c%02d/%s\0" % (copy, name) for name in names))
EOF
cat names/all.list | tr '\0' '\n' | wc -l | sed 's/^/names: /'
grep -m1 "model name" /proc/cpuinfo | sed 's/^.*: /processor: /'

for workers in $counts; do
    stop_cluster
    ports=()
    [ "${PORT:-0}" = 0 ] || ports=(--worker-port "$((PORT + 1)):$((PORT + 99))"
                                   --nanny-port "$((PORT + 100)):$((PORT + 199))")
    "$dask_bin" scheduler --host 127.0.0.1 --port "${PORT:-0}" --no-dashboard \
        --scheduler-file "$work/scheduler.json" >"$work/scheduler.log" 2>&1 &
    scheduler_pid=$!
    for _ in $(seq 600); do [ -s "$work/scheduler.json" ] && break; sleep 0.1; done
    address=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["address"])' \
              "$work/scheduler.json")
    (cd / && exec "$dask_bin" worker "$address" --nworkers "$workers" --nthreads 1 \
        --no-dashboard --host 127.0.0.1 --local-directory "$work/spool" "${ports[@]}") \
        >"$work/worker.log" 2>&1 &
    worker_pid=$!
    "$python" -c 'import distributed,sys
with distributed.Client(sys.argv[1], timeout=60) as client:
    client.wait_for_workers(int(sys.argv[2]), timeout=120)' "$address" "$workers"
    for round in $(seq "$runs"); do
        for tree in "${trees[@]}"; do
            label=${tree%%:*}
            program=${tree#*:}
            (cd names && /usr/bin/time -o "$work/time" -f "%M %e" "$python" "$program" \
                --scheduler "$address" --program "$link" -0 --from-file all.list \
                >/dev/null 2>"$work/stderr") || { cat "$work/stderr" >&2; exit 1; }
            result=$(tail -1 "$work/time")
            echo "workers $workers round $round $label: peak $(( ${result% *} / 1024 )) MiB," \
                 "${result#* } s"
        done
    done
    rm -f "$work/scheduler.json"
done
