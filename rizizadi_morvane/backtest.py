"""Rolling-origin evaluation: refit at a series of cut-offs, forecast what followed, score it.

:func:`backtest` cuts the history after `initial` observations, then every `period`
observations, up to the last cut-off that leaves `horizon` observations to forecast; at each
cut-off it fits the model to the observations before it and forecasts the `horizon` that
follow. Counts are in observations (rows with a value), so a calendar with gaps, months of
different lengths or a numeric index are all cut the same way. :func:`metrics` turns the table
into error measures by horizon; :func:`plot_metric` draws one of them.
"""
from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Optional

import numpy as np
import pandas as pd

from . import checks
from .components import seasonal_lag
from .fit import prepare_history
from .resources import available_cores
from .select import fit_definition, for_window
from .definition import as_definition

# Columns of a backtest table.
BACKTEST_COLUMNS = ("cutoff", "horizon", "y", "yhat", "yhat_lower", "yhat_upper", "scale")
METRICS = ("mae", "rmse", "mape", "smape", "mase", "coverage")


def default_cutoffs(n: int, horizon: int, initial: int, period: int) -> np.ndarray:
    """Cut-offs (numbers of training observations) from the latest, n - horizon, back in steps
    of `period`, none below `initial`, in increasing order."""
    latest = n - horizon
    if latest < initial:
        raise ValueError("the history has %d observations: too few for an initial window of %d and a "
                         "horizon of %d" % (n, initial, horizon))
    return np.arange(latest, initial - 1, -period)[::-1]


