#!/usr/bin/env python3
"""Checks that the comment of every function declared in the public headers
starts with its blocking tag: "[blocking, ...]" or "[non-blocking...]".

A declaration is a line starting with ZELTO_API (flat header) or a member
declaration of four-space indent inside the class (class header); its
comment is the /** ... */ block that ends on the line before it.

    check_blocking_tags.py <header>...
"""
import re
import sys

TAG = re.compile(r"\[(blocking, [^\]]+|non-blocking(: [^\]]+)?)\]")
FLAT_DECLARATION = re.compile(r"^ZELTO_API\s[^(]*?\b(\w+)\s*\(")
MEMBER_DECLARATION = re.compile(r"^    (?![ */])(?!public:|private:|protected:)[^(]*?(~?\w+|operator=)\s*\(")


def comment_before(lines, index):
    """The text of the doc comment that ends right above lines[index]."""
    end = index - 1
    if end < 0 or not lines[end].rstrip().endswith("*/"):
        return ""
    start = end
    while start >= 0 and "/**" not in lines[start]:
        start -= 1
    if start < 0:
        return ""
    block = "\n".join(lines[start:end + 1])
    block = block[block.index("/**") + 3:block.rindex("*/")]
    words = [re.sub(r"^\s*\*(?!/)\s?", "", line).strip() for line in block.splitlines()]
    return " ".join(word for word in words if word)


def declarations(path):
    with open(path, encoding="utf-8") as header:
        lines = header.read().splitlines()
    for index, line in enumerate(lines):
        match = (MEMBER_DECLARATION if path.endswith(".hpp") else FLAT_DECLARATION).match(line)
        if match:
            yield index + 1, match.group(1), comment_before(lines, index)


def main(paths):
    failures = []
    total = 0
    for path in paths:
        found = list(declarations(path))
        if not found:
            failures.append(f"{path}: no function declarations found")
        for line, name, comment in found:
            total += 1
            if not TAG.match(comment):
                failures.append(f"{path}:{line}: {name}: comment does not start with a blocking tag: {comment[:60]!r}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        print(f"{total} declarations, each with its blocking tag")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
