"""Pictures of one bicluster, drawn with matplotlib: the whole table as a heatmap with the
bicluster's rows and columns moved to the top left and outlined, and the bicluster's columns as
parallel coordinates with its rows highlighted among the others.

Both take the table the model was fitted on (a DataFrame or an array). A discrete column is
drawn by its value codes in order of first appearance. Both return the matplotlib Axes they drew
on; with no ``ax`` given, a new figure is made (without pyplot, so no window opens and nothing
is kept by pyplot).
"""

import numpy as np
import pandas as pd

from zarvik._stem import as_frame, column_is_continuous

#: Points of axis length a written name needs.
_POINTS_PER_LABEL = 7.0


def numeric_cells(data):
    """The cells of data as a float64 array (NaN missing), discrete columns as their codes."""
    frame = as_frame(data)
    values = np.full(frame.shape, np.nan)
    for j in range(frame.shape[1]):
        column = frame.iloc[:, j]
        if column_is_continuous(column):
            values[:, j] = pd.to_numeric(column, errors="coerce").to_numpy(
                dtype=np.float64, na_value=np.nan)
        else:
            codes, _ = pd.factorize(column.astype(object), sort=False, use_na_sentinel=True)
            values[:, j] = np.where(codes >= 0, codes, np.nan)
    return frame, values


def standardized(values):
    """Each column centred on its mean and divided by its standard deviation (a constant
    column is only centred), missing cells left missing."""
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.nanmean(values, axis=0) if values.size else np.zeros(values.shape[1])
        spread = np.nanstd(values, axis=0) if values.size else np.ones(values.shape[1])
    mean = np.where(np.isnan(mean), 0.0, mean)
    spread = np.where(np.isnan(spread) | (spread == 0), 1.0, spread)
    return (values - mean) / spread


def _others(count, chosen, limit):
    """The members 0..count-1 not in chosen, ascending; with a limit, that many of them evenly
    spaced."""
    others = np.setdiff1d(np.arange(count), chosen)
    if limit is not None and others.size > limit:
        others = others[np.linspace(0, others.size - 1, int(limit)).round().astype(np.int64)]
    return others


def _new_axes(figsize):
    from matplotlib.figure import Figure

    return Figure(figsize=figsize, layout="constrained").add_subplot()


def plot_bicluster(model, i, data, ax=None, scale="column", max_other_rows=None,
                   max_other_columns=None, cmap="RdBu_r", edgecolor="black"):
    """Heatmap of the whole table with bicluster i's rows and columns moved to the top left.

    The rows are the bicluster's (in their order), then the others ascending; the columns the
    bicluster's (in the model's order), then the others. The bicluster's block is outlined,
    so the outline holds exactly its cells. Row and column names are written where they fit.

    Parameters
    ----------
    model : fitted WindowBiclustering
    i : int
        The bicluster's position among the model's kept biclusters.
    data : DataFrame or 2-d array
        The table the model was fitted on.
    scale : {'column', None}, default='column'
        'column' draws each column standardised over the whole table, so that columns of
        different units compare; None draws the values as they are.
    max_other_rows : int, optional
        Draw at most this many of the other rows, evenly spaced (a table of thousands of rows
        has more rows than the picture has pixels).
    max_other_columns : int, optional
        Likewise for the other columns.
    cmap, edgecolor : the colour map and the outline's colour.

    Returns
    -------
    matplotlib.axes.Axes
        Its first image is the drawn matrix, its first patch the outline; ``ax.zarvik_rows``
        and ``ax.zarvik_columns`` are the table's row and column numbers in drawn order.
    """
    from matplotlib.patches import Rectangle

    rows, columns = model.get_indices(i)
    frame, values = numeric_cells(data)
    if scale == "column":
        values = standardized(values)
    elif scale is not None:
        raise ValueError(f"scale must be 'column' or None, got {scale!r}")
    row_order = np.concatenate([rows, _others(values.shape[0], rows, max_other_rows)])
    column_order = np.concatenate([columns, _others(values.shape[1], columns,
                                                    max_other_columns)])
    drawn = values[row_order[:, np.newaxis], column_order]
    if ax is None:
        ax = _new_axes((8, 6))
    finite = drawn[np.isfinite(drawn)]
    limit = float(np.max(np.abs(finite))) if scale == "column" and finite.size else None
    image = ax.imshow(drawn, aspect="auto", interpolation="nearest", cmap=cmap,
                      vmin=-limit if limit else None, vmax=limit if limit else None)
    ax.add_patch(Rectangle((-0.5, -0.5), columns.size, rows.size, fill=False,
                           edgecolor=edgecolor, linewidth=2.0))
    ax.figure.colorbar(image, ax=ax, shrink=0.6,
                       label="standardised value" if scale == "column" else "value")
    row_names = np.asarray(frame.index.astype(str), dtype=object)
    column_names = np.asarray([str(c) for c in frame.columns], dtype=object)
    width, height = ax.figure.get_size_inches() * 72.0 * 0.75
    _name_axis(ax.set_yticks, row_names[row_order], rows.size, height)
    _name_axis(lambda t, labels: ax.set_xticks(t, labels, rotation=90),
               column_names[column_order], columns.size, width)
    ax.tick_params(labelsize=6)
    left_out = []
    for what, drawn_count, chosen, total in (("rows", row_order.size, rows.size, values.shape[0]),
                                             ("columns", column_order.size, columns.size,
                                              values.shape[1])):
        if drawn_count < total:
            left_out.append(f"{drawn_count - chosen} of the other {total - chosen} {what}")
    ax.set_title(f"bicluster {int(model.result_.ids[i])}: {rows.size} rows x {columns.size} "
                 f"columns" + (f" (and {', '.join(left_out)})" if left_out else ""), fontsize=9)
    ax.zarvik_rows = row_order
    ax.zarvik_columns = column_order
    return ax