def backtest(model, df: pd.DataFrame, horizon: Optional[int] = None, initial: Optional[int] = None,
             period: Optional[int] = None, workers: Optional[int] = None, progress: bool = True,
             season_length: Optional[int] = None) -> pd.DataFrame:
    """Refit the model at a series of cut-offs and forecast the observations after each.

    Parameters
    ----------
    model : Forecaster, ModelDefinition or dict
        The model (its definition; a fitted Forecaster is refitted, not reused).
    df : pandas.DataFrame
        The history, as for :meth:`Forecaster.fit`.
    horizon : int, optional
        Observations forecast after each cut-off. Default: one seasonal cycle
        (:func:`seasonal_lag`), or a tenth of the history (at least 1) without one.
    initial : int, optional
        Observations before the first cut-off. Default: the larger of half the history and
        two horizons (two seasonal cycles, which a yearly seasonality needs to be switched on),
        but leaving room for one cut-off.
    period : int, optional
        Observations between cut-offs. Default: half the horizon (at least 1).
    workers : int, optional
        Threads fitting cut-offs at once (the native fits release the interpreter lock).
        Default: the cores this process may use.
    progress : bool
        Show a progress bar (tqdm). Default True.
    season_length : int, optional
        The lag of the seasonal naive forecast that scales MASE; default :func:`seasonal_lag`.

    Returns
    -------
    pandas.DataFrame
        One row per forecast observation: ``cutoff`` (the last training date), the date
        column, ``horizon`` (1 for the first observation after the cut-off), ``y``, ``yhat``,
        ``yhat_lower``, ``yhat_upper``, and ``scale`` (the training window's in-sample mean
        absolute error of the seasonal naive forecast, which scales MASE).
    """
    definition = as_definition(getattr(model, "definition", model))
    history, used = prepare_history(definition, df)
    rows = history.loc[used].reset_index(drop=True)
    n = len(rows)
    if n < 2 + 1:
        raise ValueError("the history has %d observations with a value; a backtest needs at least 3 (two to "
                         "fit and one to forecast)" % n)
    index = rows[definition.date_column]
    lag = checks.count(season_length, "season_length", minimum=1) if season_length is not None \
        else seasonal_lag(index)
    if horizon is None:
        # One seasonal cycle (or a tenth of the history), within what leaves two to fit.
        horizon = min(lag if lag > 1 else max(1, n // 10), n - 2)
    else:
        horizon = checks.count(horizon, "horizon", minimum=1)
        if horizon > n - 2:
            raise ValueError("horizon=%d leaves fewer than two of the history's %d observations to fit; give a "
                             "horizon of at most %d" % (horizon, n, n - 2))
    period = checks.count(period, "period", minimum=1) if period is not None else max(1, horizon // 2)
    if initial is None:
        initial = max(min(max(n // 2, 2 * horizon), n - horizon), 2)
    initial = checks.count(initial, "initial", minimum=2)
    cutoffs = default_cutoffs(n, horizon, initial, period)
    workers = checks.optional_count(workers, "workers", minimum=1) or available_cores()
    y = rows[definition.value_column].to_numpy(dtype=float)

    def one(cut):
        train, test = rows.iloc[:cut], rows.iloc[cut:cut + horizon]
        fitted = fit_definition(for_window(definition, train[definition.date_column]), train, warn=False)
        forecast = fitted.predict(test.drop(columns=[definition.value_column]))
        out = pd.DataFrame({
            "cutoff": np.repeat(index.iloc[cut - 1], len(test)),
            definition.date_column: forecast[definition.date_column].to_numpy(),
            "horizon": np.arange(1, len(test) + 1),
            "y": y[cut:cut + horizon],
            "yhat": forecast["yhat"].to_numpy(),
            "yhat_lower": forecast["yhat_lower"].to_numpy(),
            "yhat_upper": forecast["yhat_upper"].to_numpy(),
            "scale": naive_scale(y[:cut], lag),
        })
        return out

    from tqdm import tqdm
    pieces = [None] * len(cutoffs)
    with tqdm(total=len(cutoffs), disable=not progress, unit="cutoff", desc="backtest") as bar:
        with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="morvane-backtest") as pool:
            pending = {pool.submit(one, cut): i for i, cut in enumerate(cutoffs)}
            for done in as_completed(pending):
                pieces[pending[done]] = done.result()
                bar.update(1)
    return pd.concat(pieces, ignore_index=True)


def naive_scale(y: np.ndarray, lag: int) -> float:
    """In-sample mean absolute error of the seasonal naive forecast with `lag` (of the naive
    forecast when the window is too short for the lag); NaN with a single value."""
    if len(y) <= lag:
        lag = 1
    if len(y) <= lag:
        return np.nan
    return float(np.mean(np.abs(y[lag:] - y[:-lag])))


def metrics(table: pd.DataFrame, by: Optional[str] = "horizon") -> pd.DataFrame:
    """Error measures of a backtest table, by horizon (or any column of it, or None for one row).

    Parameters
    ----------
    table : pandas.DataFrame
        What :func:`backtest` returns (at least ``y`` and ``yhat``; ``yhat_lower`` and
        ``yhat_upper`` for the coverage, ``scale`` for MASE, which are blank without them).
    by : str or None
        The column to group by (``horizon``, ``cutoff``, the date column, ...), or None.

    Returns
    -------
    pandas.DataFrame
        Columns: the grouping column, ``n`` (forecasts), ``mae``, ``rmse``, ``mape`` and
        ``smape`` (percent; sMAPE on the 0-200 scale), ``mase`` (absolute error over the cut-off's
        naive scale) and ``coverage`` (share of observations inside the interval, percent).
        MAPE leaves out observations equal to 0, sMAPE pairs where both values are 0, MASE
        cut-offs whose scale is 0. An empty backtest table gives a table without rows.

    Raises
    ------
    TypeError
        `table` is not a DataFrame.
    ValueError
        A column it needs is missing, or `by` is not one of its columns.
    """
    if not isinstance(table, pd.DataFrame):
        raise TypeError("metrics needs the table that backtest returns (a DataFrame), not %s" % type(table).__name__)
    missing = [c for c in ("y", "yhat") if c not in table.columns]
    if missing:
        raise ValueError("metrics needs a backtest table with the columns y and yhat; the table has %s"
                         % (", ".join(repr(str(c)) for c in table.columns) or "no columns"))
    if by is not None and by not in table.columns:
        raise ValueError("by=%r is not a column of the backtest table; group by one of %s, or None"
                         % (by, ", ".join(repr(str(c)) for c in table.columns)))
    y, yhat = table["y"].astype(float), table["yhat"].astype(float)
    error = y - yhat
    absolute = error.abs()
    blank = pd.Series(np.nan, index=table.index)
    scale = table["scale"].astype(float) if "scale" in table.columns else blank
    if "yhat_lower" in table.columns and "yhat_upper" in table.columns:
        inside = 100.0 * ((y >= table["yhat_lower"]) & (y <= table["yhat_upper"]))
    else:
        inside = blank
    parts = pd.DataFrame({
        "key": table[by] if by is not None else 0,
        "ae": absolute, "se": error ** 2,
        "ape": (100 * absolute / y.abs()).where(y != 0),
        "sape": (200 * absolute / (y.abs() + yhat.abs())).where((y.abs() + yhat.abs()) > 0),
        "ase": (absolute / scale).where(scale > 0),
        "inside": inside,
    })
    grouped = parts.groupby("key", sort=True)
    out = pd.DataFrame({
        "n": grouped.size(),
        "mae": grouped["ae"].mean(),
        "rmse": np.sqrt(grouped["se"].mean()),
        "mape": grouped["ape"].mean(),
        "smape": grouped["sape"].mean(),
        "mase": grouped["ase"].mean(),
        "coverage": grouped["inside"].mean(),
    })
    out.index.name = by if by is not None else "all"
    return out.reset_index()


def plot_metric(table: pd.DataFrame, metric: str = "smape", ax=None):
    """A measure of :func:`metrics` against the column it is grouped by (the horizon, the
    cut-off, ...), from a table of :func:`metrics` or a backtest table (scored by horizon first).

    Returns
    -------
    matplotlib.figure.Figure
    """
    from .plotting import _pyplot

    if not isinstance(table, pd.DataFrame):
        raise TypeError("plot_metric needs a backtest table or the table of metrics(), not %s"
                        % type(table).__name__)
    checks.choice(metric, "metric", METRICS)
    if metric not in table.columns:
        table = metrics(table)
    # The grouping column is the first of a table of metrics.
    key = table.columns[0]
    plt = _pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(8, 4))
    else:
        fig = ax.get_figure()
    ax.plot(table[key], table[metric], marker="o", color="#0072B2")
    labels = {"horizon": "horizon (observations after the cut-off)", "cutoff": "cut-off (last date fitted)",
              "all": "all forecasts"}
    ax.set_xlabel(labels.get(key, str(key)))
    ax.set_ylabel(metric)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    return fig
