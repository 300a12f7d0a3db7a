"""Small text helpers shared by the readers and writers.

The side files of a stem (``.rows``, ``.columns``, ``.values``) hold one name or value a line,
and a name may hold any character. Four escapes keep each on its line and each field of the
tab-separated ``.values`` whole: a backslash is written ``\\\\``, a line feed ``\\n``, a carriage
return ``\\r`` and a tab ``\\t``. Nothing else is escaped, so a plain name reads as itself.
"""

import re

_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
_UNESCAPES = {v: k for k, v in _ESCAPES.items()}
_ESCAPE_RE = re.compile(r"[\\\n\r\t]")
_UNESCAPE_RE = re.compile(r"\\[\\nrt]")

# The miner folds only ASCII letters when it compares names and discrete values.
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def escape_line(text):
    return _ESCAPE_RE.sub(lambda m: _ESCAPES[m.group(0)], text)


def unescape_line(text):
    return _UNESCAPE_RE.sub(lambda m: _UNESCAPES[m.group(0)], text)


def ascii_lower(text):
    return text.translate(_ASCII_LOWER)


def source_name(path_or_buffer):
    """The name an error message gives a file or buffer."""
    if isinstance(path_or_buffer, (str, bytes)) or hasattr(path_or_buffer, "__fspath__"):
        import os

        return os.fsdecode(path_or_buffer)
    return str(getattr(path_or_buffer, "name", "<buffer>"))
