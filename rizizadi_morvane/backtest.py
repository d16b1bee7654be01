"""Rolling-origin evaluation: refit at a series of cut-offs, forecast what followed, score it.

:func:`backtest` cuts the history after `initial` observations, then every `period`
observations, up to the last cut-off that leaves `horizon` observations to forecast; at each
cut-off it fits the model to the observations before it and forecasts the `horizon` that
follow. Counts are in observations (rows with a value), so a calendar with gaps, months of
different lengths or a numeric index are all cut the same way. :func:`metrics` turns the table
into error measures by horizon; :func:`plot_metric` draws one of them.

Beside the model, every cut-off also scores the two forecasts any model should beat (the
baselines): the naive forecast, which repeats the last observation before the cut-off, and the
seasonal naive forecast, which repeats the last season (the naive one when the training window
is shorter than a season). :func:`metrics` reports their sMAPE and MASE next to the model's,
and the model's skill: 1 - its MASE over the seasonal naive forecast's (above 0 when it does
better, 1 for a perfect forecast).
"""
from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, List, Optional, Sequence

import numpy as np
import pandas as pd

from . import axis, checks
from .classical import fit_method
from .fit import prepare_history
from .batch.backends import Backend, ThreadBackend, checked_backend
from .fitting import fit_definition
from .rolling import for_window
from .definition import ModelDefinition, as_definition
from .seasonality_policy import seasonal_lag

if TYPE_CHECKING:  # matplotlib is an optional dependency
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

LOGGER = logging.getLogger(__name__)

# The baseline forecasts: classical methods (:data:`.classical.METHODS`), by the name of their
# column in a backtest table.
BASELINES = ("naive", "seasonal_naive")
# Columns of a backtest table (besides the date column); the baselines' with `baselines`.
BACKTEST_COLUMNS = ("cutoff", "horizon", "y", "yhat", "yhat_lower", "yhat_upper", "scale") + BASELINES
METRICS = ("mae", "rmse", "mape", "smape", "mase", "coverage")
# The measures of the baselines in a table of metrics, and the model's skill against the
# seasonal naive forecast.
BASELINE_METRICS = ("smape", "mase")
SKILL = "skill"


def default_cutoffs(n: int, horizon: int, initial: int, period: int) -> np.ndarray:
    """Cut-offs (numbers of training observations) from the latest, n - horizon, back in steps
    of `period`, none below `initial`, in increasing order."""
    latest = n - horizon
    if latest < initial:
        raise ValueError("the history has %d observations: too few for an initial window of %d and a "
                         "horizon of %d" % (n, initial, horizon))
    return np.arange(latest, initial - 1, -period)[::-1]


