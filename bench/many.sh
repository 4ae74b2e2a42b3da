#!/usr/bin/env bash
# Many files, side by side in one run: ripgrep on its own threads, the
# stream form (find -exec cat + | linksift), xargs starting linksift once a
# file on every core, sift-batch over the list (one process, and xargs
# running batches of 1000 on every core), and sift-dask -H on its own local
# cluster and on a running one of 14 workers started here on 127.0.0.1.
# Wall time (median and range), files and output bytes a second, CPU time
# a file, every process counted: the command's own and its children's
# (/usr/bin/time), and for the running cluster the CPU its scheduler and
# workers and their children spent during the command; for those rows the
# client's own CPU and the scheduler's are shown apart too, a file each (a
# scheduler that relayed values would spend more as they grow); and the
# load average before each run, lowest and highest.
#
#   bench/many.sh [SIFT_DASK [BUILD]]
#
# SIFT_DASK: the sift-dask script (default cluster/sift-dask); its rows are
# left out, with the reason, where it takes no -H. BUILD: a build directory
# holding linksift and sift-batch (default: build-bench, configured and
# built here).
#
# Environment: BASELINE (a revision: its sift-dask rows run too, in turn
# with this tree's in every round), RUNS (rounds, default 3), PAGES
# (generated pages, default 200000), WORKERS (workers of the running
# cluster, default 14), PORT (the scheduler's port, its workers' and their
# nannies' the 99 and the 100 past it; default any free ones), CORPORA
# (default "rust short"; rust8: Rust's documentation eight times over, by a
# list naming each page eight times, without the rows that walk the
# directory themselves), SINKS (where each command writes: file, one file
# on tmpfs, the default; null, /dev/null, where sendfile costs nothing;
# pipe, a pipe into wc -c; several, as "null pipe": a table each, in the
# same rounds, the bytes of null taken from the others), ROWS (an extended
# regular expression: only the commands whose row names match, e.g.
# 'running'), CORES (core counts, e.g. 3,8,15: rows of rg -o -H and
# sift-dask -H on this machine, each pinned to that many cores by
# taskset), PYTHON (a Python 3 with Dask's distributed; default the first
# of /usr/bin/python3 and python3 that has it), WORK (scratch directory,
# default a new one under /dev/shm, removed at the end).
#
# Corpora: Rust's documentation, $(rustc --print sysroot)/share/doc/rust/html
# (48,625 pages), from the page cache after a first read; and PAGES short
# generated pages of about 2 KB (make_corpus short) on tmpfs. The output's
# size and bytes a second are shown, and for the running cluster's rows
# its steady rate too.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
sift_dask=${1:-$root/cluster/sift-dask}
build=${2:-}
runs=${RUNS:-3}
pages=${PAGES:-200000}
workers=${WORKERS:-14}
port=${PORT:-0}
corpora=${CORPORA:-rust short}
sinks=${SINKS:-file}
work=${WORK:-$(mktemp -d /dev/shm/sift-many.XXXXXX)}
cores=$(nproc)

if [ -z "$build" ]; then
    build=$root/build-bench
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --parallel 6 >/dev/null
fi
build=$(cd "$build" && pwd)
sift_dask=$(cd "$(dirname "$sift_dask")" && pwd)/$(basename "$sift_dask")
link=$build/linksift
batch=$build/sift-batch
make_corpus=$build/bench/make_corpus
for program in "$link" "$batch"; do
    [ -x "$program" ] || { echo "many.sh: $program: not built" >&2; exit 1; }
done

. "$root/bench/dask_python.sh"

scheduler_pid= worker_pid= address=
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

