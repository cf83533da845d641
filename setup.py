"""Builds the compiled part of chd with CMake (see pyproject.toml for the metadata)."""
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    """Configures the project with only the module on, builds it and installs it here."""

    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        out_dir = os.path.abspath(self.build_lib)
        configure = [
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCHD_BUILD_PYTHON=ON",
            "-DCHD_BUILD_TESTS=OFF",
            "-DCHD_BUILD_EXAMPLES=OFF",
            "-DCHD_BUILD_TOOLS=OFF",
            "-DCHD_INSTALL=OFF",
            # The interpreter pip builds for (a venv's), not the first one on PATH.
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DCHD_PYTHON_INSTALL_DIR=" + out_dir,
        ]
        subprocess.check_call(configure)
        jobs = str(os.cpu_count() or 2)
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "chd_python",
                               "--parallel", jobs])
        subprocess.check_call(["cmake", "--install", build_dir, "--component", "python"])
        built = self.get_ext_fullpath(ext.name)
        if not os.path.exists(built):
            raise RuntimeError("the CMake build did not make " + built)


setup(ext_modules=[Extension("chd._chd", sources=[])], cmdclass={"build_ext": CMakeBuild})