def backtest(model: Any, df: pd.DataFrame, horizon: Optional[int] = None, initial: Optional[int] = None,
             period: Optional[int] = None, workers: Optional[int] = None, progress: bool = True,
             season_length: Optional[int] = None, baselines: bool = True, backend: Optional[Backend] = None
             ) -> pd.DataFrame:
    """Refit the model at a series of cut-offs and forecast the observations after each.

    Parameters
    ----------
    model : Forecaster, ModelDefinition or dict
        The model (its definition; a fitted Forecaster is refitted, not reused).
    df : pandas.DataFrame
        The history, as for :meth:`Forecaster.fit`.
    horizon : int, optional
        Observations forecast after each cut-off (business days for business days). Default: one
        seasonal cycle (the seasonal lag), or a tenth of the history (at least 1) without one.
    initial : int, optional
        Observations before the first cut-off. Default: the larger of half the history and
        two horizons (two seasonal cycles, which a yearly seasonality needs to be switched on),
        but leaving room for one cut-off.
    period : int, optional
        Observations between cut-offs. Default: half the horizon (at least 1).
    workers : int, optional
        Threads fitting cut-offs at once (the native fits release the interpreter lock).
        Default: the cores this process may use. Not with `backend`.
    progress : bool
        Show a progress bar (tqdm). Default True.
    season_length : int, optional
        The lag of the seasonal naive forecast, which scales MASE and is a baseline; default
        the model's own `season_length`, else :func:`seasonal_lag` of the history (by the
        model's `freq` when it states one: business days 5).
    baselines : bool
        Also forecast with the naive and seasonal naive baselines at every cut-off. Default
        True.
    backend : Backend, optional
        Where the cut-offs are fitted, as for :func:`~rizizadi_morvane.batch.fit_predict_many`:
        a :class:`~rizizadi_morvane.batch.ThreadBackend` (the default, with `workers` threads),
        a :class:`~rizizadi_morvane.batch.DaskBackend` to fit them on a Dask cluster, in
        partitions of cut-offs, or any other backend. The table does not depend on it.

    Returns
    -------
    pandas.DataFrame
        One row per forecast observation: ``cutoff`` (the last training date), the date
        column, ``horizon`` (1 for the first observation after the cut-off), ``y``, ``yhat``,
        ``yhat_lower``, ``yhat_upper``, ``scale`` (the training window's in-sample mean
        absolute error of the seasonal naive forecast, which scales MASE) and, with
        `baselines`, ``naive`` (the last training value) and ``seasonal_naive`` (the value one
        season before, repeating the training window's last season).
    """
    definition = as_definition(getattr(model, "definition", model))
    history, used = prepare_history(definition, df, warn=True)
    rows = history.loc[used].reset_index(drop=True)
    n = len(rows)
    if n < 2 + 1:
        raise ValueError("the history has %d observations with a value; a backtest needs at least 3 (two to "
                         "fit and one to forecast)" % n)
    index = rows[definition.date_column]
    lag = checks.count(season_length, "season_length", minimum=1) if season_length is not None \
        else seasonal_lag(index, freq=definition.freq, season_length=definition.season_length)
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
    if backend is None:
        backend = ThreadBackend(workers)
    elif workers is not None:
        raise ValueError("workers sets the threads of the default backend; give workers or backend, not both")
    else:
        backend = checked_backend(backend)
    settings = CutoffSettings(definition=definition, horizon=horizon, lag=lag,
                              baselines=checks.boolean(baselines, "baselines"))
    tasks = CutoffTasks(rows=rows, cutoffs=cutoffs, settings=settings)

    from tqdm import tqdm
    pieces: List[Optional[pd.DataFrame]] = [None] * len(cutoffs)
    with tqdm(total=len(cutoffs), disable=not progress, unit="cutoff", desc="backtest") as bar:

        def done(positions, tables):
            for i, table in zip(positions, tables):
                pieces[i] = table
            bar.update(len(positions))

        with backend:
            backend.run(tasks, list(range(len(cutoffs))), done)
    return pd.concat(pieces, ignore_index=True)


@dataclass(frozen=True)
class CutoffSettings:
    """What every cut-off of a backtest shares.

    Attributes
    ----------
    definition : ModelDefinition
        The model refitted at each cut-off.
    horizon : int
        Observations forecast after each cut-off.
    lag : int
        The seasonal naive forecast's lag, which scales MASE.
    baselines : bool
        Also forecast the naive and seasonal naive baselines.
    """

    definition: ModelDefinition
    horizon: int
    lag: int
    baselines: bool

    def run_part(self, rows: pd.DataFrame, cuts: Sequence[int]) -> List[pd.DataFrame]:
        """The forecasts after the cut-offs `cuts` of `rows` (on a worker)."""
        return [forecast_after(rows, cut, self) for cut in cuts]


@dataclass(frozen=True, eq=False)
class CutoffTasks:
    """The cut-offs of a backtest, as a backend runs them (:class:`~.batch.backends.Tasks`).

    Attributes
    ----------
    rows : pandas.DataFrame
        The history's observations, in date order.
    cutoffs : numpy.ndarray
        Numbers of training observations, in increasing order.
    settings : CutoffSettings
        What every cut-off shares.
    """

    rows: pd.DataFrame
    cutoffs: np.ndarray
    settings: CutoffSettings

    def __len__(self) -> int:
        return len(self.cutoffs)

    def run(self, i: int) -> pd.DataFrame:
        return forecast_after(self.rows, int(self.cutoffs[i]), self.settings)

    def payload(self, positions: Sequence[int]) -> pd.DataFrame:
        """The observations the cut-offs at `positions` read: up to the last one's horizon."""
        return self.rows.iloc[:max(int(self.cutoffs[i]) for i in positions) + self.settings.horizon]

    def labels(self, positions: Sequence[int]) -> List[int]:
        return [int(self.cutoffs[i]) for i in positions]

    def failed(self, i: int, error: str) -> pd.DataFrame:
        """A cut-off that could not be fitted ends the backtest."""
        raise RuntimeError("the backtest could not fit the %d observations up to %s: %s"
                           % (self.cutoffs[i], axis.display(self.rows[self.settings.definition.date_column]
                                                              .iloc[self.cutoffs[i] - 1]), error))