# start_cluster N: a scheduler and N single-threaded workers on 127.0.0.1,
# started from another directory, without the workers' sampling of their
# stacks and with the engine's tick once a second, as man sift-dask
# advises; sets address.
start_cluster() {
    export DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED=False
    export DASK_DISTRIBUTED__ADMIN__TICK__INTERVAL=1s
    rm -f "$work/scheduler.json"
    local ports=()
    [ "$port" = 0 ] || ports=(--worker-port "$((port + 1)):$((port + 99))"
                              --nanny-port "$((port + 100)):$((port + 199))")
    (cd / && exec "$python" -m distributed.cli.dask_scheduler --host 127.0.0.1 --port "$port" \
        --no-dashboard --scheduler-file "$work/scheduler.json" >"$work/scheduler.log" 2>&1) &
    scheduler_pid=$!
    for _ in $(seq 600); do [ -s "$work/scheduler.json" ] && break; sleep 0.1; done
    (cd / && exec "$python" -m distributed.cli.dask_worker --scheduler-file "$work/scheduler.json" \
        --nworkers "$1" --nthreads 1 --no-dashboard --host 127.0.0.1 "${ports[@]}" \
        >"$work/worker.log" 2>&1) &
    worker_pid=$!
    address=$("$python" -c '
import sys
from distributed import Client
client = Client(scheduler_file=sys.argv[1], timeout=30)
client.wait_for_workers(int(sys.argv[2]), timeout=120)
print(client.scheduler.address)
client.close()' "$work/scheduler.json" "$1")
}

# tree_cpu PID...: CPU seconds of these processes and all their
# descendants: each one's own time and that of its children it has waited
# for (so each ended process is counted once, in its parent).
tree_cpu() {
    # A process may end between the glob and its read: cat then fails.
    { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v roots="$*" -v hz="$(getconf CLK_TCK)" '
        { pid = $1; sub(/^.*\) /, ""); parent[pid] = $2; cpu[pid] = $12 + $13 + $14 + $15 }
        END {
            n = split(roots, r, " "); for (i = 1; i <= n; ++i) keep[r[i]] = 1
            for (changed = 1; changed;) {
                changed = 0
                for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 }
            }
            for (p in keep) total += cpu[p]
            printf "%.2f\n", total / hz
        }'
}

# one_run DIR CLUSTER SINK COMMAND: runs COMMAND by sh in DIR, its output
# into SINK (file, null or pipe); prints wall seconds, CPU seconds, bytes
# written (0 into null), the command's own CPU seconds and the scheduler's.
one_run() {
    local dir=$1 cluster=$2 sink=$3 command=$4 before=0 after=0 sched_before=0 sched_after=0
    local bytes=0
    case $sink in
    null) command="$command >/dev/null" ;;
    pipe) command="{ $command; } | wc -c" ;;
    esac
    [ "$cluster" = 0 ] || before=$(tree_cpu "$scheduler_pid" "$worker_pid")
    [ "$cluster" = 0 ] || sched_before=$(tree_cpu "$scheduler_pid")
    if ! (cd "$dir" && /usr/bin/time -f '%e %U %S' -o "$work/time" sh -c "$command" \
            >"$work/out" 2>"$work/err"); then
        echo "many.sh: failed: $command" >&2
        head -5 "$work/err" >&2
    fi
    [ "$cluster" = 0 ] || after=$(tree_cpu "$scheduler_pid" "$worker_pid")
    [ "$cluster" = 0 ] || sched_after=$(tree_cpu "$scheduler_pid")
    case $sink in
    file) bytes=$(stat -c %s "$work/out") ;;
    pipe) bytes=$(tr -cd 0-9 <"$work/out") ;;
    esac
    tail -n 1 "$work/time" | awk -v before="$before" -v after="$after" -v bytes="$bytes" \
        -v sched="$(awk -v a="$sched_after" -v b="$sched_before" 'BEGIN { print a - b }')" \
        '{ printf "%s %.2f %s %.2f %.2f\n", $1, $2 + $3 + after - before, bytes, $2 + $3, sched }'
    rm -f "$work/out"
}

