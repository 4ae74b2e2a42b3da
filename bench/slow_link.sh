#!/usr/bin/env bash
# One worker behind a slow link: sift-dask -H on a running cluster of
# WORKERS single-threaded workers on 127.0.0.1, healthy, then with one of
# them limited to RATE (traffic to and from its port, shaped on lo by tc),
# RUNS rounds each, wall time and whether the output matched.
#
#   bench/slow_link.sh [SIFT_DASK [BUILD]]
#
# Needs root (tc on lo); lo's queueing is put back at the end. SIFT_DASK:
# the sift-dask script (default cluster/sift-dask); BUILD: a build
# directory holding linksift and sift-batch (default: build-bench).
# Environment: RUNS (default 3), FILES (pages of Rust's documentation,
# default all), WORKERS (default 14), RATE (default 1mbit), PORT (the slow
# worker's, default 40123), PYTHON (default /usr/bin/python3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
sift_dask=$(cd "$(dirname "${1:-$root/cluster/sift-dask}")" && pwd)/$(basename "${1:-sift-dask}")
build=$(cd "${2:-$root/build-bench}" && pwd)
runs=${RUNS:-3}
workers=${WORKERS:-14}
rate=${RATE:-1mbit}
port=${PORT:-40123}
python=${PYTHON:-/usr/bin/python3}
docs=$(rustc --print sysroot)/share/doc/rust/html
work=$(mktemp -d /dev/shm/sift-slow.XXXXXX)
[ "$(id -u)" = 0 ] || { echo "slow_link.sh: tc on lo needs root" >&2; exit 1; }

pids=()
cleanup() {
    tc qdisc del dev lo root 2>/dev/null || true
    [ "${#pids[@]}" = 0 ] || kill "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export DASK_LOGGING__DISTRIBUTED=error
export DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED=False
export DASK_DISTRIBUTED__ADMIN__TICK__INTERVAL=1s

(cd / && exec "$python" -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 0 \
    --no-dashboard --scheduler-file "$work/scheduler.json" >"$work/scheduler.log" 2>&1) &
pids+=($!)
for _ in $(seq 600); do [ -s "$work/scheduler.json" ] && break; sleep 0.1; done
start_workers() {
    (cd / && exec "$python" -m distributed.cli.dask_worker --scheduler-file "$work/scheduler.json" \
        --nthreads 1 --no-dashboard --host 127.0.0.1 "$@" >>"$work/workers.log" 2>&1) &
    pids+=($!)
}
start_workers --nworkers "$((workers - 1))"
start_workers --nworkers 1 --worker-port "$port"
address=$("$python" -c '
import sys, time
from distributed import Client
client = Client(scheduler_file=sys.argv[1], timeout=30)
client.wait_for_workers(int(sys.argv[2]), timeout=120)
print(client.scheduler.address)
client.close()' "$work/scheduler.json" "$workers")

(cd "$docs" && find . -type f -name '*.html' -print0 | sort -z | head -z -n "${FILES:-999999}") >"$work/list"
(cd "$docs" && xargs -0 cat <"$work/list" >/dev/null)
files=$(tr -cd '\0' <"$work/list" | wc -c)
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "$files pages of Rust's documentation, $workers workers, one of them at $rate"

one_run() {
    (cd "$docs" && /usr/bin/time -f %e -o "$work/time" "$python" "$sift_dask" -H \
        --program "$build/linksift" --scheduler "$address" --from-file "$work/list" -0 \
        >"$work/out" 2>"$work/err") || true
    if [ ! -s "$work/expected" ]; then cp "$work/out" "$work/expected"; fi
    local same=differs
    cmp -s "$work/out" "$work/expected" && [ ! -s "$work/err" ] && same=exact
    echo "$1: $(tail -n 1 "$work/time") s, output $same"
}
for _ in $(seq "$runs"); do one_run healthy; done
tc qdisc add dev lo root handle 1: htb default 10
tc class add dev lo parent 1: classid 1:10 htb rate 100gbit 2>/dev/null
tc class add dev lo parent 1: classid 1:20 htb rate "$rate" ceil "$rate"
for match in sport dport; do
    tc filter add dev lo parent 1: protocol ip u32 match ip "$match" "$port" 0xffff flowid 1:20
done
for _ in $(seq "$runs"); do one_run "slow link"; done
