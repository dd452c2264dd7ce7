#!/usr/bin/env python3
"""Writing a generator's output file.

write_if_changed(path, text) leaves the file alone when it already holds
text, so its time stays and nothing built from it is rebuilt; otherwise it
writes a temporary file beside it and renames it over, so a reader never
sees a half-written file.
"""
import os


def write_if_changed(path: str, text: str) -> None:
    try:
        with open(path) as fh:
            if fh.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as fh:
        fh.write(text)
    os.replace(tmp, path)
