"""Builds the Python module zelto for `pip install .` (see pyproject.toml).

The project's own CMake build compiles the library and the extension; the
extension and the library it links are installed into the wheel's zelto/
directory, where the extension finds the library through RUNPATH $ORIGIN.
Nothing is downloaded: CMake, a C++ compiler, pkg-config, cJSON, simdjson and pybind11
come from the system (Debian: cmake g++ pkg-config libcjson-dev libsimdjson-dev pybind11-dev
python3-dev; pip needs python3-setuptools and python3-wheel).
"""
import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(zelto_api VERSION ([0-9.]+)", text)
    if not match:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        # The extension's path names the package root it is installed into.
        package_root = Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DZELTO_REQUIRE_ALL=ON",
            "-DZELTO_BUILD_TESTS=OFF", "-DZELTO_BUILD_TOOLS=OFF", "-DZELTO_BUILD_EXAMPLES=OFF",
            "-DZELTO_BUILD_BENCH=OFF", "-DZELTO_BUILD_DOCS=OFF", "-DZELTO_FUZZ=OFF",
            "-DZELTO_BUILD_PYTHON=ON", "-DZELTO_PYTHON_BUNDLE=ON", "-DZELTO_PYTHON_INSTALL_DIR=.",
        ]
        try:
            import pybind11  # a pybind11 from PyPI, when pip installed one for the build
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # the system's pybind11-dev
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_zelto", "zelto_python_package",
                        "-j", jobs], check=True)
        subprocess.run(["cmake", "--install", str(build_dir), "--component", "python",
                        "--prefix", str(package_root)], check=True)


setup(
    version=project_version(),
    packages=["zelto"],
    package_dir={"zelto": "python/zelto"},
    package_data={"zelto": ["py.typed", "__init__.pyi"]},
    ext_modules=[Extension("zelto._zelto", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the CMake build trees (build/, build-*/), not inside one.
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
