"""How the checks of the built site end: each failure on a line of its own on
standard error and status 1, or one line saying what held and status 0."""
import sys


def report(failures, success):
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    print(success)
    return 0
