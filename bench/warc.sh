#!/usr/bin/env bash
# sift-batch --warc on wget's crawl of Rust's documentation, beside the
# inflaters and warcio, on one core and on all of them:
#
#   bench/warc.sh
#
# The crawl: wget's --warc-file of the pages under
# $(rustc --print sysroot)/share/doc/rust/html served by python3's
# http.server on 127.0.0.1, a gzip member a record. It is made once into
# build-bench/bench-data/rust-docs.warc.gz (a few minutes) and kept.
#
# One core (every command pinned to core CPU): CPU time (user and system)
# and peak resident memory of libdeflate-gunzip -c, igzip -dc and zcat to
# /dev/null, of sift-batch --warc -H with linksift's and assetsift's
# pattern, and of warcio (the npm registry's reader, installed into
# build-bench/node) walking every record, each response's payload decoded;
# records a second of CPU. Then warcio's list of the records (type, URI,
# payload length) beside sift-batch --warc --records, record for record,
# and the values of each response whose URI names a file of the docs beside
# those of the file.
# Memory: peak resident memory and CPU time of sift-batch --warc -H on two
# archives made by bench/make_big_archives.py: one 1 GiB record (a chunked,
# gzip-encoded body in a gzip member) and 2 GiB of records in one member.
# All cores: the crawl cut into 16 archives at member boundaries, sift-batch
# over them on one core beside sift-dask --warc -H on this machine, and
# beside xargs -P16 running sift-batch a process an archive, what the
# runner's own costs are measured against. sift-dask runs from a copy of
# the runner with its modules byte-compiled, as the package installs it: a
# source tree under PYTHONDONTWRITEBYTECODE compiles them every run (about
# 20 ms).
#
# Environment: RUNS (rounds, default 5), CPU (the core, default the last),
# CRAWL (an archive to use instead of the one made here), PYTHON (a Python
# 3 with Dask's distributed; default the first of /usr/bin/python3 and
# python3 that has it), WORK (scratch directory, default a new one under
# /dev/shm, removed at the end), BIG=0 to leave out the big archives.
#
# Every command of a table runs once a round, in turn; medians are shown,
# with each round's CPU time over libdeflate-gunzip's in the same round,
# least to greatest.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
runs=${RUNS:-5}
cpu=${CPU:-$(( $(nproc) - 1 ))}
work=${WORK:-$(mktemp -d /dev/shm/sift-warc.XXXXXX)}
server=
cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    [ -n "${WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

for tool in wget node npm libdeflate-gunzip igzip zcat taskset; do
    command -v "$tool" >/dev/null || { echo "warc.sh: $tool: not installed" >&2; exit 2; }
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIFT_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel 8 >/dev/null
measure=$build/bench/measure
batch=$build/sift-batch
link=$build/linksift
node_prefix=$build/node
[ -d "$node_prefix/node_modules/warcio" ] ||
    npm install --prefix "$node_prefix" --no-audit --no-fund --loglevel=error warcio@2.4.11 >/dev/null

data=$build/bench-data
mkdir -p "$data"
crawl=${CRAWL:-$data/rust-docs.warc.gz}
if [ ! -f "$crawl" ]; then
    docs=$(rustc --print sysroot)/share/doc/rust/html
    [ -d "$docs" ] || { echo "warc.sh: $docs: no such directory" >&2; exit 2; }
    echo "making the crawl of $docs into $crawl (a few minutes)"
    python3 -u -m http.server --bind 127.0.0.1 --directory "$docs" 0 >"$work/server.log" 2>&1 &
    server=$!
    port=
    for _ in $(seq 600); do
        port=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\) .*/\1/p' "$work/server.log")
        [ -n "$port" ] && break
        kill -0 "$server" 2>/dev/null || { cat "$work/server.log" >&2; exit 2; }
        sleep 0.1
    done
    [ -n "$port" ] || { echo "warc.sh: the server gave no port" >&2; exit 2; }
    mkdir -p "$work/fetched"
    # Status 8: some page linked to one that is missing.
    status=0
    (cd "$work/fetched" && wget -q --warc-file="$crawl.part" -r -l inf -np --delete-after \
        "http://127.0.0.1:$port/") || status=$?
    kill "$server"
    server=
    [ "$status" -eq 0 ] || [ "$status" -eq 8 ] || { echo "warc.sh: wget failed ($status)" >&2; exit 2; }
    mv "$crawl.part.warc.gz" "$crawl"
fi
cat "$crawl" >/dev/null
printf '%s\0' "$crawl" >"$work/names"

