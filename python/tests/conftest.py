"""Shared fixtures: the package (with or without its compiled extension), the built programs,
and readers of the files the miner writes."""

import importlib.util
import os
import pathlib
import subprocess
import sys
import types

import pytest

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
ROOT = HERE.parent.parent
BUNDLED = ROOT / "bench" / "data"

try:
    import zarvik  # noqa: F401

    HAVE_CORE = True
    CORE_ERROR = ""
except ImportError as err:
    if "compiled extension" not in str(err):
        raise
    # The pure modules need no extension: a package object without __init__'s import of it
    # lets them load, so reading, writing and the result container are tested anyway.
    found = importlib.util.find_spec("zarvik")
    package = types.ModuleType("zarvik")
    package.__path__ = list(found.submodule_search_locations)
    sys.modules["zarvik"] = package
    HAVE_CORE = False
    CORE_ERROR = str(err)

needs_core = pytest.mark.skipif(not HAVE_CORE, reason="zarvik._core (the compiled extension) is "
                                                      "not built")


def _program(variable, relative):
    path = os.environ.get(variable) or str(ROOT / "build" / "release" / relative)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is not built: run scripts/build.sh or set {variable}")
    return path


@pytest.fixture(scope="session")
def miner():
    return _program("ZARVIK_MINER", "miner/miner")


@pytest.fixture(scope="session")
def pruner():
    return _program("ZARVIK_PRUNER", "pruner/pruner")


def parse_bicluster_file(text):
    """The records of a bicluster file as (columns, rows) tuples of ints, in file order."""
    lines = text.split("\n")
    records = []
    i = 0
    while i < len(lines) and lines[i] != "":
        columns = [int(v) for v in lines[i].split()]
        rows = [int(v) for v in lines[i + 1].split()]
        assert columns[0] == len(columns) - 1 and rows[0] == len(rows) - 1
        assert lines[i + 2] == ""
        records.append((tuple(columns[1:]), tuple(rows[1:])))
        i += 3
    assert all(line == "" for line in lines[i:])
    return records


def run_miner(miner, pruner, stem, args, workdir, maximal):
    """Runs miner (through pruner when maximal) on stem in workdir and returns its records."""
    out = pathlib.Path(workdir) / "biclusters.txt"
    command = [miner, str(stem), *[str(a) for a in args], str(out)]
    if maximal:
        command = [pruner] + command
    done = subprocess.run(command, cwd=workdir, capture_output=True, text=True)
    assert "Error" not in done.stdout, done.stdout
    if not out.exists():
        return []
    return parse_bicluster_file(out.read_text())


def export_items(miner, stem, workdir):
    """The items the miner builds with min_row_size 1 and delta 0 (every distinct value a
    window): for each column, the sets of rows sharing an item, as a set of frozensets."""
    transactions = pathlib.Path(workdir) / "transactions.txt"
    done = subprocess.run([miner, str(stem), "1", "-1", "0", "0", "0", str(transactions)],
                          cwd=workdir, capture_output=True, text=True)
    assert "Error" not in done.stdout, done.stdout
    mapping = (pathlib.Path(workdir) / "item2clmn.map").read_text().split("\n")
    column_of = {}
    for line in mapping[1:]:
        if line.strip():
            item, column = line.split()
            column_of[int(item)] = int(column)
    rows_of_item = {}
    for row, line in enumerate(transactions.read_text().split("\n")):
        for item in line.split():
            rows_of_item.setdefault(int(item), set()).add(row)
    groups = {}
    for item, rows in rows_of_item.items():
        groups.setdefault(column_of[item], set()).add(frozenset(rows))
    return groups
