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
    index = rows[definition.date_column]
    lag = checks.count(season_length, "season_length", minimum=1) if season_length is not None \
        else seasonal_lag(index)
    horizon = checks.count(horizon, "horizon", minimum=1) if horizon is not None else \
        (lag if lag > 1 else max(1, n // 10))
    period = checks.count(period, "period", minimum=1) if period is not None else max(1, horizon // 2)
    if initial is None:
        initial = min(max(n // 2, 2 * horizon), n - horizon)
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


def metrics(table: pd.DataFrame, by: str = "horizon") -> pd.DataFrame:
    """Error measures of a backtest table, by horizon (or any column of it, or None for one row).

    Returns
    -------
    pandas.DataFrame
        Columns: the grouping column, ``n`` (forecasts), ``mae``, ``rmse``, ``mape`` and
        ``smape`` (percent; sMAPE on the 0-200 scale), ``mase`` (absolute error over the cut-off's
        naive scale) and ``coverage`` (share of observations inside the interval, percent).
        MAPE leaves out observations equal to 0, sMAPE pairs where both values are 0, MASE
        cut-offs whose scale is 0.
    """
    error = table["y"] - table["yhat"]
    absolute = error.abs()
    parts = pd.DataFrame({
        "key": table[by] if by is not None else 0,
        "ae": absolute, "se": error ** 2,
        "ape": (100 * absolute / table["y"].abs()).where(table["y"] != 0),
        "sape": (200 * absolute / (table["y"].abs() + table["yhat"].abs())).where(
            (table["y"].abs() + table["yhat"].abs()) > 0),
        "ase": (absolute / table["scale"]).where(table["scale"] > 0),
        "inside": 100.0 * ((table["y"] >= table["yhat_lower"]) & (table["y"] <= table["yhat_upper"])),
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
    """A measure of :func:`metrics` (or of a backtest table, which is scored first) against the
    horizon.

    Returns
    -------
    matplotlib.figure.Figure
    """
    from .plotting import _pyplot

    checks.choice(metric, "metric", METRICS)
    if metric not in table.columns:
        table = metrics(table)
    plt = _pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(8, 4))
    else:
        fig = ax.get_figure()
    ax.plot(table["horizon"], table[metric], marker="o", color="#0072B2")
    ax.set_xlabel("horizon (observations after the cut-off)")
    ax.set_ylabel(metric)
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    return fig