def forecast_after(rows: pd.DataFrame, cut: int, settings: CutoffSettings) -> pd.DataFrame:
    """The backtest table's rows of one cut-off: the model fitted to the first `cut`
    observations of `rows`, its forecast of the `settings.horizon` after them, and the baselines."""
    definition = settings.definition
    index = rows[definition.date_column]
    y = rows[definition.value_column].to_numpy(dtype=float)
    train, test = rows.iloc[:cut], rows.iloc[cut:cut + settings.horizon]
    fitted = fit_definition(for_window(definition, train[definition.date_column]), train, warn=False)
    forecast = fitted.predict(test.drop(columns=[definition.value_column]))
    out = pd.DataFrame({
        "cutoff": np.repeat(index.iloc[cut - 1], len(test)),
        definition.date_column: forecast[definition.date_column].to_numpy(),
        "horizon": np.arange(1, len(test) + 1),
        "y": y[cut:cut + settings.horizon],
        "yhat": forecast["yhat"].to_numpy(),
        "yhat_lower": forecast["yhat_lower"].to_numpy(),
        "yhat_upper": forecast["yhat_upper"].to_numpy(),
        "scale": naive_scale(y[:cut], settings.lag),
    })
    if settings.baselines:
        for name in BASELINES:
            out[name] = fit_method(name, y[:cut], settings.lag).mean(len(test))
    LOGGER.debug("backtest: fitted the %d observations up to %s, forecast %d", cut,
                 axis.display(index.iloc[cut - 1]), len(test))
    return out


def naive_scale(y: np.ndarray, lag: int) -> float:
    """In-sample mean absolute error of the seasonal naive forecast with `lag` (of the naive
    forecast when the window is too short for the lag); NaN with a single value."""
    if len(y) <= lag:
        lag = 1
    if len(y) <= lag:
        return np.nan
    return float(np.mean(np.abs(y[lag:] - y[:-lag])))


def metrics(table: pd.DataFrame, by: Optional[str] = "horizon", baselines: bool = True) -> pd.DataFrame:
    """Error measures of a backtest table, by horizon (or any column of it, or None for one row).

    Parameters
    ----------
    table : pandas.DataFrame
        What :func:`backtest` returns (at least ``y`` and ``yhat``; ``yhat_lower`` and
        ``yhat_upper`` for the coverage, ``scale`` for MASE, which are blank without them;
        ``naive`` and ``seasonal_naive`` for the baselines' measures).
    by : str or None
        The column to group by (``horizon``, ``cutoff``, the date column, ...), or None.
    baselines : bool
        Score the baseline forecasts of the table too (those it has). Default True.

    Returns
    -------
    pandas.DataFrame
        Columns: the grouping column, ``n`` (forecasts), ``mae``, ``rmse``, ``mape`` and
        ``smape`` (percent; sMAPE on the 0-200 scale), ``mase`` (absolute error over the cut-off's
        naive scale) and ``coverage`` (share of observations inside the interval, percent).
        With the baselines: ``smape_naive``, ``smape_seasonal_naive``, ``mase_naive`` and
        ``mase_seasonal_naive``, the same measures of their forecasts on the same rows, and
        ``skill``, 1 - mase / mase_seasonal_naive (above 0 where the model beats the seasonal
        naive forecast).
        MAPE leaves out observations equal to 0, sMAPE pairs where both values are 0, MASE
        cut-offs whose scale is 0, the skill groups where the seasonal naive forecast is exact.
        An empty backtest table gives a table without rows.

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
    baselines = checks.boolean(baselines, "baselines")
    y = table["y"].astype(float)
    blank = pd.Series(np.nan, index=table.index)
    scale = table["scale"].astype(float) if "scale" in table.columns else blank
    if "yhat_lower" in table.columns and "yhat_upper" in table.columns:
        inside = 100.0 * ((y >= table["yhat_lower"]) & (y <= table["yhat_upper"]))
    else:
        inside = blank
    key = table[by] if by is not None else pd.Series(0, index=table.index)
    out = _scores(key, y, table["yhat"].astype(float), scale)
    out["coverage"] = inside.groupby(key.to_numpy(), sort=True).mean()
    if baselines:
        for name in (b for b in BASELINES if b in table.columns):
            scored = _scores(key, y, table[name].astype(float), scale)
            for measure in BASELINE_METRICS:
                out["%s_%s" % (measure, name)] = scored[measure]
        if "mase_seasonal_naive" in out.columns:
            reference = out["mase_seasonal_naive"]
            out[SKILL] = (1.0 - out["mase"] / reference).where(reference > 0)
    out.index.name = by if by is not None else "all"
    return out.reset_index()


def _scores(key: pd.Series, y: pd.Series, yhat: pd.Series, scale: pd.Series) -> pd.DataFrame:
    """The point forecast `yhat`'s n, MAE, RMSE, MAPE, sMAPE and MASE, by `key` (sorted)."""
    error = y - yhat
    absolute = error.abs()
    parts = pd.DataFrame({
        "ae": absolute, "se": error ** 2,
        "ape": (100 * absolute / y.abs()).where(y != 0),
        "sape": (200 * absolute / (y.abs() + yhat.abs())).where((y.abs() + yhat.abs()) > 0),
        "ase": (absolute / scale).where(scale > 0),
    })
    grouped = parts.groupby(key.to_numpy(), sort=True)
    return pd.DataFrame({
        "n": grouped.size(),
        "mae": grouped["ae"].mean(),
        "rmse": np.sqrt(grouped["se"].mean()),
        "mape": grouped["ape"].mean(),
        "smape": grouped["sape"].mean(),
        "mase": grouped["ase"].mean(),
    })


