#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md names a file that exists,
and its #anchor a heading of that page (GitHub's anchors: the heading in lower
case, punctuation but hyphens dropped, spaces as hyphens).

Usage: check_links.py SOURCE_DIR
"""
import glob
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*```")


def prose(path):
    """The page's lines outside fenced blocks."""
    out, fenced = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
            elif not fenced:
                out.append(line)
    return out


def anchors(path):
    found = set()
    for line in prose(path):
        m = re.match(r"^#+\s+(.*?)\s*$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            base, n = slug, 1
            while slug in found:
                slug, n = f"{base}-{n}", n + 1
            found.add(slug)
    return found


def main():
    src = sys.argv[1]
    pages = [os.path.join(src, "README.md")] + sorted(glob.glob(os.path.join(src, "docs", "*.md")))
    bad = 0
    for page in pages:
        for n, line in enumerate(prose(page), 1):
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                rel = os.path.relpath(page, src)
                if not os.path.exists(dest):
                    print(f"{rel}: link to {target}: no such file")
                    bad += 1
                elif anchor and dest.endswith(".md") and anchor not in anchors(dest):
                    print(f"{rel}: link to {target}: no heading #{anchor} there")
                    bad += 1
    print(f"{len(pages)} pages, {bad} broken links")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