# table DIR FILES: the commands in names[], commands[] and clusters[] (1:
# on the running cluster), RUNS rounds of them in turn, each into every
# sink of SINKS; a table a sink, a row a command. A command's @LIST@ is the
# list of names. For the running cluster's rows each round runs the command
# on the first name alone as well: "steady" is the difference, what the
# files cost past connecting and the engine's import, as files and output
# bytes a second and CPU a file. With BASELINE the trees' rows alternate,
# and each row of the cluster first runs once on one name unmeasured: a
# tree's first run after the other's sends its package to the workers.
table() {
    local dir=$1 files=$2 i round sink
    for i in "${!commands[@]}"; do
        for sink in $sinks; do
            : >"$work/row-$i-$sink"; : >"$work/one-$i-$sink"; : >"$work/load-$i-$sink"
        done
    done
    for round in $(seq "$runs"); do
        for i in "${!commands[@]}"; do
            for sink in $sinks; do
                if [ "${clusters[$i]}" = 1 ] && [ -n "${BASELINE:-}" ]; then
                    one_run "$dir" 1 null "${commands[$i]//@LIST@/$work/one.list}" >/dev/null
                fi
                cut -d' ' -f1 /proc/loadavg >>"$work/load-$i-$sink"
                one_run "$dir" "${clusters[$i]}" "$sink" "${commands[$i]//@LIST@/$list}" \
                    >>"$work/row-$i-$sink"
                [ "${clusters[$i]}" = 0 ] ||
                    one_run "$dir" 1 "$sink" "${commands[$i]//@LIST@/$work/one.list}" \
                        >>"$work/one-$i-$sink"
            done
        done
    done
    for sink in $sinks; do
        case $sink in
        file) echo "Into one file on tmpfs:" ;;
        null) echo "Into /dev/null:" ;;
        pipe) echo "Into a pipe, through wc -c:" ;;
        esac
        echo
        echo "| command | wall, median (range) | files/s | output/s | CPU a file | steady: files/s, output/s, CPU a file | client, scheduler CPU a file | output | load |"
        echo "|---|---|---|---|---|---|---|---|---|"
        for i in "${!commands[@]}"; do
            local cpu steady=- apart=- bytes=0 other
            for other in $sinks; do
                [ "$bytes" != 0 ] || bytes=$(median 3 <"$work/row-$i-$other")
            done
            cpu=$(median 2 <"$work/row-$i-$sink")
            [ "${clusters[$i]}" = 0 ] || apart=$(awk -v files="$files" \
                -v client="$(median 4 <"$work/row-$i-$sink")" \
                -v sched="$(median 5 <"$work/row-$i-$sink")" \
                'BEGIN { printf "%.1f us, %.1f us", client / files * 1e6, sched / files * 1e6 }')
            if [ "${clusters[$i]}" = 1 ]; then
                steady=$(awk -v files="$files" -v bytes="$bytes" \
                    -v wall="$(median 1 <"$work/row-$i-$sink")" \
                    -v wall1="$(median 1 <"$work/one-$i-$sink")" -v cpu="$cpu" \
                    -v cpu1="$(median 2 <"$work/one-$i-$sink")" 'BEGIN {
                        printf "%.0f, %s, %.1f us", (files - 1) / (wall - wall1),
                            bytes ? sprintf("%.0f MB/s", bytes / (wall - wall1) / 1e6) : "-",
                            (cpu - cpu1) / (files - 1) * 1e6 }')
            fi
            sort -n "$work/row-$i-$sink" | awk -v name="${names[$i]}" -v files="$files" \
                -v cpu="$cpu" -v steady="$steady" -v apart="$apart" -v bytes="$bytes" \
                -v load="$(sort -n "$work/load-$i-$sink" | sed -n '1p;$p' | paste -sd-)" '
                { wall[NR] = $1 }
                END {
                    m = int((NR + 1) / 2)
                    printf "| %s | %.2f s (%.2f-%.2f) | %.0f | %s | %.1f us | %s | %s | %s | %s |\n",
                        name, wall[m], wall[1], wall[NR], files / wall[m],
                        bytes ? sprintf("%.0f MB/s", bytes / wall[m] / 1e6) : "-",
                        cpu / files * 1e6, steady, apart,
                        bytes ? sprintf("%.0f MB", bytes / 1e6) : "files", load
                }'
        done
        echo
    done
}

# median K: the median of column K of the lines on standard input.
median() {
    sort -n -k"$1" | awk -v k="$1" '{ c[NR] = $k } END { print c[int((NR + 1) / 2)] }'
}

# Whether this sift-dask takes -H, tried on one page on a local cluster of
# one worker.
dask_reason=
if [ -z "$python" ]; then
    dask_reason="no python3 with Dask's distributed (python3-distributed)"
else
    mkdir -p "$work/probe"
    printf '<a href="x">' >"$work/probe/page.html"
    probe=$(cd "$work/probe" && timeout 120 "$python" "$sift_dask" --program "$link" --workers 1 -H page.html 2>&1) ||
        dask_reason="$sift_dask does not run with -H: $(echo "$probe" | tail -n 1)"
    [ -n "$dask_reason" ] || [ "$probe" = "page.html:x" ] ||
        dask_reason="$sift_dask -H printed '$probe', not page.html:x"
fi

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $cores cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$python" ] || echo "dask: $("$python" -c 'import distributed; print(distributed.__version__)'), $("$python" --version)"
echo "ripgrep: $(rg --version | head -n 1)"
echo

[ -n "$dask_reason" ] || start_cluster "$workers"

trees=(":$sift_dask")
if [ -n "${BASELINE:-}" ]; then
    mkdir -p "$work/baseline"
    git -C "$root" archive "$BASELINE" cluster | tar -x -C "$work/baseline"
    trees+=(" ($BASELINE):$work/baseline/cluster/sift-dask")
