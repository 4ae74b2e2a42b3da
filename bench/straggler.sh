#!/usr/bin/env bash
# cluster/sift-dask with one worker ten times slower than the others beside
# the same run on healthy workers only: wall time of each, interleaved, on
# the pages under DOCS (one run of the program a file, as a user without
# the batch program would run it).
#
#   bench/straggler.sh
#
# Environment: RUNS (rounds, default 3), WORKERS (workers of each cluster,
# default 8), DOCS (a tree of pages, default Rust's documentation), LIMIT
# (pages taken from it, default all), SIFT (the sift-dask commands to time,
# by turns, default this tree's; add an older one to compare), PYTHON (a Python 3 with Dask's
# distributed, default /usr/bin/python3), WORK (scratch directory, default a
# new one under /dev/shm, removed at the end).
#
# The slow worker's linksift runs the program ten times on each file and
# keeps the output of the last: ten times the work a file.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
workers=${WORKERS:-8}
docs=${DOCS:-$(rustc --print sysroot)/share/doc/rust/html}
python=${PYTHON:-/usr/bin/python3}
sift=${SIFT:-$root/cluster/sift-dask}
work=${WORK:-$(mktemp -d /dev/shm/sift-dask-straggler.XXXXXX)}
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel 6 --target linksift >/dev/null
link=$build/linksift

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export DASK_LOGGING__DISTRIBUTED=error

mkdir -p "$work/healthy" "$work/slow"
ln -sf "$link" "$work/healthy/linksift"
cat >"$work/slow/linksift" <<EOF
#!/bin/sh
for i in 1 2 3 4 5 6 7 8 9; do "$link" "\$@" >/dev/null 2>&1; done
exec "$link" "\$@"
EOF
chmod +x "$work/slow/linksift"
(cd "$docs" && find . -name '*.html' -print0 | sort -z) >"$work/all"
head -z -n "${LIMIT:-1000000}" "$work/all" >"$work/list"
echo "pages: $(tr -cd '\0' <"$work/list" | wc -c), workers: $workers, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"

# cluster NAME SLOW: a scheduler and WORKERS workers, SLOW of them slow;
# sets the address in NAME.
cluster() {
    rm -f "$work/$1.json"
    env -C / "$python" -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 0 \
        --no-dashboard --scheduler-file "$work/$1.json" >"$work/$1.log" 2>&1 &
    pids+=($!)
    while [ ! -s "$work/$1.json" ]; do sleep 0.1; done
    for number in $(seq "$workers"); do
        kind=healthy
        [ "$number" -gt "$2" ] || kind=slow
        env -C / PATH="$work/$kind:/usr/bin:/bin" "$python" -m distributed.cli.dask_worker \
            --scheduler-file "$work/$1.json" --nthreads 1 --no-nanny --no-dashboard \
            --host 127.0.0.1 >>"$work/$1.log" 2>&1 &
        pids+=($!)
    done
    "$python" -c '
import sys
from distributed import Client
client = Client(scheduler_file=sys.argv[1], timeout=30)
client.wait_for_workers(int(sys.argv[2]), timeout=120)
print(client.scheduler.address)
client.close()' "$work/$1.json" "$workers" >"$work/$1.address"
}
cluster healthy 0
cluster slow 1

(cd "$docs" && xargs -0 -n1 "$link" <"$work/list") >"$work/expected"
for round in $(seq "$runs"); do
    for one in $sift; do
        for kind in healthy slow; do
            start=$(date +%s.%N)
            (cd "$docs" && "$python" "$one" --scheduler "$(cat "$work/$kind.address")" \
                --from-file "$work/list" -0) >"$work/out"
            end=$(date +%s.%N)
            cmp -s "$work/out" "$work/expected" || { echo "straggler.sh: $one: $kind: output differs" >&2; exit 1; }
            printf '%-8s round %d  %6.1f s  %s\n' "$kind" "$round" "$(echo "$end - $start" | bc)" "$one"
        done
    done
done
