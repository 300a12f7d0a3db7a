"""The command line: ``python3 -m zarvik import`` turns a table into a stem, ``python3 -m zarvik
mine`` mines a stem in-process and writes one named line per bicluster, ``python3 -m zarvik
report`` writes a page a person can read about the biclusters of a bicluster file.

Exit codes: 0 success, 1 bad input (one message on standard error), 2 usage, 130 interrupted.
"""

import argparse
import os
import re
import sys
import time

import numpy as np
import pandas as pd

from zarvik._named import named_table
from zarvik._select import ORDERS
from zarvik._stem import _write_text, read_stem, write_stem
from zarvik._table import read_table
from zarvik._text import ascii_lower

_PROG = "zarvik"


class _UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _UsageError(f"{self.format_usage()}{self.prog}: error: {message}")


def _parser():
    parser = _Parser(
        prog=_PROG,
        description="Window biclusters of your own table: import it, mine it, report on it.",
        epilog="Run '%(prog)s import --help', '%(prog)s mine --help' or '%(prog)s report "
               "--help' for each command.",
    )
    commands = parser.add_subparsers(dest="command", metavar="{import,mine,report}",
                                     parser_class=_Parser)
    commands.required = True

    imp = commands.add_parser(
        "import", help="write the stem files miner reads from a CSV or TSV table",
        description="Read TABLE (CSV or TSV, header row, row names in the first column when the "
                    "header's first cell is empty or missing) and write STEM.names, STEM.data, "
                    "STEM.rows, STEM.columns, STEM.values and, with class labels, STEM.classes. "
                    "Rows are the things to group; columns are the conditions they share.")
    imp.set_defaults(command_parser=imp)
    imp.add_argument("table", metavar="TABLE")
    imp.add_argument("stem", metavar="STEM")
    imp.add_argument("--transpose", action="store_true",
                     help="make the file's columns the rows (a genes x samples file whose "
                          "samples are to be grouped)")
    group = imp.add_mutually_exclusive_group()
    group.add_argument("--class-column", metavar="NAME",
                       help="the column holding each row's class label (not mined)")
    group.add_argument("--classes", metavar="FILE:COLUMN",
                       help="take each row's class label from COLUMN of the annotation table "
                            "FILE, joined on the row names (its first column)")
    imp.add_argument("--class-pattern", metavar="REGEX", type=_pattern,
                     help=_PATTERN_HELP.format(what="class label"))
    imp.add_argument("--sep", metavar="CHAR",
                     help="the separator (default: detected; 'tab' for a tab)")
    imp.add_argument("--index-col", metavar="NAME",
                     help="the column holding the row names (default: detected)")
    imp.add_argument("--na", metavar="TEXT", action="append", default=[],
                     help="a further cell text read as missing (repeatable); NA, ?, NaN, nan "
                          "and empty cells always are")
    imp.add_argument("--discrete", metavar="NAME", action="append", default=[],
                     help="read column NAME as discrete even when it holds numbers (repeatable)")
    imp.add_argument("--continuous", metavar="NAME", action="append", default=[],
                     help="read column NAME as continuous (repeatable)")

    mine = commands.add_parser(
        "mine", help="mine a stem and write one named line per bicluster",
        description="Mine the table of STEM in-process (maximal biclusters unless --all) and "
                    "write a TSV with a header: id, n_rows, n_cols, rows, columns, windows and, "
                    "with class labels, the best class of the rows (class, class_count, "
                    "class_expected, class_p, class_q) and of the columns (column_class, ...). "
                    "The lists are comma-separated (an element holding a comma or quote is "
                    "quoted CSV-style); a continuous column's window is written low..high, a "
                    "discrete column's as its value. The id is the bicluster's record in the "
                    "file --biclusters writes, which holds every bicluster found.")
    mine.set_defaults(command_parser=mine)
    mine.add_argument("stem", metavar="STEM")
    mine.add_argument("--min-rows", type=int, required=True, metavar="N",
                      help="least number of rows of a bicluster")
    mine.add_argument("--min-cols", type=int, required=True, metavar="N",
                      help="least number of columns of a bicluster")
    mine.add_argument("--delta", type=float, required=True, metavar="D",
                      help="window width (with --coherent a fraction of each column's range)")
    mine.add_argument("--coherent", action="store_true",
                      help="coherent instead of constant columns")
    mine.add_argument("--max-overlap", type=float, default=0.0, metavar="F",
                      help="how far consecutive windows may overlap, a fraction of the width "
                           "(default 0)")
    mine.add_argument("--all", action="store_true",
                      help="keep every bicluster, not only the maximal ones")
    mine.add_argument("-o", "--output", required=True, metavar="BICLUSTERS.tsv",
                      help="the named biclusters ('-' for standard output)")
    mine.add_argument("--biclusters", metavar="FILE",
                      help="also write the bicluster file in miner's format")
    mine.add_argument("--jobs", type=int, default=1, metavar="N",
                      help="threads of the search, as n_jobs: -1 every core (default 1)")
    _selection_arguments(mine)

    report = commands.add_parser(
        "report", help="write one self-contained HTML page about the biclusters of a file",
        description="Read the table of STEM and BICLUSTERS, a bicluster file that miner or "
                    "pruner wrote for it, and write one HTML page (images inline, no network) "
                    "with the run's figures, a sortable table of the kept biclusters and, for "
                    "each of the top ones, its heatmap, its profile plot and its class "
                    "enrichment; the named TSV of all kept biclusters goes beside it. The classes "
                    "of the rows are the stem's class column.")
    report.set_defaults(command_parser=report)
    report.add_argument("stem", metavar="STEM")
    report.add_argument("biclusters", metavar="BICLUSTERS")
    report.add_argument("-o", "--output", required=True, metavar="REPORT.html")
    report.add_argument("--top", type=int, default=10, metavar="K",
                        help="biclusters shown with figures (default 10)")
    report.add_argument("--tsv", metavar="FILE",
                        help="the named TSV (default: the output's name with .tsv)")
    _selection_arguments(report)
    return parser


