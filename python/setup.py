"""Builds zarvik's extension from the miner's library sources beside this folder, so that
`pip install ./python` needs nothing but the source tree and the installed pybind11 (with
--no-build-isolation, no network either)."""

import pathlib

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = pathlib.Path(__file__).resolve().parent
root = here.parent


class BuildWithLibrary(build_ext):
    """Adds the library's sources, which lie outside this folder, when the extension is built:
    setuptools takes only sources inside it in setup()'s own arguments."""

    def build_extensions(self):
        # The library is every source of miner/ but the tests and the command line's own files.
        library = sorted(str(p) for p in (root / "miner").rglob("*.cpp")
                         if not p.name.endswith("_test.cpp")
                         and p.name not in ("main.cpp", "run.cpp", "test_support.cpp"))
        for extension in self.extensions:
            extension.sources = extension.sources + library
        super().build_extensions()


setup(
    ext_modules=[Extension(
        "zarvik._core",
        sources=["core.cpp", "redundancy.cpp"],
        include_dirs=[str(root), pybind11.get_include()],
        extra_compile_args=["-std=c++20", "-O2", "-fvisibility=hidden"],
        language="c++",
    )],
    cmdclass={"build_ext": BuildWithLibrary},
)
