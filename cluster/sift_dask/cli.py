"""The command line: the options, the --help summary and the names (one
bytes blob and an array of offsets, not a str a name)."""

import argparse
import itertools
import os
import re
from array import array
from contextlib import suppress

from . import probe, security, walk
from .report import NAME, Fatal, quoted

# The project's version, as CMakeLists.txt gives it (a test holds the two equal).
VERSION = "1.0.0"

READ_PIECE = 1 << 20

# The --help summary; the reference is the manual page.
HELP = """\
usage: sift-dask [--scheduler ADDRESS | --workers N] [OPTION]... [FILE|DIR]...
Run linksift or assetsift on each FILE, and each regular file under DIR, on
this machine or on the workers of a Dask cluster, and print the values in
input order, the same bytes as one run of the program a file.

  --scheduler ADDRESS  send the work to a running cluster (tcp://HOST:8786,
                       tls://...); without it, scan on this machine
  --workers N          scans at once on this machine (default: one a core)
  --dashboard ADDRESS  on this machine, in Dask's cluster, its dashboard there
  --tls-ca-file FILE, --tls-cert FILE, --tls-key FILE
                       the CA and this client's certificate and key
  --program PROGRAM    linksift (the default), assetsift, or a path
  -H, --with-filename  print each value as FILE:VALUE
  -Z, --null           with -H: FILE, a NUL byte, VALUE
  --batch N            files a batch (default: up to 1024, fewer at the end)
  --out DIR            the values of F to DIR/F.links (.assets), not stdout
  --resume             with --out: skip files whose output is up to date
  --decompress         read .gz, .bz2 and .xz files decompressed
  --warc               each FILE a crawl archive (WARC): -H labels by URI
  --wait-workers S     wait up to S seconds for a worker (default: 60)
  -q, --quiet          no progress line, and no summary when all went well
  --from-file LIST     read the names from LIST, one a line (-: stdin)
  -0                   the names in LIST end with NUL bytes (find -print0)
  -g, --glob GLOB      only files under DIR that GLOB matches (!GLOB: not them)
  -h, --help, --version

Exit status: 0 when every file was done, 2 otherwise; on a signal or a closed
output, death by that signal. Every message is one line on standard error
that begins "sift-dask:". Reference: man sift-dask.
"""

# Options whose value may be a negative number, which the parser would take
# for an option (-0 is one): joined to it, so that the value is said wrong.
NUMBER_OPTIONS = ("--workers", "--batch", "--wait-workers")
NEGATIVE = re.compile(r"-\.?[0-9]")


class Leave(Exception):
    """Parsing ends the run: TEXT for file descriptor FD, then STATUS."""

    def __init__(self, status, text, fd):
        super().__init__(text)
        self.status, self.text, self.fd = status, text, fd


class Names:
    """Names, each ended by a NUL in BLOB, name i at OFFSETS[i]."""

    def __init__(self):
        self.blob = bytearray()
        self.offsets = array("Q", [0])

    def __len__(self):
        return len(self.offsets) - 1

    def add(self, name):
        if name:
            self.blob += name + b"\0"
            self.offsets.append(len(self.blob))

    def add_separated(self, data, separator, carry):
        """Appends the names ended by SEPARATOR in CARRY + DATA; what is left."""
        data = carry + data
        end = data.rfind(separator) + 1
        whole = data[:end] if separator == b"\0" else data[:end].replace(b"\n", b"\0")
        parts = whole.split(b"\0")[:-1]
        if b"" in parts:
            parts = list(filter(None, parts))
        if parts:
            # Whole, not a name at a time: a loop took a third of the client's
            # time over 48,625 names.
            self.offsets.extend(itertools.islice(itertools.accumulate(
                (len(part) + 1 for part in parts), initial=len(self.blob)), 1, None))
            self.blob += b"\0".join(parts) + b"\0"
        return data[end:]

    def name(self, index):
        return bytes(self.blob[self.offsets[index]:self.offsets[index + 1] - 1])

    def text(self, index):
        return os.fsdecode(self.name(index))

    def block(self, start, end):
        return bytes(self.blob[self.offsets[start]:self.offsets[end]])


def read_list(source, nul, names):
    """Adds to NAMES those of file SOURCE ("-": standard input)."""
    separator = b"\0" if nul else b"\n"
    label = "standard input" if source == "-" else source
    carry = b""
    try:
        with open(0 if source == "-" else source, "rb", closefd=source != "-") as stream:
            for data in iter(lambda: stream.read(READ_PIECE), b""):
                if not nul and b"\0" in data:
                    raise Fatal("%s: a name holds a NUL byte (for a NUL-separated list, "
                                "use -0)" % quoted(label))
                carry = names.add_separated(data, separator, carry)
    except OSError as error:
        raise Fatal("%s: %s" % (quoted(label), error.strerror or error))
    names.add(carry)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Leave(2, "%s: %s\n" % (NAME, usage_line(message)), 2)