def _name_axis(set_ticks, names, chosen, room):
    """Writes every name when they fit in room points, else every so many of the first chosen
    (the bicluster's), spaced so that neighbours do not overlap."""
    per_cell = room / max(names.size, 1)
    if per_cell >= _POINTS_PER_LABEL:
        set_ticks(np.arange(names.size), names.tolist())
        return
    ticks = np.arange(0, chosen, int(np.ceil(_POINTS_PER_LABEL / per_cell)))
    set_ticks(ticks, names[ticks].tolist())


def plot_profiles(model, i, data, ax=None, scale=None, max_other_rows=None, color="C3",
                  other_color="0.8"):
    """Parallel coordinates of bicluster i: one line per row across the bicluster's columns,
    its own rows in color over the other rows in other_color.

    Parameters are those of ``plot_bicluster``; scale defaults to None (the values as they
    are).

    Returns
    -------
    matplotlib.axes.Axes
        Its first collection holds the other rows' lines, its second the bicluster's rows'
        lines, each line's points at x = 0, 1, ... for the bicluster's columns in order;
        ``ax.zarvik_rows`` and ``ax.zarvik_other_rows`` are the table's row numbers of the
        lines.
    """
    from matplotlib.collections import LineCollection

    rows, columns = model.get_indices(i)
    frame, values = numeric_cells(data)
    if scale == "column":
        values = standardized(values)
    elif scale is not None:
        raise ValueError(f"scale must be 'column' or None, got {scale!r}")
    others = _others(values.shape[0], rows, max_other_rows)
    if ax is None:
        ax = _new_axes((8, 4))
    x = np.arange(columns.size, dtype=np.float64)

    def lines(members):
        picked = values[members[:, np.newaxis], columns]
        return np.stack([np.broadcast_to(x, picked.shape), picked], axis=-1)

    ax.add_collection(LineCollection(lines(others), colors=other_color, linewidths=0.5,
                                     label=f"other rows ({others.size})"))
    ax.add_collection(LineCollection(lines(rows), colors=color, linewidths=1.0,
                                     label=f"bicluster rows ({rows.size})"))
    column_names = [str(c) for c in frame.columns]
    ax.set_xticks(x, [column_names[c] for c in columns.tolist()], rotation=90 if
                  columns.size > 8 else 0)
    ax.tick_params(labelsize=7)
    drawn = values[np.concatenate([rows, others])[:, np.newaxis], columns]
    finite = drawn[np.isfinite(drawn)]
    if finite.size:
        low, high = float(finite.min()), float(finite.max())
        pad = (high - low) * 0.05 or 0.5
        ax.set_ylim(low - pad, high + pad)
    ax.set_xlim(-0.25, max(columns.size - 1, 0) + 0.25)
    ax.set_ylabel("standardised value" if scale == "column" else "value")
    ax.legend(loc="best", fontsize=7)
    ax.set_title(f"bicluster {int(model.result_.ids[i])}: profiles over its {columns.size} "
                 f"columns", fontsize=9)
    ax.zarvik_rows = rows
    ax.zarvik_other_rows = others
    return ax
