"""Rolling-origin evaluation: refit at a series of cut-offs, forecast what followed, score it.

:func:`backtest` cuts the history at a series of cut-offs, each leaving `horizon` observations
after it to forecast, and fits the model to the observations before each. The cut-offs are
given in one of two ways: from `initial` observations on, every `period` observations, up to the
last one that leaves a horizon (the default); or as the last `n_windows` cut-offs, `step`
observations apart, the latest leaving exactly a horizon. Counts are in observations (rows with
a value), so a calendar with gaps, months of different lengths or a numeric index are all cut
the same way. :func:`backtest_many` backtests every series of a long table on the batch's
backends. :func:`metrics` turns a backtest table into error measures (one overall row, or by
horizon, cut-off or any column); :func:`plot_metric` draws one of them, :func:`plot_backtest`
each cut-off's forecast against what followed.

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
from typing import TYPE_CHECKING, Any, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from . import axis, checks, tables
from .resources import one_linear_algebra_thread
from .classical import fit_method
from .fit import prepare_history
from .batch.backends import Backend, ThreadBackend, checked_backend
from .batch.run import chosen_backend
from .batch.series import rows_by_series
from .fitting import fit_definition
from .notices import BacktestWarning, warn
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
# The measures of a table of metrics; those in percent say so in their names.
METRICS = ("mae", "rmse", "mape_pct", "smape_pct", "mase", "coverage_pct")
# The measures of the baselines in a table of metrics, and the model's skill against the
# seasonal naive forecast.
BASELINE_METRICS = ("smape_pct", "mase")
SKILL = "skill"
# The most series a warning of backtest_many names.
NAMED_FAILURES = 5


def default_cutoffs(n: int, horizon: int, initial: int, period: int) -> np.ndarray:
    """Cut-offs (numbers of training observations) from the latest, n - horizon, back in steps
    of `period`, none below `initial`, in increasing order."""
    latest = n - horizon
    if latest < initial:
        raise ValueError("the history has %d observations: too few for an initial window of %d and a "
                         "horizon of %d" % (n, initial, horizon))
    return np.arange(latest, initial - 1, -period)[::-1]


def window_cutoffs(n: int, horizon: int, n_windows: int, step: int) -> np.ndarray:
    """The last `n_windows` cut-offs, `step` observations apart, the latest n - horizon, in
    increasing order; each leaves at least two observations to fit."""
    cutoffs = n - horizon - step * np.arange(n_windows)[::-1]
    if cutoffs[0] < 2:
        raise ValueError("n_windows=%d cut-offs %d apart, each forecasting a horizon of %d, need %d observations "
                         "(two to fit before the first); the history has %d: give fewer windows, a smaller step "
                         "or a shorter horizon" % (n_windows, step, horizon, horizon + step * (n_windows - 1) + 2, n))
    return cutoffs


def backtest(model: Any, df: pd.DataFrame, horizon: Optional[int] = None, initial: Optional[int] = None,
             period: Optional[int] = None, workers: Optional[int] = None, progress: bool = True,
             season_length: Optional[int] = None, baselines: bool = True, backend: Optional[Backend] = None,
             *, n_windows: Optional[int] = None, step: Optional[int] = None) -> pd.DataFrame:
    """Refit the model at a series of cut-offs and forecast the observations after each.

    The cut-offs come from `initial` and `period` (the default), or from `n_windows` and
    `step`: give one pair or the other (either member of a pair may be left to its default).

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
    n_windows : int, optional
        The number of cut-offs, the last ones of the history (in place of `initial` and
        `period`): the latest leaves exactly `horizon` observations after it.
    step : int, optional
        Observations between those cut-offs. Default: the horizon, so that the windows tile
        the end of the history without overlapping.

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
    tasks = plan_backtest(as_definition(getattr(model, "definition", model)), df, horizon, initial, period, n_windows,
                          step, season_length, baselines)
    if backend is None:
        backend = ThreadBackend(workers)
    elif workers is not None:
        raise ValueError("workers sets the threads of the default backend; give workers or backend, not both")
    else:
        backend = checked_backend(backend)
    pieces = run_tasks(tasks, backend, progress, "cutoff", "backtest")
    return pd.concat(pieces, ignore_index=True)


