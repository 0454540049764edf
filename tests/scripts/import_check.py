"""Imports zelto and checks where it came from.

    import_check.py <directory>

Fails unless the package and the zelto library the extension loaded both lie
below <directory>, and the module reports the library's version.
"""
import os
import sys

root = os.path.realpath(sys.argv[1])
import zelto  # noqa: E402

def inside(path):
    return os.path.realpath(path).startswith(root + os.sep)

if not inside(zelto.__file__):
    sys.exit(f"FAIL: zelto imported from {zelto.__file__}, not below {root}")
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libzelto_api" in line}
if not libraries or not all(inside(path) for path in libraries):
    sys.exit(f"FAIL: the zelto library was loaded from {sorted(libraries)}, not below {root}")
print(f"zelto {zelto.__version__} from {os.path.dirname(zelto.__file__)}, library {sorted(libraries)[0]}")
