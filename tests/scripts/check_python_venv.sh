#!/usr/bin/env bash
# `pip install .` of a copy of the source tree into a fresh virtual
# environment, offline (--no-index, no build isolation: Debian's setuptools,
# wheel, pybind11-dev and CMake), then imports zelto from the environment
# with no PYTHONPATH or LD_LIBRARY_PATH: the module and the library it loads
# must both come from the environment.
#
#   check_python_venv.sh <python> <source dir>
set -euo pipefail
python=$1 source_dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A copy, so the build leaves nothing in the source tree; build trees stay out.
mkdir "$tmp/source"
tar -C "$source_dir" --exclude='./build*' --exclude='./_install*' --exclude=./.git --exclude='*.egg-info' \
  --exclude=__pycache__ -cf - . | tar -C "$tmp/source" -xf -

"$python" -m venv --system-site-packages "$tmp/venv" || fail "python -m venv"
site_packages=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
ls -A "$site_packages" >"$tmp/site-before.txt"
# Whatever pip configuration the machine has, nothing is fetched.
unset PIP_FIND_LINKS PIP_INDEX_URL PIP_EXTRA_INDEX_URL PYTHONPATH LD_LIBRARY_PATH
export PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
"$tmp/venv/bin/pip" install --no-build-isolation --no-index "$tmp/source" >"$tmp/pip.log" 2>&1 \
  || { tail -n 60 "$tmp/pip.log" >&2; fail "pip install --no-build-isolation --no-index ."; }
# The wheel holds the package and its metadata, nothing beside them.
added=$(ls -A "$site_packages" | comm -13 "$tmp/site-before.txt" - | tr '\n' ' ')
[ "$added" = "zelto zelto-1.0.5.dist-info " ] || fail "pip install added '$added' to site-packages"

(cd "$tmp" && PYTHONDONTWRITEBYTECODE=1 "$tmp/venv/bin/python" "$source_dir/tests/scripts/import_check.py" "$tmp/venv") \
  >"$tmp/import.txt" 2>&1 || { cat "$tmp/import.txt" >&2; fail "import zelto from the virtual environment"; }
grep -q '^zelto 1\.0\.5 ' "$tmp/import.txt" || { cat "$tmp/import.txt" >&2; fail "the module's version"; }
cat "$tmp/import.txt"
"$tmp/venv/bin/pip" show zelto >"$tmp/show.txt" 2>&1 || { cat "$tmp/show.txt" >&2; fail "pip show zelto"; }
grep -qx 'Version: 1.0.5' "$tmp/show.txt" || { cat "$tmp/show.txt" >&2; fail "pip does not list zelto 1.0.5"; }
