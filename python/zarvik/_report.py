"""The report: one self-contained HTML page about a model's biclusters, for a person to read.

The page holds the run's parameters and figures, a table of the kept biclusters that sorts by
any column, and for each of the top biclusters its heatmap, its profile plot and its class
enrichment table; the named TSV of all kept biclusters is written beside it. Everything is
inline (images as data URIs, the sorting script and the style in the page): the page opens
from a disk or a mail attachment without a network. jinja2 fills the page, escaping every
name.
"""

import base64
import io
import os

import jinja2
import numpy as np

from zarvik._enrichment import PREFIX, best_columns
from zarvik._named import named_table
from zarvik._stem import _write_text

#: Names written in the table's cells before "and N more".
_NAMES_SHOWN = 8
#: Other rows drawn in each figure: a table of thousands of rows has more than a picture has
#: pixels, and every line drawn costs bytes in the page.
_OTHER_ROWS = 300
_OTHER_COLUMNS = 120
#: Rows of the page's table of kept biclusters at most (the TSV holds every one): a page of a
#: million rows would not open.
_TABLE_ROWS = 2000
#: Mined biclusters drawn in the run's figure.
_RUN_POINTS = 20000

_TEMPLATE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>{{ title }}</title>
<style>
body { font-family: sans-serif; margin: 1.5em auto; max-width: 75em; padding: 0 1em;
       color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.25em; margin-top: 2em; } h3 { font-size: 1.1em; }
table { border-collapse: collapse; font-size: 0.85em; margin: 0.5em 0; }
th, td { border-bottom: 1px solid #ddd; padding: 0.2em 0.6em; text-align: left;
         vertical-align: top; }
