# Sourced by the benchmarks that run sift-dask: sets python to PYTHON, or
# else to the first of /usr/bin/python3 and python3 on PATH that imports
# Dask's distributed; empty when none does.
python=${PYTHON:-}
if [ -z "$python" ]; then
    for candidate in /usr/bin/python3 "$(command -v python3 || true)"; do
        if [ -x "$candidate" ] && "$candidate" -c 'import distributed' 2>/dev/null; then
            python=$candidate
            break
        fi
    done
fi