_PATTERN_HELP = ("replace each {what} by the first match of the regular expression REGEX "
                 "in it, or by the match's first group when REGEX has one (e.g. '^[BT]' or "
                 "'^([BT])' for B1 -> B); a label it does not match is an error, a missing "
                 "label stays missing")


def _pattern(text):
    try:
        return re.compile(text)
    except re.error as err:
        raise argparse.ArgumentTypeError(f"not a regular expression: {text!r} ({err})")


def _selection_arguments(parser):
    parser.add_argument("--class-pattern", metavar="REGEX", type=_pattern,
                        help=_PATTERN_HELP.format(what="class label of the rows (the stem's)"))
    parser.add_argument("--column-classes", metavar="FILE:COLUMN",
                        help="take each column's class label from COLUMN of the annotation "
                             "table FILE, joined on the column names (its first column)")
    parser.add_argument("--column-class-pattern", metavar="REGEX", type=_pattern,
                        help=_PATTERN_HELP.format(what="label of --column-classes"))
    parser.add_argument("--max-shared", type=float, metavar="F",
                        help="drop each bicluster that shares more than the fraction F of its "
                             "cells with one kept before it (in --order)")
    parser.add_argument("--max-biclusters", type=int, metavar="K",
                        help="keep the first K biclusters (after --max-shared)")
    parser.add_argument("--order", choices=ORDERS,
                        help="the order of the kept biclusters: largest area (the default with "
                             "--max-shared or --max-biclusters), most rows, most columns, or "
                             "least q-value first; without any of these, the order found")