def usage_line(message):
    """The parser's complaint as one line ("--workers: needs a value")."""
    message = re.sub(r"^argument (?:\S+/)?([^:/\s]+): ", r"\1: ", message)
    message = message.replace(": expected one argument", ": needs a value")
    unknown = re.match(r"unrecognized arguments: (\S+)", message)
    if unknown:
        message = ("unknown option %s (put -- before a file name that begins with -)"
                   % quoted(unknown.group(1)))
    return message


def _number(convert, good, what):
    """An option's type: a value of CONVERT that is GOOD, else "TEXT is not WHAT"."""
    def value(text):
        with suppress(ValueError):
            if good(convert(text)):
                return convert(text)
        raise argparse.ArgumentTypeError("%s is not %s" % (quoted(text), what))
    return value


class _Show(argparse.Action):
    """--help and --version: its const on standard output, status 0."""

    def __call__(self, parser, namespace, values, option_string=None):
        raise Leave(0, self.const, 1)


def joined_numbers(argv):
    """ARGV with a negative number joined to its option of NUMBER_OPTIONS."""
    argv = list(argv)
    index = 0
    while index + 1 < len(argv) and argv[index] != "--":
        if argv[index] in NUMBER_OPTIONS and NEGATIVE.match(argv[index + 1]):
            argv[index:index + 2] = ["%s=%s" % (argv[index], argv[index + 1])]
        index += 1
    return argv


def parse_arguments(argv):
    """The options and names of ARGV; Leave for --help, --version, a usage error."""
    # Of a fixed width: the default asks the terminal (importing shutil, 2 ms)
    # at each option added, for a help text not shown (HELP is).
    parser = _Parser(prog=NAME, add_help=False,
                     formatter_class=lambda prog: argparse.HelpFormatter(prog, width=80))
    count = _number(int, lambda value: value >= 1, "a whole number of 1 or more")
    parser.add_argument("-h", "--help", action=_Show, nargs=0, const=HELP)
    parser.add_argument("--version", action=_Show, nargs=0, const="%s %s\n" % (NAME, VERSION))
    parser.add_argument("--scheduler", metavar="ADDRESS")
    parser.add_argument("--workers", metavar="N", type=count)
    parser.add_argument("--dashboard", metavar="ADDRESS")
    for dest, option, *_ in security.FILES:
        parser.add_argument(option, dest=dest, metavar="FILE")
    parser.add_argument("--program", default="linksift")
    parser.add_argument("-H", "--with-filename", dest="with_filename", action="store_true")
    parser.add_argument("-Z", "--null", dest="null", action="store_true")
    parser.add_argument("--batch", metavar="N", type=count)
    parser.add_argument("--out", metavar="DIR")
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--decompress", action="store_true")
    parser.add_argument("--warc", action="store_true")
    parser.add_argument("--wait-workers", metavar="S", default=60, type=_number(
        float, lambda value: 0 <= value < float("inf"), "a number of seconds"))
    parser.add_argument("-q", "--quiet", action="store_true")
    parser.add_argument("-g", "--glob", action="append", type=walk.glob, default=[])
    parser.add_argument("--from-file", metavar="LIST")
    parser.add_argument("-0", dest="nul", action="store_true")
    parser.add_argument("files", nargs="*", metavar="FILE")
    args = parser.parse_args(joined_numbers(argv))
    tls = [option for dest, option, *_ in security.FILES if getattr(args, dest)] + [None]
    for wrong, line in (
            (args.scheduler is not None and probe.parse(args.scheduler) is None,
             "--scheduler: %s is not an address such as tcp://HOST:8786"
             % quoted(args.scheduler or "")),
            (args.workers is not None and args.scheduler,
             "--workers is for one machine, not with --scheduler"),
            (args.dashboard and args.scheduler,
             "--dashboard is for one machine, not with --scheduler"),
            (tls[0] and not args.scheduler,
             "%s goes with --scheduler: the local cluster stays on this machine" % tls[0]),
            (args.nul and not args.from_file, "-0 goes with --from-file"),
            (args.null and not args.with_filename and not (args.warc and args.out is not None),
             "-Z goes with -H (or with --warc, --out)"),
            (args.warc and args.decompress,
             "--decompress is for pages: --warc reads gzip archives as they are"),
            (args.with_filename and args.out is not None,
             "-H is for standard output, not with --out"),
            (args.resume and args.out is None, "--resume goes with --out"),
            (not args.files and not args.from_file,
             "no files given (name them or use --from-file)")):
        if wrong:
            parser.error(line)
    return args


def read_names(args, unreadable):
    """The names given (directories walked) and listed, in order."""
    names = Names()
    for name in walk.names(args.files, args.glob, unreadable):
        names.add(name)
    if args.from_file:
        read_list(args.from_file, args.nul, names)
    return names
