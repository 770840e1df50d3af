#!/usr/bin/env python3
"""check_links.py [FILE.md ...]: every relative link of the Markdown files
leads somewhere.

Without arguments it checks README.md and docs/*.md of the repository it
lies in. A link [text](target) whose target is not a URL must name a file
or directory that exists, relative to the page; a target with #anchor must
name a heading of the page it leads to, by GitHub's rule for heading
anchors (lower case; everything but letters, digits, blanks, hyphens and
underscores dropped; blanks become hyphens; a repeated heading gets -1,
-2, ...). Links and headings inside fenced code blocks and code spans do
not count. Prints one line per broken link, FILE:LINE: target: why, and
exits 1 if there is any.
"""

import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target) or [text](target "title"); the text may hold one level of
# brackets, as in [`ansible/`](ansible/).
LINK = re.compile(r"\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
URL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        match = FENCE.match(line)
        if match:
            if fence is None:
                fence = match.group(1)
            elif match.group(1) == fence:
                fence = None
            continue
        if fence is None:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading's text."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link's text stays
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    """The heading anchors of a Markdown file."""
    if path not in cache:
        found, seen = set(), {}
        with open(path, encoding="utf-8") as page:
            for _, line in prose_lines(page.read()):
                match = HEADING.match(line)
                if not match:
                    continue
                base = slug(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else "%s-%d" % (base, count))
        cache[path] = found
    return cache[path]


def broken_links(path):
    """(line number, target, why) of each broken link in the file."""
    with open(path, encoding="utf-8") as page:
        text = page.read()
    directory = os.path.dirname(path)
    for number, line in prose_lines(text):
        line = CODE_SPAN.sub("code", line)
        for match in LINK.finditer(line):
            target = match.group(1)
            if URL.match(target):
                continue
            name, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(directory, name)) if name else path
            if not os.path.exists(resolved):
                yield number, target, "no such file or directory"
            elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                yield number, target, "no heading with the anchor #%s in %s" % (anchor, name or "this page")


def main(argv):
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    files = argv[1:]
    if not files:
        docs = os.path.join(top, "docs")
        files = [os.path.join(top, "README.md")] + sorted(
            os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    broken = 0
    for path in files:
        for number, target, why in broken_links(path):
            print("%s:%d: %s: %s" % (os.path.relpath(path, top), number, target, why))
            broken += 1
    print("%d files, %s" % (len(files), "%d broken links" % broken if broken else "every relative link leads somewhere"))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