def _annotation(argument, names, option, what):
    """The labels of names (rows or columns of a table) from FILE:COLUMN, the annotation
    table FILE joined on its row names."""
    path, sep, column = argument.rpartition(":")
    if not sep or not path or not column:
        raise ValueError(f"{option} takes FILE:COLUMN, got {argument!r}")
    # Row names where R writes them (write.table, write.csv), else in the first column.
    annotation = read_table(path)
    if isinstance(annotation.index, pd.RangeIndex):
        annotation = read_table(path, index_col=0)
    if column not in annotation.columns:
        raise ValueError(f"{path}: no column named {column!r}")
    labels = annotation[column]
    labels = labels[~labels.index.duplicated(keep="first")]
    names = pd.Index(names).astype(str)
    absent = [r for r in names if r not in labels.index]
    if absent:
        more = f" (and {len(absent) - 1} more)" if len(absent) > 1 else ""
        raise ValueError(f"{path}: no line for {what} {absent[0]!r}{more}")
    y = labels.reindex(names)
    return y.astype(object).where(y.notna(), None).to_numpy()


def map_labels(labels, pattern, source):
    """labels (None missing) with each replaced by the first match of pattern (a compiled
    regular expression) in its text, or by the match's first group when pattern has groups.

    Raises ValueError naming source and the first label that pattern does not match, or maps
    to an empty text (its group took no part in the match, or matched nothing): a label the
    pattern misses is a mistake in the pattern far more often than one to leave out of the
    tests."""
    labels = pd.Series(labels, dtype=object)
    present = labels.notna().to_numpy()
    codes, uniques = pd.factorize(labels[present].astype(str))
    mapped = []
    for text in uniques:  # the distinct labels, few whatever the rows
        found = pattern.search(text)
        value = None if found is None else found.group(1 if pattern.groups else 0)
        if not value:
            how = "does not match" if found is None else "maps to an empty label through"
            raise ValueError(f"{source}: the class label {text!r} {how} the pattern "
                             f"{pattern.pattern!r}")
        mapped.append(value)
    result = np.full(labels.size, None, dtype=object)
    result[present] = np.array(mapped, dtype=object)[codes]
    return result


def _class_labels(args, X):
    if args.class_column is not None:
        if args.class_column not in X.columns:
            raise ValueError(f"{args.table}: no column named {args.class_column!r} for the "
                             f"classes")
        y = X.pop(args.class_column)
        y, source = y.astype(object).where(y.notna(), None).to_numpy(), args.table
    elif args.classes is not None:
        y, source = _annotation(args.classes, X.index, "--classes", "row"), args.classes
    else:
        return X, None
    if args.class_pattern is not None:
        y = map_labels(y, args.class_pattern, source)
    return X, y


def _run_import(args):
    sep = args.sep
    if sep is not None and sep.lower() in ("tab", "\\t"):
        sep = "\t"
    dtype = {name: "discrete" for name in args.discrete}
    dtype.update({name: "continuous" for name in args.continuous})
    X = read_table(args.table, sep=sep, index_col=args.index_col, transpose=args.transpose,
                   na_values=args.na or None, dtype=dtype or None)
    X, y = _class_labels(args, X)
    write_stem(X, args.stem, y)
    return 0


class _Progress:
    """Biclusters found so far, on standard error when it is a terminal and the run has taken
    more than a second."""

    def __init__(self, stream):
        self.stream = stream
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    def __call__(self, count):
        now = time.monotonic()
        if now - self.start < 1.0 or now - self.last < 0.2:
            return
        self.last = now
        self.shown = True
        self.stream.write(f"\r{_PROG}: {count} biclusters so far")
        self.stream.flush()

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _write_output(path, text):
    if path != "-":
        _write_text(path, text)
        return
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as err:
        # Nothing more can reach standard output: the interpreter's own flush at exit would
        # fail once more and print its own message.
        sys.stdout = open(os.devnull, "w")
        raise OSError(err.errno, err.strerror, "standard output") from err


def bicluster_file_text(result, column_numbers):
    """The bicluster file miner writes, for the biclusters of result: column numbers mapped
    through column_numbers (the table's columns in the stem's schema)."""
    column_numbers = np.asarray(column_numbers, dtype=np.int64)
    parts = []
    for i in range(result.count):
        cols = column_numbers[result.column_indices(i)]
        rows = result.row_indices(i)
        parts.append(f"{cols.size} " + "".join(f"{c} " for c in cols.tolist()) + "\n")
        parts.append(f"{rows.size} " + "".join(f"{r} " for r in rows.tolist()) + "\n\n")
    return "".join(parts)