def plan_backtest(definition: ModelDefinition, df: pd.DataFrame, horizon: Optional[int] = None,
                  initial: Optional[int] = None, period: Optional[int] = None, n_windows: Optional[int] = None,
                  step: Optional[int] = None, season_length: Optional[int] = None, baselines: bool = True
                  ) -> "CutoffTasks":
    """The cut-offs of a backtest of `definition` on the history `df` (see :func:`backtest`),
    every argument checked, as the tasks a backend runs."""
    if (n_windows is not None or step is not None) and (initial is not None or period is not None):
        raise ValueError("give initial and period (cut-offs from initial observations on, every period) or n_windows "
                         "and step (the last n_windows cut-offs, step apart), not both")
    if step is not None and n_windows is None:
        raise ValueError("step is the spacing of the n_windows cut-offs; give n_windows too (or period, for cut-offs "
                         "every period observations from initial on)")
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
    if n_windows is not None:
        step = checks.count(step, "step", minimum=1) if step is not None else horizon
        cutoffs = window_cutoffs(n, horizon, checks.count(n_windows, "n_windows", minimum=1), step)
    else:
        period = checks.count(period, "period", minimum=1) if period is not None else max(1, horizon // 2)
        if initial is None:
            initial = max(min(max(n // 2, 2 * horizon), n - horizon), 2)
        initial = checks.count(initial, "initial", minimum=2)
        cutoffs = default_cutoffs(n, horizon, initial, period)
    settings = CutoffSettings(definition=definition, horizon=horizon, lag=lag,
                              baselines=checks.boolean(baselines, "baselines"))
    return CutoffTasks(rows=rows, cutoffs=cutoffs, settings=settings)


def run_tasks(tasks: Any, backend: Backend, progress: bool, unit: str, description: str) -> List[Any]:
    """The results of every task of `tasks` on `backend`, in order, with a progress bar."""
    from tqdm import tqdm

    results: List[Any] = [None] * len(tasks)
    with tqdm(total=len(tasks), disable=not progress, unit=unit, desc=description) as bar:

        def done(positions, outcomes):
            for i, outcome in zip(positions, outcomes):
                results[i] = outcome
            bar.update(len(positions))

        with backend, one_linear_algebra_thread():
            backend.run(tasks, list(range(len(tasks))), done)
    return results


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


# ---------------------------------------------------------------------------- many series

def backtest_many(table: pd.DataFrame, id_column: str, model: Any, horizon: Optional[int] = None,
                  initial: Optional[int] = None, period: Optional[int] = None, *, n_windows: Optional[int] = None,
                  step: Optional[int] = None, season_length: Optional[int] = None, baselines: bool = True,
                  workers: Optional[int] = None, client: Any = None, scheduler: Optional[str] = None,
                  partition_size: Optional[int] = None, connect_timeout: float = 10.0,
                  backend: Optional[Backend] = None, progress: bool = True) -> pd.DataFrame:
    """Backtest every series of a long table: :func:`backtest` of each, on the batch's backends.

    Each series is backtested exactly as ``backtest(model, rows_of_the_series, ...)`` would
    backtest it alone, its cut-offs one after another; the series run in parallel: in a pool
    of worker processes (the default for more than one worker; one worker runs them in the
    calling thread), or on a Dask cluster (`client` or `scheduler`), in partitions of series,
    as :func:`~rizizadi_morvane.batch.fit_predict_many` fits them.

    Parameters
    ----------
    table : pandas.DataFrame
        Long table: `id_column`, the model's date and value columns and whatever else the
        model reads. Rows of a series need not be contiguous nor sorted.
    id_column : str
        Column naming the series; every row needs an id.
    model : Forecaster, ModelDefinition or dict
        The model of every series.
    horizon, initial, period, n_windows, step, season_length, baselines
        As for :func:`backtest`, the same for every series (the defaults follow each series'
        own length and seasonal lag).
    workers, client, scheduler, partition_size, connect_timeout, backend, progress
        Where the series run, as for :func:`~rizizadi_morvane.batch.fit_predict_many`.

    Returns
    -------
    pandas.DataFrame
        The backtest tables of the series, stacked in the order of their first rows in
        `table`, with the id column first. Score them together with :func:`metrics`, or by
        series with ``metrics(table, by=id_column)``.

    Warns
    -----
    BacktestWarning
        Naming the series that could not be backtested (too short for the cut-offs asked for,
        say) and why; they are left out of the table, and the others go on.
    """
    definition = as_definition(getattr(model, "definition", model))
    table = tables.require_frame(table, "table")
    tables.require_column(table, id_column, "the series ids")
    if id_column in (definition.date_column,) + BACKTEST_COLUMNS:
        raise ValueError("id_column %r is also the name of a column of the backtest table; rename the id column "
                         "of the table" % (id_column,))
    codes, ids = tables.series_ids(table[id_column], id_column, "table")
    options = dict(horizon=horizon, initial=initial, period=period, n_windows=n_windows, step=step,
                   season_length=season_length, baselines=baselines)
    tasks = SeriesBacktests(table, rows_by_series(codes, len(ids)), ids,
                            SeriesBacktestSettings(definition, id_column, tuple(options.items())))
    results = run_tasks(tasks, chosen_backend(backend, workers, client, scheduler, partition_size, connect_timeout),
                        progress, "series", "backtest")
    failed = [(series_id, error) for series_id, (_, error) in zip(ids, results) if error]
    if failed:
        warn("%d of %d series could not be backtested and are left out: %s%s" % (
            len(failed), len(ids), "; ".join("%s=%r: %s" % (id_column, i, e) for i, e in failed[:NAMED_FAILURES]),
            "; ..." if len(failed) > NAMED_FAILURES else ""), BacktestWarning)
    pieces = [piece for piece, _ in results if piece is not None]
    if pieces:
        return pd.concat(pieces, ignore_index=True)
    return pd.DataFrame(columns=[id_column, "cutoff", definition.date_column] + list(BACKTEST_COLUMNS[1:]))


@dataclass(frozen=True)
class SeriesBacktestSettings:
    """What every series of :func:`backtest_many` shares: the model, the id column and the
    options of :func:`backtest` (as pairs, so that the record is hashable and travels to a
    cluster's workers)."""

    definition: ModelDefinition
    id_column: str
    options: Tuple[Tuple[str, Any], ...]

    def run_part(self, rows: pd.DataFrame, ids: Sequence[Any]) -> List[Tuple[Optional[pd.DataFrame], str]]:
        """The backtests of the series `ids` of one partition's rows (on a worker)."""
        position = {series_id: i for i, series_id in enumerate(ids)}
        parts = rows_by_series(rows[self.id_column].map(position).to_numpy(dtype=np.int64), len(ids))
        return [self.run_series(series_id, rows.take(part)) for series_id, part in zip(ids, parts)]

    def run_series(self, series_id: Any, rows: pd.DataFrame) -> Tuple[Optional[pd.DataFrame], str]:
        """One series' backtest table (its id first) and '', or None and why it could not be made."""
        from .batch.series import error_text

        try:
            tasks = plan_backtest(self.definition, rows, **dict(self.options))
            table = pd.concat([tasks.run(i) for i in range(len(tasks))], ignore_index=True)
        except Exception as error:  # one series' failure is reported, never spread to the others
            return None, error_text(error)
        table.insert(0, self.id_column, series_id)
        return table, ""


@dataclass(frozen=True, eq=False)
class SeriesBacktests:
    """The series of :func:`backtest_many`, as a backend runs them (:class:`~.batch.backends.Tasks`)."""

    table: pd.DataFrame
    rows: List[np.ndarray]
    ids: Any
    settings: SeriesBacktestSettings

    def __len__(self) -> int:
        return len(self.rows)

    def run(self, i: int) -> Tuple[Optional[pd.DataFrame], str]:
        return self.settings.run_series(self.ids[i], self.table.take(self.rows[i]))

    def payload(self, positions: Sequence[int]) -> pd.DataFrame:
        return self.table.take(np.concatenate([self.rows[i] for i in positions]))

    def labels(self, positions: Sequence[int]) -> List[Any]:
        return [self.ids[i] for i in positions]

    def failed(self, i: int, error: str) -> Tuple[Optional[pd.DataFrame], str]:
        return None, error


# --------------------------------------------------------------------------------- scores

def metrics(table: pd.DataFrame, by: Optional[str] = None, baselines: bool = True) -> pd.DataFrame:
    """Error measures of a backtest table: one overall row, or one per horizon, cut-off or any
    column of it.

    Parameters
    ----------
    table : pandas.DataFrame
        What :func:`backtest` or :func:`backtest_many` returns (at least ``y`` and ``yhat``;
        ``yhat_lower`` and ``yhat_upper`` for the coverage, ``scale`` for MASE, which are blank
        without them; ``naive`` and ``seasonal_naive`` for the baselines' measures).
    by : str, optional
        None (the default) for one row over every forecast; else the column to group by:
        ``"horizon"`` (one row per step ahead), ``"cutoff"``, the date column, the id column of
        :func:`backtest_many`'s table, ...
    baselines : bool
        Score the baseline forecasts of the table too (those it has). Default True.

    Returns
    -------
    pandas.DataFrame
        Columns: the grouping column (none for the overall row), ``n`` (forecasts), ``mae`` and
        ``rmse`` (in the units of y), ``mape_pct`` and ``smape_pct`` (percent; sMAPE on the
        0-200 scale), ``mase`` (absolute error over the cut-off's naive scale, a ratio) and
        ``coverage_pct`` (the share of observations inside the interval, percent). With the
        baselines: ``smape_pct_naive``, ``smape_pct_seasonal_naive``, ``mase_naive`` and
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
        raise ValueError("by=%r is not a column of the backtest table; group by one of %s, or None for one overall "
                         "row" % (by, ", ".join(repr(str(c)) for c in table.columns)))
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
    out["coverage_pct"] = inside.groupby(key.to_numpy(), sort=True).mean()
    if baselines:
        for name in (b for b in BASELINES if b in table.columns):
            scored = _scores(key, y, table[name].astype(float), scale)
            for measure in BASELINE_METRICS:
                out["%s_%s" % (measure, name)] = scored[measure]
        if "mase_seasonal_naive" in out.columns:
            reference = out["mase_seasonal_naive"]
            out[SKILL] = (1.0 - out["mase"] / reference).where(reference > 0)
    if by is None:
        return out.reset_index(drop=True)
    out.index.name = by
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
        "mape_pct": grouped["ape"].mean(),
        "smape_pct": grouped["sape"].mean(),
        "mase": grouped["ase"].mean(),
    })


# ---------------------------------------------------------------------------------- plots

def plot_metric(table: pd.DataFrame, metric: str = "smape_pct", ax: Optional[Axes] = None,
                baselines: bool = True, by: str = "horizon") -> Figure:
    """A measure of :func:`metrics` against the column it is grouped by (the horizon, the
    cut-off, ...), from a table of :func:`metrics` or a backtest table (scored `by` that
    column first), with the baselines' beside the model's.

    Parameters
    ----------
    table : pandas.DataFrame
        A backtest table, or a table of :func:`metrics` grouped by a column.
    metric : {'mae', 'rmse', 'mape_pct', 'smape_pct', 'mase', 'coverage_pct', 'skill'}
        The measure drawn.
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; a new figure is made when omitted.
    baselines : bool
        Draw the naive and seasonal naive forecasts' measure too (dashed), where the table has
        them: a backtest table's baselines are scored in every measure but the coverage (they
        have no interval), a table of metrics holds their sMAPE and MASE. Default True.
    by : str
        The column a backtest table is scored by (default ``"horizon"``).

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
        if scores.columns[0] == "n":
            raise ValueError("the table of metrics has one overall row, nothing to draw against; score the backtest "
                             "table by a column, say metrics(table, by='horizon')")
        lines = {name: table["%s_%s" % (metric, name)] for name in BASELINES
                 if "%s_%s" % (metric, name) in table.columns}
    else:
        scores = metrics(table, by=by)
        if metric not in scores.columns:
            raise ValueError("the backtest table has no seasonal naive forecasts to measure the skill against; "
                             "backtest with baselines=True")
        for name in (b for b in BASELINES if b in table.columns and metric in METRICS[:-1]):
            lines[name] = metrics(table.assign(yhat=table[name]).drop(columns=["yhat_lower", "yhat_upper"],
                                                                      errors="ignore"), by=by,
                                  baselines=False)[metric]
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
    labels = {"horizon": "horizon (observations after the cut-off)", "cutoff": "cut-off (last date fitted)"}
    ax.set_xlabel(labels.get(key, str(key)))
    ax.set_ylabel(metric if metric != SKILL else "skill (1 - MASE / seasonal naive MASE)")
    ax.grid(True, alpha=0.3)
    if len(ax.get_lines()) > 1 + (metric == SKILL):
        ax.legend(frameon=False)
    fig.tight_layout()
    return fig


def plot_backtest(table: pd.DataFrame, ax: Optional[Axes] = None, cutoffs: Any = None, series: Any = None,
                  intervals: bool = True, title: Optional[str] = None) -> Figure:
    """Each cut-off's forecast against what followed: the observed values of the backtest
    table, and one line per cut-off (with its interval) from the cut-off on, marked by a dotted
    line at the cut-off's date.

    Parameters
    ----------
    table : pandas.DataFrame
        What :func:`backtest` returns, or :func:`backtest_many` (then name the series).
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; a new figure is made when omitted.
    cutoffs : int or sequence, optional
        The cut-offs drawn: all (None, the default), the latest `cutoffs` of them (an int), or
        those of the table's ``cutoff`` column given.
    series : optional
        The series drawn, by its id, from a table of :func:`backtest_many` that holds several.
    intervals : bool
        Shade each forecast's interval (where the table has one). Default True.
    title : str, optional
        The title; by default how many cut-offs are drawn.

    Returns
    -------
    matplotlib.figure.Figure
    """
    from .plotting import _legend_below, _pyplot

    table = _one_series(_backtest_table(table, "plot_backtest"), series)
    date_column = table.columns[list(table.columns).index("cutoff") + 1]
    drawn = _chosen_cutoffs(table, cutoffs)
    plt = _pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(10, 5))
    else:
        fig = ax.get_figure()
    observed = table[[date_column, "y"]].drop_duplicates(date_column).sort_values(date_column)
    ax.plot(observed[date_column], observed["y"], ".-", color="black", markersize=3, linewidth=0.5,
            label="observed")
    colours = plt.get_cmap("viridis")(np.linspace(0.0, 0.85, max(len(drawn), 1)))
    shade = intervals and {"yhat_lower", "yhat_upper"} <= set(table.columns)
    for cutoff, colour in zip(drawn, colours):
        rows = table.loc[table["cutoff"] == cutoff].sort_values(date_column)
        ax.plot(rows[date_column], rows["yhat"], color=colour, linewidth=1.5, label="cut-off %s" % axis.display(cutoff))
        if shade:
            ax.fill_between(rows[date_column], rows["yhat_lower"], rows["yhat_upper"], color=colour, alpha=0.15,
                            linewidth=0)
        ax.axvline(cutoff, color=colour, linestyle=":", linewidth=0.8)
    ax.set_xlabel(str(date_column))
    ax.set_ylabel("y")
    ax.grid(True, alpha=0.3)
    ax.set_title(title if title is not None else "backtest: the forecasts of %d cut-off%s against the observed values"
                 % (len(drawn), "" if len(drawn) == 1 else "s"))
    if len(drawn) <= 8:
        _legend_below(ax)
    fig.tight_layout()
    return fig


def _backtest_table(table: Any, caller: str) -> pd.DataFrame:
    """`table` when it is a backtest table (a DataFrame with the columns cutoff, y and yhat)."""
    if not isinstance(table, pd.DataFrame):
        raise TypeError("%s needs the table that backtest returns (a DataFrame), not %s"
                        % (caller, type(table).__name__))
    missing = [c for c in ("cutoff", "y", "yhat") if c not in table.columns]
    if missing or list(table.columns).index("cutoff") + 1 >= len(table.columns):
        raise ValueError("%s needs a backtest table (the columns cutoff, the dates, y and yhat); the table has %s"
                         % (caller, ", ".join(repr(str(c)) for c in table.columns) or "no columns"))
    return table


def _one_series(table: pd.DataFrame, series: Any) -> pd.DataFrame:
    """The rows of one series of a table of :func:`backtest_many` (whose first column, before
    ``cutoff``, names the series); a table of one series as it is."""
    if table.columns[0] == "cutoff":
        if series is not None:
            raise ValueError("series=%r names a series of a table of backtest_many; this backtest table holds one "
                             "series" % (series,))
        return table
    id_column = table.columns[0]
    ids = pd.unique(table[id_column])
    if series is None:
        if len(ids) == 1:
            return table
        raise ValueError("the backtest table holds %d series (column %r); name the one to draw with series=, "
                         "one of %s%s" % (len(ids), id_column, ", ".join(map(repr, ids[:10])),
                                          " ..." if len(ids) > 10 else ""))
    rows = table.loc[table[id_column] == series]
    if not len(rows):
        raise ValueError("no series %s=%r in the backtest table; it has %s%s" % (
            id_column, series, ", ".join(map(repr, ids[:10])), " ..." if len(ids) > 10 else ""))
    return rows


def _chosen_cutoffs(table: pd.DataFrame, cutoffs: Any) -> List[Any]:
    """The cut-offs of `table` to draw: all, the latest `cutoffs` (an int) or those given."""
    column = table["cutoff"]
    every = column.drop_duplicates().sort_values().tolist()
    if cutoffs is None:
        return every
    if isinstance(cutoffs, (int, np.integer)) and not isinstance(cutoffs, (bool, np.bool_)):
        return every[-checks.count(cutoffs, "cutoffs", minimum=1):]
    wanted = list(cutoffs) if isinstance(cutoffs, (list, tuple, np.ndarray, pd.Series, pd.Index)) else [cutoffs]
    found, unknown = set(), []
    for cutoff in wanted:
        hits = column[column == cutoff]  # a date may be given as text
        if len(hits):
            found.add(hits.iloc[0])
        else:
            unknown.append(cutoff)
    if unknown:
        raise ValueError("%s %s not a cut-off of the backtest table; it has %s"
                         % (", ".join(map(axis.display, unknown)), "is" if len(unknown) == 1 else "are",
                            ", ".join(map(axis.display, every))))
    return sorted(found)
