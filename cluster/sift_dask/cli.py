"""The command line: the options, the --help summary and the list of names,
kept compactly (one bytes blob and an array of offsets, not a str a name)."""

import argparse
import itertools
import os
import sys
from array import array

from . import security
from .report import NAME, Fatal

# The project's version, as CMakeLists.txt gives it (a test holds the two equal).
VERSION = "1.0.0"

# Files per task when --batch is not given, and bytes of input a task.
# The engine spends a few milliseconds on each task and a batch costs one
# process, so a task carries many files; see batches.py.
DEFAULT_BATCH = 1024

READ_PIECE = 1 << 20

DESCRIPTION = """\
Run linksift or assetsift over many files on the workers of a Dask cluster
and collect the values.

Without --scheduler, the run stays in sift-dask's own process, scanning as
many batches at once as there are cores, without Dask's engine; with it, the
work goes
to a running cluster (`dask scheduler` on one machine, `dask worker
tcp://HOST:8786` on each of the others). The files must be on storage every
worker sees, at the same path. A worker scans a batch of files in one
process of the batch program installed with the programs
(lib/linksift/sift-batch); a --program of another name, or one without the
batch program beside it, is run once a file.

Without --out, the values come to standard output in input order, file
after file, exactly as one run of the program a file would print them.
With -H, each value is printed as FILE:VALUE and a line feed (FILE as
given; a value left open at the end of its file is ended too); with -H -Z,
as FILE, a NUL byte, VALUE and a line feed, safe for any name.
With --out DIR, the values of input F go to DIR/F.links (DIR/F.assets for
assetsift), written by the worker: a relative F keeps its path under DIR
(a/b.html -> DIR/a/b.html.links), an absolute F loses its leading slash and
nests under DIR the same way (/data/b.html -> DIR/data/b.html.links). A
name that would lead out of DIR (../x.html), or whose output an earlier
name takes, is reported and not run; nothing is written through a symbolic
link below DIR. An output file appears, by rename, only when its scan
succeeded.

Relative file names, a relative --out and a --program with a slash are taken
from the directory sift-dask runs in, which must exist at the same path on
the workers. Empty names in the list are skipped; put -- before names that
begin with -.

A worker lost, stopped, restarted or retired costs nothing but time: its
work is done again elsewhere and every file's values still come once, in
order. A worker that cannot run the program or see the files is left out
and its work given to the others. If the scheduler is lost, the run stops
and says how many files were done (with --out, the others are listed in
DIR/sift-dask.undone, ready for --from-file).

A file whose scan fails is reported on standard error as
"sift-dask: FILE: MESSAGE", with the program's own message; the others are
still done. Exit status: 0 when every file was done, 2 when any failed, or
when the program cannot be run on any worker, the scheduler cannot be
reached or is lost, no worker joins, standard output cannot be written or
the run is interrupted. A progress line is shown on standard error when it
is a terminal.
"""


class Names:
    """Names, each as bytes ended by a NUL in one blob; OFFSETS[i] is where
    name i starts, and one more offset ends the last."""

    def __init__(self):
        self.blob = bytearray()
        self.offsets = array("Q", [0])

    def __len__(self):
        return len(self.offsets) - 1

    def add(self, name):
        """Appends NAME (bytes without NUL); empty names are skipped."""
        if name:
            self.blob += name + b"\0"
            self.offsets.append(len(self.blob))

    def add_separated(self, data, separator, carry):
        """Appends the names in DATA, a piece of a list whose names end with
        SEPARATOR; CARRY is the unended name left from the piece before.
        Returns what is left unended of this one."""
        data = carry + data
        end = data.rfind(separator) + 1
        whole = data[:end]
        if separator != b"\0":
            whole = whole.replace(b"\n", b"\0")
        parts = whole.split(b"\0")[:-1]
        if b"" in parts:
            parts = [part for part in parts if part]
        if parts:
            # Split and joined whole, not a name at a time: a third of the
            # client's time over 48,625 names went to the loop.
            self.offsets.extend(itertools.islice(itertools.accumulate(
                (len(part) + 1 for part in parts), initial=len(self.blob)), 1, None))
            self.blob += b"\0".join(parts) + b"\0"
        return data[end:]

    def name(self, index):
        return bytes(self.blob[self.offsets[index]:self.offsets[index + 1] - 1])

    def text(self, index):
        return os.fsdecode(self.name(index))

    def block(self, start, end):
        """Names START to END as one bytes blob, each ended by a NUL."""
        return bytes(self.blob[self.offsets[start]:self.offsets[end]])

    def __iter__(self):
        for index in range(len(self)):
            yield self.name(index)


