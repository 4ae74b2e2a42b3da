"""Finished batches held until their turn, in memory up to HOLD_BYTES and
on disk past it, so that a slow batch holds back neither the workers nor
the memory; and standard output."""

import errno
import os

# 16 MiB lowered the client's peak over a million names by about 35 MiB,
# but on one machine spilled a result in three of 200,000 short pages.
HOLD_BYTES = 32 << 20
BUFFER = 1 << 20


class WriteError(Exception):
    """Standard output cannot be written; the reason."""


class Output:
    """Standard output, written in large pieces; files' spans copied to it."""

    def __init__(self, fd, before_write):
        self.fd, self.before_write = fd, before_write
        self.pending, self.size, self.sendfile = [], 0, True

    def write(self, data):
        if len(data) >= BUFFER:
            self.flush()
            self._write(data)
        elif data:
            self.pending.append(data)
            self.size += len(data)
            if self.size >= BUFFER:
                self.flush()

    def flush(self):
        if self.pending:
            data, self.pending, self.size = b"".join(self.pending), [], 0
            self._write(data)

    def _write(self, data):
        self.before_write()
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.fd, view):]
            except BrokenPipeError:
                raise
            except OSError as error:
                raise WriteError(error.strerror or str(error)) from None

    def copy(self, path, offset, length):
        """LENGTH bytes of file PATH from OFFSET, by sendfile where it can."""
        self.flush()
        self.before_write()
        # Each call lets go of the interpreter, which the scan threads may
        # then hold: os.open and pread, not a file object's four calls more.
        source = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            while self.sendfile and length > 0:
                try:
                    sent = os.sendfile(self.fd, source, offset, length)
                except BrokenPipeError:
                    raise
                except OSError as error:
                    if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                        raise WriteError(error.strerror or str(error)) from None
                    self.sendfile = False
                    break
                if not sent:
                    raise WriteError("%s: cut short" % path)
                offset, length = offset + sent, length - sent
            while length > 0:
                data = os.pread(source, min(8 * BUFFER, length), offset)
                if not data:
                    raise WriteError("%s: cut short" % path)
                self._write(data)
                offset, length = offset + len(data), length - len(data)
        finally:
            os.close(source)

    def segments(self, segments, start, length):
        """LENGTH bytes from START of SEGMENTS: bytes, or {"path", "offset", "length"}."""
        for segment in segments:
            if not length:
                return
            size = len(segment) if isinstance(segment, bytes) else segment["length"]
            if start >= size:
                start -= size
                continue
            take = min(size - start, length)
            if isinstance(segment, bytes):
                self.write(segment if start == 0 and take == size
                           else memoryview(segment)[start:start + take])
            else:
                self.copy(segment["path"], segment["offset"] + start, take)
            start, length = 0, length - take

    def write_batch(self, batch, say):
        """BATCH's values; SAY(index, message) for each failure after its own."""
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
    """Finished batches by number, released in order."""

    def __init__(self, spill_dir):
        self.spill_dir, self.held, self.bytes, self.next = spill_dir, {}, 0, 0

    def put(self, number, batch):
        size = sum(len(segment) for segment in batch["segments"] if isinstance(segment, bytes))
        if number != self.next and self.bytes + size > HOLD_BYTES:
            path = os.path.join(self.spill_dir, "held-%d" % number)
            moved = []
            with open(path, "wb") as stream:
                for segment in batch["segments"]:
                    if not isinstance(segment, bytes):
                        moved.append(segment)
                    elif segment:
                        moved.append({"path": path, "offset": stream.tell(),
                                      "length": len(segment)})
                        stream.write(segment)
            batch["segments"], size = moved, 0
        self.held[number] = (batch, size)
        self.bytes += size

    def skip(self, number):
        self.held[number] = (None, 0)

    def ready(self):
        """The batches whose turn has come, in order (None for one skipped)."""
        while self.next in self.held:
            batch, size = self.held.pop(self.next)
            self.bytes -= size
            self.next += 1
            yield batch


def undone(batches, count, first, done):
    """The COUNT files of BATCHES (all if uncut) from batch FIRST on, but DONE's."""
    if not batches:
        return list(range(count))
    return [index for number, batch in enumerate(batches) if number >= first
            and number not in done for index in range(batch.start, batch.end)]
