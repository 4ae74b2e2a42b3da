"""Operands that are directories, walked: every regular file under them,
symbolic links not followed, names in byte order within each directory,
chosen by --glob as rg chooses them. Names come as they are found."""

import argparse
import os
import re

# The wildcards, longest first, as regular expressions.
STARS = {b"**/": b"(?:.*/)?", b"**": b".*", b"*": b"[^/]*", b"?": b"[^/]"}


def glob(text):
    """--glob TEXT as (excludes, directories only, on the relative path, pattern)."""
    exclude = text.startswith("!")
    body = os.fsencode(text[exclude:])
    directories = body.endswith(b"/")
    body = body.rstrip(b"/")
    if not body:
        raise argparse.ArgumentTypeError("%r is not a glob" % text)
    on_path = b"/" in body
    return exclude, directories, on_path, re.compile(translate(body.lstrip(b"/")), re.S)


def translate(body):
    """The regular expression of glob BODY: * and ? in a name, ** across names,
    [...] and {a,b}, \\ quoting the next byte."""
    out, index, depth = [], 0, 0
    while index < len(body):
        byte = body[index:index + 1]
        index += 1
        star = next((form for form in STARS if body.startswith(form, index - 1)), None)
        if star:
            out.append(STARS[star])
            index += len(star) - 1
        elif byte == b"[":
            start = index + (body[index:index + 1] in (b"!", b"^"))
            end = body.find(b"]", start + 1)
            if end < 0:
                raise argparse.ArgumentTypeError("%s: [ without ]" % os.fsdecode(body))
            inner = b"".join(c if c == b"-" else re.escape(c)
                             for c in (body[i:i + 1] for i in range(start, end)))
            out.append((b"[^/" if start > index else b"[") + inner + b"]")
            index = end + 1
        elif byte == b"{":
            out.append(b"(?:")
            depth += 1
        elif byte in (b",", b"}") and depth:
            out.append(b"|" if byte == b"," else b")")
            depth -= byte == b"}"
        elif byte == b"\\" and index < len(body):
            out.append(re.escape(body[index:index + 1]))
            index += 1
        else:
            out.append(re.escape(byte))
    if depth:
        raise argparse.ArgumentTypeError("%s: { without }" % os.fsdecode(body))
    return b"".join(out)


def chosen(globs, only, name, path, is_dir):
    """Whether a walk takes file (enters directory) NAME at PATH: the last glob
    matching decides; with ONLY (a glob without "!"), a file none matches is out."""
    for exclude, directories, on_path, pattern in reversed(globs):
        if (is_dir or not directories) and pattern.fullmatch(path if on_path else name):
            return not exclude
    return is_dir or not only


def listing(folder, unreadable):
    """FOLDER's (name, is a directory) in byte order; none, UNREADABLE told, if unread."""
    try:
        with os.scandir(folder) as entries:
            found = [(entry.name, entry.is_dir(follow_symlinks=False)) for entry in entries
                     if entry.is_file(follow_symlinks=False) or entry.is_dir(follow_symlinks=False)]
    except OSError as error:
        unreadable(folder, error)
        return iter(())
    return iter(sorted(found))


def names(operands, globs, unreadable):
    """OPERANDS as bytes, a directory's walk giving the files GLOBS choose, a
    listing a level held at a time."""
    only = any(not each[0] for each in globs)
    for operand in operands:
        top = os.fsencode(operand)
        if not os.path.isdir(top):
            yield top
            continue
        stack = [(top.rstrip(b"/") + b"/", b"", listing(top, unreadable))]
        while stack:
            folder, relative, entries = stack[-1]
            for name, is_dir in entries:
                if globs and not chosen(globs, only, name, relative + name, is_dir):
                    continue
                if is_dir:
                    path = folder + name
                    stack.append((path + b"/", relative + name + b"/", listing(path, unreadable)))
                    break
                yield folder + name
            else:
                stack.pop()
