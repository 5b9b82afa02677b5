"""Builds the orbisto package with the project's own CMake build, offline.

    python3 -m venv --system-site-packages venv && venv/bin/pip install --no-build-isolation ./python

(--no-build-isolation: the machine's own setuptools builds it, as no index is reached.)

Needs what scripts/setup installs (a C++ compiler, CMake, Ninja, pybind11-dev, python3-dev
and the library's own dependencies); nothing is fetched.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(Orbisto VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """The module comes out of the CMake build; setuptools only places it."""

    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        layout = build / "python"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DORBISTO_PYTHON_DIR={layout}",
            "-DORBISTO_BUILD_PYTHON=ON",
            "-DORBISTO_BUILD_TESTS=OFF", "-DORBISTO_BUILD_WINDOW=OFF", "-DORBISTO_BUILD_CLI=OFF",
            "-DORBISTO_BUILD_BENCH=OFF", "-DORBISTO_BUILD_FUZZ=OFF",
            # A user's compiler may warn where ours does not; that must not stop an install.
            "-DORBISTO_WERROR=OFF",
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "orbisto_python"], check=True)
        built = next((layout / "orbisto").glob("_orbisto*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


class WithLicence(build_py):
    """The project's licence and notices (the data's attributions among them) go into the
    package, from the root of the source tree."""

    def run(self) -> None:
        super().run()
        for name in ("LICENSE", "NOTICE"):
            shutil.copyfile(ROOT / name, Path(self.build_lib) / "orbisto" / name)


# The rest of the metadata is in pyproject.toml.
setup(
    version=project_version(),
    ext_modules=[Extension("orbisto._orbisto", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "build_py": WithLicence},
    zip_safe=False,
)
