"""The named TSV of a model's biclusters, one line per kept bicluster: id (its number as found),
n_rows, n_cols, then the rows, columns and windows as comma-separated lists (an element holding
a comma, a quote or a line break quoted CSV-style; a continuous window ``low..high``, a discrete
one its value) and, with class labels, the best class of the rows and of the columns with its
count, expected count, p-value and q-value."""

import csv
import io

import numpy as np

from zarvik._enrichment import PREFIX, best_columns

def _element(text):
    """text as one element of a comma-separated list: quoted CSV-style when it holds a comma,
    a quote or a line break."""
    text = "" if text is None else str(text)
    if any(ch in text for ch in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def named_lines(result, kinds):
    """The first six fields of the named TSV's lines, one line per bicluster of result. Names
    and windows are spelled once, not once per bicluster."""
    row_texts = np.array([_element(n) for n in kinds.row_names], dtype=object)
    column_texts = np.array([_element(n) for n in kinds.column_names], dtype=object)
    window_texts = [f"{float(low)!r}..{float(high)!r}"
                    for low, high in zip(result.item_low.tolist(), result.item_high.tolist())]
    value_texts = {c: [_element(t) for t in texts] for c, texts in kinds.texts.items()}
    continuous = kinds.continuous
    for i in range(result.count):
        rows = result.row_indices(i)
        cols = result.column_indices(i)
        windows = []
        for c, item in zip(cols.tolist(), result.column_items(i).tolist()):
            if continuous[c]:
                windows.append(window_texts[item])
            else:
                code = kinds.codes[c][rows[0]] if rows.size else -1
                windows.append(value_texts[c][code] if code >= 0 else "")
        yield [int(result.ids[i]), rows.size, cols.size, ",".join(row_texts[rows].tolist()),
               ",".join(column_texts[cols].tolist()), ",".join(windows)]



def _number(value):
    return repr(float(value)) if np.isfinite(value) else ""


def named_table(model):
    """The named TSV of model's kept biclusters, as text."""
    result = model.result_
    header = ["id", "n_rows", "n_cols", "rows", "columns", "windows"]
    best = best_columns(model.tests_, model._positions)
    extra = []
    for t in model.tests_:
        prefix = PREFIX[t.side]
        header += [prefix, prefix + "_count", prefix + "_expected", prefix + "_p", prefix + "_q"]
        extra.append((best[prefix], best[prefix + "_count"], best[prefix + "_expected"],
                      best[prefix + "_p"], best[prefix + "_q"]))
    out = io.StringIO()
    writer = csv.writer(out, delimiter="\t", quotechar='"', lineterminator="\n")
    writer.writerow(header)
    for i, line in enumerate(named_lines(result, model._kinds)):
        for names, counts, expected, p, q in extra:
            line += ["" if names[i] is None else names[i], int(counts[i]), _number(expected[i]),
                     _number(p[i]), _number(q[i])]
        writer.writerow(line)
    return out.getvalue()