def _stem_classes(args):
    """The stem's table and its row classes, mapped through --class-pattern."""
    X, y = read_stem(args.stem)
    if args.class_pattern is not None:
        if y is None:
            raise ValueError(f"{os.fsdecode(args.stem)}.names: no class column for "
                             f"--class-pattern")
        y = map_labels(y, args.class_pattern, f"{os.fsdecode(args.stem)}.data")
    return X, y


def _selection(args, X):
    column_classes = None
    if args.column_classes is not None:
        column_classes = _annotation(args.column_classes, X.columns, "--column-classes",
                                     "column")
        if args.column_class_pattern is not None:
            column_classes = map_labels(column_classes, args.column_class_pattern,
                                        args.column_classes)
    return column_classes, dict(max_shared=args.max_shared, max_biclusters=args.max_biclusters,
                                order=args.order)


def _run_mine(args):
    from zarvik._estimator import WindowBiclustering

    X, y = _stem_classes(args)
    column_classes, selection = _selection(args, X)
    model = WindowBiclustering(min_rows=args.min_rows, min_cols=args.min_cols, delta=args.delta,
                               coherent=args.coherent, max_overlap=args.max_overlap,
                               maximal=not args.all, n_jobs=args.jobs, **selection)
    progress = _Progress(sys.stderr) if sys.stderr.isatty() else None
    try:
        model.fit(X, y, progress=progress, column_classes=column_classes)
    finally:
        if progress is not None:
            progress.close()
    _write_output(args.output, named_table(model))
    if args.biclusters:
        _write_output(args.biclusters,
                          bicluster_file_text(model._mined, _stem_column_numbers(args.stem)))
    return 0


def _run_report(args):
    from zarvik._bicluster_file import read_biclusters
    from zarvik._report import report

    if args.top < 0:
        raise ValueError(f"--top must be >= 0, got {args.top}")
    X, y = _stem_classes(args)
    column_classes, selection = _selection(args, X)
    model = read_biclusters(args.biclusters, args.stem, X, y, column_classes, **selection)
    report(model, X, args.output, top=args.top, tsv=args.tsv,
           title=f"{os.path.basename(os.fsdecode(args.stem))}: {model.n_biclusters_} biclusters")
    return 0


def _stem_column_numbers(stem):
    """The schema numbers of the data columns (the class column left out)."""
    numbers = []
    with open(stem + ".names", encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().split("\n")[1:]
    j = 0
    for line in lines:
        if ":" not in line:
            continue
        if ascii_lower(line.split(":", 1)[0]) != "class":
            numbers.append(j)
        j += 1
    return numbers


def _check_pairs(args):
    """A pattern needs the labels it maps."""
    if args.command == "import":
        pairs = [("--class-pattern", args.class_pattern,
                  args.class_column is not None or args.classes is not None,
                  "--class-column or --classes")]
    else:
        pairs = [("--column-class-pattern", args.column_class_pattern,
                  args.column_classes is not None, "--column-classes")]
    for option, value, given, needed in pairs:
        if value is not None and not given:
            args.command_parser.error(f"{option} needs {needed}")


def main(argv=None):
    try:
        args = _parser().parse_args(argv)
        _check_pairs(args)
    except _UsageError as err:
        sys.stderr.write(f"{err}\n")
        return 2
    except SystemExit as exit_:  # --help
        return int(exit_.code or 0)
    try:
        if args.command == "import":
            return _run_import(args)
        if args.command == "mine":
            return _run_mine(args)
        return _run_report(args)
    except KeyboardInterrupt:
        sys.stderr.write(f"{_PROG}: interrupted\n")
        return 130
    except MemoryError:
        sys.stderr.write(f"{_PROG}: error: out of memory\n")
        return 1
    except (ValueError, TypeError, OSError) as err:
        sys.stderr.write(f"{_PROG}: error: {_message(err)}\n")
        return 1


def _message(err):
    if isinstance(err, OSError) and err.filename is not None and err.strerror:
        return f"{err.filename}: {err.strerror}"
    return str(err)