def read_list(source, nul, names):
    """Adds the names in file SOURCE (standard input for "-"), split at NUL
    bytes or at line feeds, to NAMES."""
    separator = b"\0" if nul else b"\n"
    label = "standard input" if source == "-" else source
    carry = b""
    try:
        if source == "-":
            stream = sys.stdin.buffer if sys.stdin is not None else None
            close = False
        else:
            stream = open(source, "rb")
            close = True
        try:
            while stream is not None:
                data = stream.read(READ_PIECE)
                if not data:
                    break
                if not nul and b"\0" in data:
                    raise Fatal("%s: a name holds a NUL byte (for a NUL-separated list, "
                                "use -0)" % label)
                carry = names.add_separated(data, separator, carry)
        finally:
            if close:
                stream.close()
    except OSError as error:
        raise Fatal("%s: %s" % (label, error.strerror or error))
    names.add(carry)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=NAME, description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [--scheduler ADDRESS] [--workers N] [--program linksift|assetsift|PATH]"
              "\n                 [--tls-ca-file FILE --tls-cert FILE [--tls-key FILE]]"
              "\n                 [--dashboard ADDRESS] [-H [-Z]] [--batch N]"
              "\n                 [--out DIR [--resume]] [--decompress] [--wait-workers S]"
              "\n                 [--from-file LIST [-0]] [FILE...]")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler, e.g. tcp://HOST:8786; without it the "
                             "files are scanned on this machine")
    parser.add_argument("--workers", metavar="N", type=int,
                        help="scan processes at once on this machine (default: one a core)")
    parser.add_argument("--dashboard", metavar="ADDRESS",
                        help="run on Dask's in-process cluster and open its dashboard at "
                             "ADDRESS, e.g. 127.0.0.1:8787 (default: none)")
    security.add_options(parser)
    parser.add_argument("--version", action="version", version="%s %s" % (NAME, VERSION))
    parser.add_argument("--program", metavar="linksift|assetsift|PATH", default="linksift",
                        help="the program to run; a bare name is looked up on each worker's "
                             "PATH (default: linksift)")
    parser.add_argument("-H", "--with-filename", dest="with_filename", action="store_true",
                        help="print each value as FILE:VALUE")
    parser.add_argument("-Z", "--null", dest="null", action="store_true",
                        help="with -H: a NUL byte after FILE instead of the colon")
    parser.add_argument("--batch", metavar="N", type=int,
                        help="files per task (default: up to %d, fewer for short lists)"
                             % DEFAULT_BATCH)
    parser.add_argument("--out", metavar="DIR",
                        help="write the values of F to DIR/F.links (or .assets) instead of "
                             "standard output")
    parser.add_argument("--resume", action="store_true",
                        help="with --out: skip files whose output is there and not older "
                             "than the file")
    parser.add_argument("--decompress", action="store_true",
                        help="run files ending in .gz, .bz2 or .xz decompressed; their "
                             "output is named without that ending")
    parser.add_argument("--wait-workers", metavar="S", type=float, default=60,
                        help="seconds to wait for a worker when the cluster has none "
                             "(default: 60)")
    parser.add_argument("--from-file", metavar="LIST",
                        help="read file names from LIST, one a line ('-': standard input)")
    parser.add_argument("-0", dest="nul", action="store_true",
                        help="names in LIST end with NUL bytes, as find -print0 writes them")
    parser.add_argument("files", nargs="*", metavar="FILE", help="files to scan")
    args = parser.parse_args(argv)
    if args.batch is not None and args.batch < 1:
        parser.error("--batch must be at least 1")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler:
        parser.error("--workers is for one machine, not with --scheduler")
    if args.dashboard and args.scheduler:
        parser.error("--dashboard is for one machine, not with --scheduler")
    security.check_arguments(parser, args)
    if args.nul and not args.from_file:
        parser.error("-0 goes with --from-file")
    if args.null and not args.with_filename:
        parser.error("-Z goes with -H")
    if args.with_filename and args.out is not None:
        parser.error("-H is for standard output, not with --out")
    if args.resume and args.out is None:
        parser.error("--resume goes with --out")
    if args.wait_workers < 0:
        parser.error("--wait-workers must not be negative")
    if not args.files and not args.from_file:
        parser.error("no files given (name them or use --from-file)")
    return args


def read_names(args):
    """The names given and listed, in order."""
    names = Names()
    for name in args.files:
        names.add(os.fsencode(name))
    if args.from_file:
        read_list(args.from_file, args.nul, names)
    return names
