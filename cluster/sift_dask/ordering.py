"""Finished batches held until their turn, and standard output.

Batches finish in any order; their values go out in input order. What
waits for its turn is kept in memory up to a budget of bytes and spilled to
files beside the client past it, so that a slow batch holds back neither
the workers nor the client's memory.
"""

import errno
import os
import shutil

# Bytes of values held in memory while they wait for their turn. 16 MiB
# lowered the client's peak over a million names by about 35 MiB, but on one
# machine spilled a result in three of 200,000 short pages (-H) to disk.
HOLD_BYTES = 32 << 20
CHUNK = 1 << 20
BUFFER = 1 << 20


class WriteError(Exception):
    """Standard output cannot be written; the reason."""


class Output:
    """Standard output, written with os.write in large pieces."""

    def __init__(self, fd, before_write):
        self.fd = fd
        self.pending = []
        self.size = 0
        self.before_write = before_write
        self.sendfile = hasattr(os, "sendfile")

    def write(self, data):
        if not data:
            return
        if len(data) >= BUFFER:
            self.flush()
            self._write(data)
            return
        self.pending.append(data)
        self.size += len(data)
        if self.size >= BUFFER:
            self.flush()

    def flush(self):
        if self.pending:
            data = b"".join(self.pending)
            self.pending = []
            self.size = 0
            self._write(data)

    def _write(self, data):
        self.before_write()
        view = memoryview(data)
        while view:
            try:
                written = os.write(self.fd, view)
            except BrokenPipeError:
                raise
            except InterruptedError:
                continue
            except OSError as error:
                raise WriteError(error.strerror or str(error)) from None
            view = view[written:]

    def copy(self, path, offset, length):
        """Writes LENGTH bytes of file PATH from OFFSET: by sendfile, file
        to file in the kernel, or read and written where it cannot."""
        self.flush()
        with open(path, "rb") as stream:
            if self.sendfile:
                self.before_write()
                try:
                    while length > 0:
                        sent = os.sendfile(self.fd, stream.fileno(), offset, length)
                        if not sent:
                            raise WriteError("%s: cut short" % path)
                        offset += sent
                        length -= sent
                    return
                except BrokenPipeError:
                    raise
                except InterruptedError:
                    pass
                except OSError as error:
                    if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                        raise WriteError(error.strerror or str(error)) from None
                    self.sendfile = False
            stream.seek(offset)
            while length > 0:
                data = stream.read(min(CHUNK * 8, length))
                if not data:
                    raise WriteError("%s: cut short" % path)
                self._write(data)
                length -= len(data)

    def segments(self, segments, start, length):
        """Writes LENGTH bytes from START of the stream that SEGMENTS (bytes,
        or spans {"path", "offset", "length"} of files) make one after
        another."""
        for segment in segments:
            if not length:
                return
            size = len(segment) if isinstance(segment, bytes) else segment["length"]
            if start >= size:
                start -= size
                continue
            take = min(size - start, length)
            if isinstance(segment, bytes):
                if start == 0 and take == size:
                    self.write(segment)
                else:
                    self.write(memoryview(segment)[start:start + take])
            else:
                self.copy(segment["path"], segment["offset"] + start, take)
            start = 0
            length -= take


    def write_batch(self, batch, say):
        """Writes finished BATCH's values, in one piece when no file of it
        failed, and calls SAY(index, message) for each failure once that
        file's values are out."""
        segments, lengths = batch["segments"], batch["lengths"]
        position = written = 0
        for index in sorted(batch["messages"]):
            end = position + sum(lengths[written:index + 1])
            self.segments(segments, position, end - position)
            position, written = end, index + 1
            self.flush()
            say(index, batch["messages"][index])
        self.segments(segments, position, sum(lengths[written:]))


class Reorder:
    """Finished batches by number, released in order. A finished batch is
    a dict whose "segments" (a list of bytes, or spans {"path", "offset",
    "length"} of files beside the client) hold its output; bytes held past the
    budget are moved to a file."""

    def __init__(self, spill_dir):
        self.spill_dir = spill_dir
        self.held = {}
        self.bytes = 0
        self.next = 0

    def put(self, number, batch):
        size = _inline_size(batch)
        if number != self.next and self.bytes + size > HOLD_BYTES:
            self._spill(number, batch)
            size = 0
        self.held[number] = (batch, size)
        self.bytes += size

    def skip(self, number):
        """Batch NUMBER gives nothing (its files were done before)."""
        self.held[number] = (None, 0)

    def ready(self):
        """The batches whose turn has come, in order (None for one skipped)."""
        while self.next in self.held:
            batch, size = self.held.pop(self.next)
            self.bytes -= size
            self.next += 1
            yield batch

    def _spill(self, number, batch):
        path = os.path.join(self.spill_dir, "held-%d" % number)
        moved = []
        with open(path, "wb") as stream:
            for segment in batch["segments"]:
                if isinstance(segment, bytes):
                    if segment:
                        moved.append({"path": path, "offset": stream.tell(),
                                      "length": len(segment)})
                        stream.write(segment)
                else:
                    moved.append(segment)
        batch["segments"] = moved


def undone(batches, count, first, done):
    """The numbers of the COUNT files without a result, in input order:
    those of BATCHES (each with .start and .end) from number FIRST on, the
    first not reported, but for the batches numbered in DONE; all of them
    before the batches are cut."""
    if not batches:
        return list(range(count))
    return [index for number, batch in enumerate(batches) if number >= first
            and number not in done for index in range(batch.start, batch.end)]


def _inline_size(batch):
    return sum(len(segment) for segment in batch["segments"] if isinstance(segment, bytes))


def remove_tree(path):
    """Removes the client's directory and what it holds."""
    shutil.rmtree(path, ignore_errors=True)