fi

# sift-batch reads its names on standard input: xargs hands each batch of
# names to this, which feeds them to one.
cat >"$work/batch-of" <<EOF
#!/bin/bash
printf '%s\\0' "\$@" | $batch linksift -H --index-fd 3 3>/dev/null
EOF
chmod +x "$work/batch-of"

for corpus in $corpora; do
    case $corpus in
    rust | rust8)
        dir=$(rustc --print sysroot)/share/doc/rust/html
        title="Rust's documentation"
        [ "$corpus" = rust ] || title="$title eight times over"
        ;;
    short)
        dir=$work/short
        title="$pages generated pages of about 2 KB"
        if [ ! -d "$dir" ]; then
            mkdir -p "$dir"
            "$make_corpus" short "$dir" "$pages"
        fi
        ;;
    *)
        echo "many.sh: unknown corpus $corpus" >&2
        exit 1
        ;;
    esac
    list=$work/$corpus.list
    (cd "$dir" && find . -type f -name '*.html' -print0 | sort -z) >"$list"
    if [ "$corpus" = rust8 ]; then
        for _ in 1 2 3 4 5 6 7; do cat "$work/rust8.list"; done >"$work/rust8.tail"
        cat "$work/rust8.tail" >>"$list"
        rm "$work/rust8.tail"
    fi
    files=$(tr -cd '\0' <"$list" | wc -c)
    head -z -n 1 "$list" >"$work/one.list"
    bytes=$(cd "$dir" && xargs -0 cat <"$list" | wc -c)
    echo "$title: $files files, $bytes bytes"
    echo

    names=() commands=() clusters=()
    add() { names+=("$1"); clusters+=("$2"); commands+=("$3"); }
    add "rg -o -H 'href=\"[^\"]*' (its own threads)" 0 \
        "rg -o -H -uuu --no-messages -g '*.html' 'href=\"[^\"]*' ."
    add "find -exec cat {} + \\| linksift" 0 "find . -type f -name '*.html' -exec cat {} + | $link"
    add "xargs -0 -n1 -P$cores linksift" 0 "xargs -0 -n1 -P$cores $link < $list"
    add "sift-batch -H, one process" 0 "$batch linksift -H --index-fd 3 3>/dev/null < $list"
    add "xargs -0 -n1000 -P$cores sift-batch -H" 0 "xargs -0 -n1000 -P$cores $work/batch-of < $list"
    if [ -z "$dask_reason" ]; then
        for tree in "${trees[@]}"; do
            label=${tree%%:*} runner=${tree#*:}
            add "sift-dask$label -H, on this machine" 0 \
                "$python $runner --program $link -H --from-file @LIST@ -0"
            add "sift-dask$label -H, running cluster of $workers" 1 \
                "$python $runner --program $link -H --scheduler $address --from-file @LIST@ -0"
            add "sift-dask$label --out, running cluster of $workers" 1 \
                "$python $runner --program $link --out $work/out-$corpus-${#names[@]} --scheduler $address --from-file @LIST@ -0"
        done
    fi
    for n in $(tr , " " <<<"${CORES:-}"); do
        pin="taskset -c 0-$((n - 1))"
        add "rg -o -H, $n cores" 0 "$pin rg -j$n -o -H -uuu --no-messages -g '*.html' 'href=\"[^\"]*' ."
        [ -n "$dask_reason" ] || for tree in "${trees[@]}"; do
            add "sift-dask${tree%%:*} -H, $n cores" 0 \
                "$pin $python ${tree#*:} --program $link -H --from-file @LIST@ -0"
        done
    done
    # Rows that walk the directory themselves see it once, not eight times.
    [ "$corpus" != rust8 ] || for i in "${!names[@]}"; do
        case ${commands[$i]} in
        *@LIST@* | *"$list"*) ;;
        *) unset "names[$i]" "commands[$i]" "clusters[$i]" ;;
        esac
    done
    if [ -n "${ROWS:-}" ]; then
        for i in "${!names[@]}"; do
            echo "${names[$i]}" | grep -Eq -- "$ROWS" || unset "names[$i]" "commands[$i]" "clusters[$i]"
        done
    fi
    # Into the page cache before the first round.
    (cd "$dir" && xargs -0 cat <"$list" >/dev/null)
    table "$dir" "$files"
done
[ -z "$dask_reason" ] || echo "sift-dask rows left out: $dask_reason"