def plot_metric(table: pd.DataFrame, metric: str = "smape", ax: Optional[Axes] = None,
                baselines: bool = True) -> Figure:
    """A measure of :func:`metrics` against the column it is grouped by (the horizon, the
    cut-off, ...), from a table of :func:`metrics` or a backtest table (scored by horizon first),
    with the baselines' beside the model's.

    Parameters
    ----------
    table : pandas.DataFrame
        A backtest table, or a table of :func:`metrics`.
    metric : {'mae', 'rmse', 'mape', 'smape', 'mase', 'coverage', 'skill'}
        The measure drawn.
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; a new figure is made when omitted.
    baselines : bool
        Draw the naive and seasonal naive forecasts' measure too (dashed), where the table has
        them: a backtest table's baselines are scored in every measure but the coverage (they
        have no interval), a table of metrics holds their sMAPE and MASE. Default True.

    Returns
    -------
    matplotlib.figure.Figure
    """
    from .plotting import _pyplot

    if not isinstance(table, pd.DataFrame):
        raise TypeError("plot_metric needs a backtest table or the table of metrics(), not %s"
                        % type(table).__name__)
    checks.choice(metric, "metric", METRICS + (SKILL,))
    baselines = checks.boolean(baselines, "baselines")
    lines = {}
    if metric in table.columns:
        scores = table
        lines = {name: table["%s_%s" % (metric, name)] for name in BASELINES
                 if "%s_%s" % (metric, name) in table.columns}
    else:
        scores = metrics(table)
        if metric not in scores.columns:
            raise ValueError("the backtest table has no seasonal naive forecasts to measure the skill against; "
                             "backtest with baselines=True")
        for name in (b for b in BASELINES if b in table.columns and metric in METRICS[:-1]):
            lines[name] = metrics(table.assign(yhat=table[name]).drop(columns=["yhat_lower", "yhat_upper"],
                                                                      errors="ignore"), baselines=False)[metric]
    # The grouping column is the first of a table of metrics.
    key = scores.columns[0]
    plt = _pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(8, 4))
    else:
        fig = ax.get_figure()
    ax.plot(scores[key], scores[metric], marker="o", color="#0072B2", label="model")
    if baselines:
        for (name, values), colour in zip(lines.items(), ("#999999", "#D55E00")):
            ax.plot(scores[key], values, marker=".", linestyle="--", color=colour, label=name.replace("_", " "))
    if metric == SKILL:
        ax.axhline(0.0, color="grey", linewidth=0.8)
    labels = {"horizon": "horizon (observations after the cut-off)", "cutoff": "cut-off (last date fitted)",
              "all": "all forecasts"}
    ax.set_xlabel(labels.get(key, str(key)))
    ax.set_ylabel(metric if metric != SKILL else "skill (1 - MASE / seasonal naive MASE)")
    ax.grid(True, alpha=0.3)
    if len(ax.get_lines()) > 1 + (metric == SKILL):
        ax.legend(frameon=False)
    fig.tight_layout()
    return fig