td.number, th.number { text-align: right; }
table.sortable th { cursor: pointer; user-select: none; background: #f4f4f4; }
table.sortable th[data-dir="asc"]::after { content: " \\25B2"; }
table.sortable th[data-dir="desc"]::after { content: " \\25BC"; }
.names { max-width: 28em; }
figure { margin: 0.5em 0; display: inline-block; vertical-align: top; }
figure img { max-width: 100%; height: auto; border: 1px solid #eee; }
figcaption { font-size: 0.8em; color: #555; }
section.bicluster { border-top: 2px solid #ccc; padding-top: 0.5em; }
details { font-size: 0.85em; margin: 0.3em 0; }
</style>
</head>
<body>
<h1>{{ title }}</h1>
<p>{{ lead }}</p>

<h2 id="run">The run</h2>
<table id="parameters">
{% for name, value in parameters %}<tr><th>{{ name }}</th><td>{{ value }}</td></tr>
{% endfor %}</table>
{% for figure in run_figures %}<figure><img src="data:image/png;base64,{{ figure.png }}"
 alt="{{ figure.caption }}" width="{{ figure.width }}" height="{{ figure.height }}">
<figcaption>{{ figure.caption }}</figcaption></figure>
{% endfor %}
<h2 id="biclusters">Kept biclusters</h2>
<p>{{ table_note }} {% if tsv %}All of them, with every name, are in
<a href="{{ tsv }}">{{ tsv }}</a>.{% endif %} Click a column's heading to sort by it.</p>
<table id="bicluster-table" class="sortable">
<thead><tr>{% for column in columns %}<th data-type="{{ column.type }}"{% if column.type == "number"
 %} class="number"{% endif %}>{{ column.name }}</th>{% endfor %}</tr></thead>
<tbody>
{% for row in rows %}<tr>{% for cell in row %}<td{% if cell.number %} class="number"{% endif
 %} data-value="{{ cell.value }}"{% if cell.title %} title="{{ cell.title }}"{% endif %}>{% if
 cell.link %}<a href="#{{ cell.link }}">{{ cell.text }}</a>{% else %}{{ cell.text }}{% endif
 %}</td>{% endfor %}</tr>
{% endfor %}</tbody>
</table>

{% if top %}<h2 id="top">The top {{ top|length }}</h2>{% endif %}
{% for b in top %}<section class="bicluster" id="bicluster-{{ b.id }}">
<h3>Bicluster {{ b.id }}: {{ b.n_rows }} rows &times; {{ b.n_cols }} columns</h3>
<p>{{ b.lead }}</p>
<details><summary>Its {{ b.n_rows }} rows</summary><p class="row-names">{{ b.rows }}</p>
</details>
<details open><summary>Its {{ b.n_cols }} columns and their windows</summary>{{ b.columns }}
</details>
<figure><img class="heatmap" data-bicluster="{{ b.id }}"
 src="data:image/png;base64,{{ b.heatmap.png }}" alt="heatmap of bicluster {{ b.id }}"
 width="{{ b.heatmap.width }}" height="{{ b.heatmap.height }}">
<figcaption>The table, the bicluster's rows and columns moved to the top left and outlined
(of a large table, the others evenly spaced); each column standardised.</figcaption></figure>
<figure><img class="profiles" data-bicluster="{{ b.id }}"
 src="data:image/png;base64,{{ b.profiles.png }}" alt="profiles of bicluster {{ b.id }}"
 width="{{ b.profiles.width }}" height="{{ b.profiles.height }}">
<figcaption>The bicluster's columns as parallel coordinates: its rows in colour, the others
in grey.</figcaption></figure>
{% if b.tests %}<table class="enrichment">
<thead><tr><th>of the</th><th>class</th><th class="number">count</th>
<th class="number">expected</th><th class="number">in the table</th>
<th class="number">p</th><th class="number">q</th></tr></thead>
<tbody>{% for t in b.tests %}<tr><td>{{ t.side }}</td><td>{{ t.name }}</td>
<td class="number">{{ t.count }} of {{ t.size }}</td><td class="number">{{ t.expected }}</td>
<td class="number">{{ t.total }} of {{ t.population }}</td><td class="number">{{ t.p }}</td>
<td class="number">{{ t.q }}</td></tr>
{% endfor %}</tbody></table>{% endif %}
</section>
{% endfor %}
<script>
"use strict";
// Sorts a table's body by the clicked column: numbers by value (empty cells last), texts in
// the reader's collation; a second click reverses.
for (const table of document.querySelectorAll("table.sortable")) {
  const headings = Array.from(table.tHead.rows[0].cells);
  headings.forEach((heading, column) => {
    heading.addEventListener("click", () => {
      const ascending = heading.dataset.dir !== "asc";
      for (const other of headings) delete other.dataset.dir;
      heading.dataset.dir = ascending ? "asc" : "desc";
      const numeric = heading.dataset.type === "number";
      const key = (row) => {
        const text = row.cells[column].dataset.value;
        return numeric ? (text === "" ? NaN : Number(text)) : text;
      };
      const rows = Array.from(table.tBodies[0].rows);
      rows.sort((a, b) => {
        const x = key(a), y = key(b);
        if (numeric) {
          if (Number.isNaN(x) || Number.isNaN(y)) return Number.isNaN(x) - Number.isNaN(y);
          return ascending ? x - y : y - x;
        }
        return ascending ? x.localeCompare(y) : y.localeCompare(x);
      });
      table.tBodies[0].append(...rows);
    });
  });
}
</script>
</body>
</html>
"""


def _png(figure, dpi=72):
    """The figure as base64 PNG text, with its size in pixels."""
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=dpi)
    width, height = (figure.get_size_inches() * dpi).round().astype(int).tolist()
    return {"png": base64.b64encode(buffer.getvalue()).decode("ascii"), "width": width,
            "height": height}


def _names(names, shown=_NAMES_SHOWN):
    names = [str(n) for n in names]
    if len(names) <= shown:
        return ", ".join(names)
    return ", ".join(names[:shown]) + f", ... and {len(names) - shown} more"


def _first(names):
    """A list of names sorts by its first."""
    return str(names[0]) if len(names) else ""


def _window(window):
    if isinstance(window, list):
        return f"{window[0]:.4g}..{window[1]:.4g}"
    return "" if window is None else str(window)


def _g(value):
    return "" if value is None or not np.isfinite(value) else f"{value:.3g}"


def _run_figures(model):
    from matplotlib.figure import Figure

    figures = []
    mined = model._mined
    figure = Figure(figsize=(5.5, 3.8), layout="constrained")
    ax = figure.add_subplot()
    pick = np.arange(mined.count)
    if pick.size > _RUN_POINTS:
        pick = np.linspace(0, mined.count - 1, _RUN_POINTS).round().astype(np.int64)
    rng = np.random.default_rng(0)
    jitter = lambda n: rng.uniform(-0.2, 0.2, n)  # noqa: E731
    ax.scatter(mined.column_counts()[pick] + jitter(pick.size),
               mined.row_counts()[pick] + jitter(pick.size), s=4, c="0.7",
               label=f"found ({mined.count})", rasterized=True)
    kept = model.result_
    ax.scatter(kept.column_counts() + jitter(kept.count), kept.row_counts() + jitter(kept.count),
               s=12, c="C3", label=f"kept ({kept.count})")
    ax.set_xlabel("columns")
    ax.set_ylabel("rows")
    ax.legend(fontsize=8)
    ax.set_title("Sizes of the biclusters", fontsize=10)
    figures.append(dict(_png(figure), caption="Rows and columns of every bicluster found "
                        "(grey) and of those kept (red), jittered."))
    if model.tests_ and kept.count:
        figure = Figure(figsize=(5.5, 3.8), layout="constrained")
        ax = figure.add_subplot()
        for t in model.tests_:
            q = t.q[model._positions].min(axis=1) if t.labels else np.ones(kept.count)
            ax.hist(-np.log10(np.maximum(q, 1e-300)), bins=30, alpha=0.6,
                    label=f"best class of the {t.side}")
        ax.set_xlabel("-log10 q of the best class")
        ax.set_ylabel("kept biclusters")
        ax.legend(fontsize=8)
        ax.set_title("Class enrichment of the kept biclusters", fontsize=10)
        figures.append(dict(_png(figure), caption="How strongly the kept biclusters gather one "
                            "class: the least q-value of each."))
    return figures


def _parameters(model, data):
    shape = np.shape(data)
    params = [("table", f"{shape[0]} rows x {shape[1]} columns")]
    source = getattr(model, "source_", None)
    if source is not None:
        params.append(("biclusters read from", os.path.basename(source)))
        params.append(("least rows, columns", f"{model.min_rows}, {model.min_cols}"))
    else:
        for name in ("min_rows", "min_cols", "delta", "coherent", "max_overlap", "maximal"):
            params.append((name, str(getattr(model, name))))
    for name in ("max_shared", "max_biclusters", "order"):
        params.append((name, "none" if getattr(model, name) is None else
                       str(getattr(model, name))))
    params.append(("biclusters found", str(model.n_mined_)))
    params.append(("biclusters kept", str(model.n_biclusters_)))
    for t in model.tests_:
        params.append((f"classes of the {t.side}", f"{len(t.labels)} classes over "
                       f"{t.population} labelled {t.side}: " + _names(
                           [f"{label} ({total})" for label, total in
                            zip(t.labels, t.totals.tolist())], 12)))
    if model.tests_:
        tests = sum(t.p.size for t in model.tests_)
        params.append(("class tests", f"{tests} (every bicluster found times every class; "
                       f"q-values by Benjamini-Hochberg over all of them)"))
    return params


def report(model, data, path, top=10, tsv=None, title=None):
    """Write the report of a fitted model's biclusters as one self-contained HTML page.

    Parameters
    ----------
    model : fitted WindowBiclustering (or one read by ``read_biclusters``)
    data : DataFrame or 2-d array
        The table the model was fitted on.
    path : str or path
        The page. The named TSV of every kept bicluster goes beside it.
    top : int, default=10
        How many of the kept biclusters, in their order, get their figures and enrichment.
    tsv : str or path, optional
        Where the TSV goes (default: path with the suffix .tsv); False writes none.
    title : str, optional

    Returns
    -------
    str
        The TSV's path, or None.
    """
    result = model._fitted()
    path = os.fsdecode(path)
    if tsv is None:
        tsv = os.path.splitext(path)[0] + ".tsv"
        if os.path.abspath(tsv) == os.path.abspath(path):
            tsv = path + ".tsv"
    top = max(0, min(int(top), result.count))
    # The page lists only the first of the kept biclusters; the TSV names every one.
    listed = min(result.count, max(top, _TABLE_ROWS))
    summary = model.summary(np.arange(listed))
    best = best_columns(model.tests_, model._positions[:listed])
    prefixes = [PREFIX[t.side] for t in model.tests_]

    columns = [dict(name="id", type="number"), dict(name="rows", type="number"),
               dict(name="columns", type="number"), dict(name="area", type="number"),
               dict(name="row names", type="text"), dict(name="column names", type="text"),
               dict(name="windows", type="text")]
    for prefix in prefixes:
        label = "class of the rows" if prefix == "class" else "class of the columns"
        columns += [dict(name=label, type="text"), dict(name=f"{label}: q", type="number")]
    rows = []
    for k, record in enumerate(summary.itertuples(index=False)):
        identity = int(record.id)
        cells = [dict(text=identity, value=identity, number=True,
                      link=f"bicluster-{identity}" if k < top else None),
                 dict(text=record.n_rows, value=record.n_rows, number=True),
                 dict(text=record.n_cols, value=record.n_cols, number=True),
                 dict(text=record.area, value=record.area, number=True),
                 dict(text=_names(record.rows), value=_first(record.rows),
                      title=_names(record.rows, 200)),
                 dict(text=_names(record.columns), value=_first(record.columns),
                      title=_names(record.columns, 200)),
                 dict(text=", ".join(_window(w) for w in record.windows[:4]) +
                      (", ..." if len(record.windows) > 4 else ""), value="")]
        for prefix in prefixes:
            name = best[prefix][k]
            q = float(best[prefix + "_q"][k])
            cells += [dict(text="" if name is None else
                           f"{name} ({int(best[prefix + '_count'][k])})",
                           value="" if name is None else name),
                      dict(text=_g(q) if name is not None else "",
                           value=repr(q) if name is not None else "", number=True)]
        rows.append([{"number": False, "link": None, "title": None, **cell} for cell in cells])

    sections = []
    for k in range(top):
        record = summary.iloc[k]
        heat = model.plot_bicluster(k, data, max_other_rows=_OTHER_ROWS,
                                    max_other_columns=_OTHER_COLUMNS)
        profiles = model.plot_profiles(k, data, max_other_rows=_OTHER_ROWS)
        tests = model.enrichment([k]).head(12)
        lead = []
        for prefix in prefixes:
            name = best[prefix][k]
            if name is not None:
                side = "rows" if prefix == "class" else "columns"
                lead.append(f"Its {side} are most of class {name}: "
                            f"{int(best[prefix + '_count'][k])} where "
                            f"{_g(best[prefix + '_expected'][k])} were expected, "
                            f"q = {_g(best[prefix + '_q'][k])}.")
        windows = ", ".join(f"{c} [{_window(w)}]"
                            for c, w in zip(record["columns"], record["windows"]))
        sections.append(dict(
            id=int(record["id"]), n_rows=int(record["n_rows"]), n_cols=int(record["n_cols"]),
            lead=" ".join(lead), rows=", ".join(str(r) for r in record["rows"]),
            columns=windows, heatmap=_png(heat.figure), profiles=_png(profiles.figure),
            tests=[dict(side=t["side"], name=t["class"], count=int(t["count"]),
                        size=int(t["size"]), expected=_g(t["expected"]), total=int(t["total"]),
                        population=int(t["population"]), p=_g(t["p"]), q=_g(t["q"]))
                   for t in tests.to_dict("records")]))

    source = getattr(model, "source_", None)
    lead = (f"{model.n_biclusters_} biclusters kept of the {model.n_mined_} "
            + (f"in {os.path.basename(source)}" if source else "found")
            + f", over a table of {np.shape(data)[0]} rows and {np.shape(data)[1]} columns.")
    environment = jinja2.Environment(autoescape=True, undefined=jinja2.StrictUndefined)
    page = environment.from_string(_TEMPLATE).render(
        title=title or "Biclusters", lead=lead, parameters=_parameters(model, data),
        run_figures=_run_figures(model), columns=columns, rows=rows,
        table_note=(f"{result.count} biclusters, in the order kept." if listed == result.count
                    else f"The first {listed} of the {result.count} biclusters, in the order "
                    "kept; sorting sorts these."),
        tsv=os.path.relpath(os.fsdecode(tsv), os.path.dirname(os.path.abspath(path)))
        if tsv else None, top=sections)
    if tsv:
        _write_text(os.fsdecode(tsv), named_table(model))
    _write_text(path, page)
    return os.fsdecode(tsv) if tsv else None