echo "crawl: $crawl, $(stat -c %s "$crawl") bytes"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), one-core commands pinned to core $cpu"
"$build/bench/scan_path" -v | { read -r _; read -r processor; echo "processor: $processor"; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Whether this sift-batch reads archives: its rows are left out if not.
batch_reason=
if ! "$batch" linksift --warc --index-fd 3 -H <"$work/names" 3>/dev/null >"$work/probe" 2>"$work/probe.err"; then
    batch_reason="$batch does not read archives: $(head -n 1 "$work/probe.err")"
fi
records=$(node "$root/bench/warcio_walk.mjs" "$node_prefix" "$crawl" | cut -d' ' -f1)
echo "records: $records (as warcio counts them)"
echo

shorten() { sed "s|$build/||g; s|$data/||g; s|$work/||g; s|$root/||g; s|$(dirname "$crawl")/||g"; }

# table: CPU, CPU over the faster of igzip and libdeflate (medians), the
# round-by-round range over libdeflate-gunzip (the first command), records
# a second of CPU, peak memory.
table() {
    "$measure" "$runs" "$@" >"$work/table"
    local fastest
    fastest=$(awk -F'\t' 'NR <= 2 { split($1, f, " "); if (min == "" || f[4] < min) min = f[4] } END { print min }' \
        "$work/table")
    echo "| command | CPU | over the faster inflater | over libdeflate, round by round | records a second | peak memory |"
    echo "|---|---|---|---|---|---|"
    awk -F'\t' -v fastest="$fastest" -v records="$records" '
        { split($1, f, " "); cmd = $2; gsub(/\|/, "\\|", cmd)
          printf "| %-60s | %7.0f ms | %5.2fx | %.2f to %.2f | %8.0f | %6.1f MiB |\n", cmd, f[4] * 1000,
                 f[4] / fastest, f[6], f[7], records / f[4], f[3] / 1024 }' "$work/table" | shorten
}

rows=("libdeflate-gunzip -c $crawl" "igzip -dc $crawl" "zcat $crawl")
if [ -z "$batch_reason" ]; then
    rows+=("$batch linksift --warc --index-fd 3 -H <$work/names 3>/dev/null"
           "$batch assetsift --warc --index-fd 3 -H <$work/names 3>/dev/null")
fi
rows+=("node $root/bench/warcio_walk.mjs $node_prefix $crawl")
echo "One core (core $cpu), output to /dev/null, $runs rounds:"
echo
table "${rows[@]/#/taskset -c $cpu }"
[ -z "$batch_reason" ] || echo "sift-batch rows left out: $batch_reason"
echo

if [ -z "$batch_reason" ]; then
    node "$root/tests/warcio_records.mjs" "$node_prefix" "$crawl" >"$work/warcio.records"
    "$batch" linksift --warc --records <"$work/names" >"$work/batch.records"
    differing=$(diff "$work/warcio.records" "$work/batch.records" | grep -c '^[<>]' || true)
    echo "warcio's records beside sift-batch --warc --records: $(wc -l <"$work/warcio.records") and" \
        "$(wc -l <"$work/batch.records") records, $differing lines differ"
    diff "$work/warcio.records" "$work/batch.records" | head -n 10 | shorten || true
    echo
    # Each response whose URI names a file of Rust's documentation, as
    # http.server sent it whole: its values beside sift-batch's of the file.
    docs=$(rustc --print sysroot 2>/dev/null)/share/doc/rust/html
    if [ -d "$docs" ]; then
        "$batch" linksift --warc --index-fd 3 -H -Z <"$work/names" 3>/dev/null >"$work/archive.values"
        python3 - "$docs" "$work/batch.records" "$work/files" "$work/file-names" <<'EOF'
import os, sys, urllib.parse
docs, listing, files, names = sys.argv[1:]
paths = {}
with open(listing, "rb") as stream, open(files, "wb") as out:
    for line in stream:
        kind, uri, _ = line.rstrip(b"\n").split(b"\t")
        path = os.fsencode(os.path.join(docs, urllib.parse.unquote_to_bytes(
            urllib.parse.urlsplit(uri).path).decode("latin-1").lstrip("/")))
        if kind == b"response" and os.path.isfile(path):
            out.write(uri + b"\0" + path + b"\0")
            paths[path] = None
with open(names, "wb") as out:
    out.write(b"".join(path + b"\0" for path in paths))
EOF
        "$batch" linksift --index-fd 3 -H -Z <"$work/file-names" 3>/dev/null >"$work/file.values"
        python3 - "$work/files" "$work/archive.values" "$work/file.values" <<'EOF'
import collections, sys
def values(path):
    found = collections.defaultdict(list)
    with open(path, "rb") as stream:
        for line in stream:
            label, _, value = line.partition(b"\0")
            found[label].append(value)
    return found
pairs = open(sys.argv[1], "rb").read().split(b"\0")[:-1]
by_uri, by_file = values(sys.argv[2]), values(sys.argv[3])
uris = dict(zip(pairs[::2], pairs[1::2]))
def same(got, want):
    # A URI fetched more than once has its values once a fetch.
    fetches = len(got) // len(want) if want else 0
    return got == want * max(fetches, 1)
wrong = [uri for uri, path in uris.items() if not same(by_uri.get(uri, []), by_file.get(path, []))]
total = sum(len(by_file.get(path, [])) for path in uris.values())
print("responses served from a file: %d URIs, %d values; %d URIs whose values differ from their file's%s"
      % (len(uris), total, len(wrong), (": " + b" ".join(wrong[:5]).decode("latin-1")) if wrong else ""))
EOF
        echo
    fi
fi

# Memory whatever a record's or a member's size.
if [ -z "$batch_reason" ] && [ "${BIG:-1}" != 0 ]; then
    python3 "$root/bench/make_big_archives.py" "$work"
    echo "Memory (one round each):"
    echo
    echo "| archive | peak memory | CPU |"
    echo "|---|---|---|"
    for big in one-record.warc.gz one-member.warc.gz; do
        printf '%s\0' "$work/$big" >"$work/big-names"
        "$measure" 1 "$batch linksift --warc --index-fd 3 -H <$work/big-names 3>/dev/null" |
            awk -F'\t' -v name="$big" -v size="$(stat -c %s "$work/$big")" '
                { split($1, f, " ")
                  printf "| %s, %d bytes | %6.1f MiB | %7.0f ms |\n", name, size, f[3] / 1024, f[4] * 1000 }'
    done
    rm -f "$work"/one-record.warc.gz "$work"/one-member.warc.gz
    echo
fi

# The crawl cut into 16 archives of about equal size, at member boundaries.
mkdir -p "$work/parts"
python3 - "$crawl" "$work/parts" 16 <<'EOF'
import sys, zlib
data = open(sys.argv[1], "rb").read()
view, parts = memoryview(data), int(sys.argv[3])
# Each member inflated in slices, to find where it ends.
ends, at = [], 0
while at < len(data):
    inflater, fed = zlib.decompressobj(31), at
    while not inflater.eof:
        piece = view[fed:fed + 65536]
        if not piece:
            sys.exit("warc.sh: %s: a member cut at byte %d" % (sys.argv[1], at))
        inflater.decompress(piece)
        fed += len(piece)
    at = fed - len(inflater.unused_data)
    ends.append(at)
edges = [0] + [next(end for end in ends if end >= k * len(data) / parts) for k in range(1, parts)]
edges = sorted(set(edges) | {len(data)})
for n, (start, stop) in enumerate(zip(edges, edges[1:])):
    with open("%s/part%02d.warc.gz" % (sys.argv[2], n), "wb") as out:
        out.write(view[start:stop])
EOF
printf '%s\0' "$work"/parts/*.warc.gz >"$work/part-names"
echo "All cores: the crawl as $(ls "$work/parts" | wc -l) archives cut at member boundaries, $runs rounds (wall time):"
echo

. "$root/bench/dask_python.sh"
dask_reason=
if [ -z "$python" ]; then
    dask_reason="no python3 with Dask's distributed (python3-distributed)"
elif ! "$python" "$root/cluster/sift-dask" --help 2>&1 | grep -q -- '--warc'; then
    dask_reason="sift-dask --help does not mention --warc"
fi
runner=$build/runner
if [ -z "$dask_reason" ]; then
    rm -rf "$runner"
    mkdir -p "$runner"
    cp -r "$root/cluster/sift-dask" "$root/cluster/sift_dask" "$runner/"
    "$python" -m compileall -q "$runner" >/dev/null
fi
rows=()
if [ -z "$batch_reason" ]; then
    rows+=("taskset -c $cpu $batch linksift --warc --index-fd 3 -H <$work/part-names 3>/dev/null")
    rows+=("xargs -0 -P16 -n1 sh -c 'printf \"%s\\0\" \"\$1\" | exec $batch linksift --warc --index-fd 3 -H 3>/dev/null' sh <$work/part-names")
fi
[ -n "$dask_reason" ] ||
    rows+=("$python $runner/sift-dask --program $link --warc -H $(echo "$work"/parts/*.warc.gz)")
if [ ${#rows[@]} -gt 0 ]; then
    echo "| command | wall | fastest | first's wall over this | CPU |"
    echo "|---|---|---|---|---|"
    "$measure" "$runs" "${rows[@]}" | awk -F'\t' '
        { split($1, f, " "); if (NR == 1) base = f[1]; cmd = $2
          sub(/ [^ ]*part00.warc.gz.*/, " PARTS", cmd)
          printf "| %-60s | %7.0f ms | %7.0f ms | %5.2fx | %7.0f ms |\n", cmd, f[1] * 1000, f[2] * 1000,
                 base / f[1], f[4] * 1000 }' |
        shorten
fi
[ -z "$batch_reason" ] || echo "sift-batch row left out: $batch_reason"
[ -z "$dask_reason" ] || echo "sift-dask --warc row skipped: $dask_reason"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
