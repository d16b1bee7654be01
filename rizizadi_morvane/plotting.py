"""Plots of a forecast and of its components (matplotlib, an optional dependency).

Written for the person who reads them: a title that says what is shown, the legend beside the
data rather than over it, the history and the forecast told apart, an option to show only the
recent part of a long history, and seasonal panels on the calendar's own axes (months for a
yearly seasonality, weekdays for a weekly one, hours for a daily one).
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

import numpy as np
import pandas as pd

from . import axis, frequency
from .components import DAY_GROUPS, Rows, business_day_count, fourier_series
from .posterior import linear_band

if TYPE_CHECKING:  # matplotlib is an optional dependency
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

HISTORY_COLOUR, FORECAST_COLOUR = "#0072B2", "#D55E00"


def _pyplot():
    # Imported on first use so that the package works without matplotlib; without a display
    # matplotlib falls back to a file-only backend by itself.
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plotting needs matplotlib: pip install 'rizizadi-morvane[plot]'") from None
    return plt


def plot_forecast(fitted: Any, forecast: pd.DataFrame, ax: Optional[Axes] = None, recent: Any = None,
                  title: Optional[str] = None) -> Figure:
    """Observed values, the fit over the history, the forecast beyond it and its interval.

    Parameters
    ----------
    fitted : FittedModel
        The fitted model (its history gives the observed points).
    forecast : pandas.DataFrame
        The output of `model.predict`.
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; a new figure is made when omitted.
    recent : int or date, optional
        Show only the last `recent` observations of the history (an int), or the history from
        that date on, with the whole forecast.
    title : str, optional
        The title; by default the value column, and how far the forecast reaches.

    Returns
    -------
    matplotlib.figure.Figure
    """
    definition = fitted.definition
    return plot_series(forecast, definition.date_column, fitted.history, definition.value_column,
                       definition.interval_width, ax=ax, recent=recent, title=title)


def plot_series(forecast: pd.DataFrame, date_column: str, history: Optional[pd.DataFrame] = None,
                value_column: Optional[str] = None, interval_width: Optional[float] = None,
                ax: Optional[Axes] = None, recent: Any = None, title: Optional[str] = None) -> Figure:
    """The plot of :func:`plot_forecast` from the tables alone: a forecast (its date column,
    yhat and, when present, yhat_lower and yhat_upper) and the history it continues (rows of
    `date_column` and `value_column`; optional). Rows of the forecast after the history's last
    date are the forecast, the others the fit. See :func:`plot_forecast` for `recent`."""
    plt = _pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(10, 5))
    else:
        fig = ax.get_figure()
    dates = pd.Series(forecast[date_column]).reset_index(drop=True)
    observed = None
    if history is not None and value_column is not None and value_column in history.columns:
        observed = history[[date_column, value_column]].dropna().sort_values(date_column)
    start = _start(recent, observed[date_column] if observed is not None else dates, "recent")
    last = observed[date_column].iloc[-1] if observed is not None and len(observed) else None
    shown = _from(dates, start)
    future = shown & (_after(dates, last) if last is not None else pd.Series(True, index=dates.index))
    fit = shown & ~future
    if observed is not None:
        kept = observed[_from(observed[date_column].reset_index(drop=True), start).to_numpy()]
        ax.plot(kept[date_column], kept[value_column], ".", color="black", markersize=3, label="observed")
    if fit.any():
        ax.plot(dates[fit], forecast["yhat"].to_numpy()[fit.to_numpy()], color=HISTORY_COLOUR, linewidth=1,
                label="fit")
    if future.any():
        ax.plot(dates[future], forecast["yhat"].to_numpy()[future.to_numpy()], color=FORECAST_COLOUR,
                linewidth=1.5, label="forecast")
    if "yhat_lower" in forecast.columns:  # a point forecast has no interval
        rows = shown.to_numpy()
        label = "%d%% interval" % round(100 * interval_width) if interval_width else "interval"
        ax.fill_between(dates[shown], forecast["yhat_lower"].to_numpy()[rows], forecast["yhat_upper"].to_numpy()[rows],
                        color=FORECAST_COLOUR if future.any() and not fit.any() else HISTORY_COLOUR, alpha=0.2,
                        linewidth=0, label=label)
    if last is not None and future.any():
        ax.axvline(last, color="grey", linestyle="--", linewidth=0.8, label="end of history")
    ax.set_xlabel(date_column)
    _date_labels(ax, dates)
    ax.set_ylabel(value_column or "yhat")
    ax.grid(True, alpha=0.3)
    if title is None:
        title = "%s: %s" % (value_column or "forecast", _reach(dates[future], last))
    ax.set_title(title)
    _legend_below(ax)
    fig.tight_layout()
    return fig


def plot_components(fitted: Any, forecast: pd.DataFrame, recent: Any = None, title: Optional[str] = None) -> Figure:
    """One panel for the trend, the residuals' continuation, each seasonality (over one
    period, on the calendar's axis) and each other component.

    The residuals' continuation is drawn where it acts: beyond the history, after a short
    stretch of the history's end (where it is 0) for orientation; a forecast in which it is 0
    throughout (of the history alone, say) has no such panel.

    Parameters
    ----------
    fitted : FittedForecast
        A fitted model (:class:`.forecast_base.FittedForecast`). The automatic mode's
        seasonalities are drawn as the combination's weighted profile over the first period
        after the history (:meth:`.combination.Combination.seasonality_profile`), one point per
        observation; its other components over time.
    forecast : pandas.DataFrame
        The output of `predict`.
    recent : int or date, optional
        Show the trend and the other dated panels from the last `recent` observations of the
        history on (an int), or from that date on.
    title : str, optional
        The figure's title; by default 'Components of' the value column.

    Returns
    -------
    matplotlib.figure.Figure
    """
    plt = _pyplot()
    definition = fitted.definition
    ds = definition.date_column
    seasons = fitted.seasonalities
    correction = forecast["residual_ar"].to_numpy(dtype=float) if "residual_ar" in forecast.columns else None
    acting = correction is not None and bool(np.any(np.nan_to_num(correction) != 0.0))
    names = ["trend"] + (["residual_ar"] if acting else []) \
        + [name for name in fitted.component_names() if name != "residual_ar"]
    fig, axes = plt.subplots(len(names), 1, figsize=(9, 2.6 * len(names) + 0.6), squeeze=False)
    dates = pd.Series(forecast[ds]).reset_index(drop=True)
    history_dates = fitted.history[ds]
    shown = _from(dates, _start(recent, history_dates, "recent")).to_numpy()
    for ax, name in zip(axes[:, 0], names):
        profile = _combined_profile(fitted, name, seasons)
        if name in seasons:
            _seasonal_panel(ax, fitted.model, seasons[name], history_dates)
        elif profile is not None:
            _profile_panel(ax, profile, history_dates)
        else:
            rows = _where_it_acts(dates, history_dates) if name == "residual_ar" else shown
            ax.plot(dates[rows], forecast[name].to_numpy()[rows], color=HISTORY_COLOUR)
            # The component's band (the posterior's approximation: :mod:`.posterior`), where
            # the forecast has one.
            if "%s_lower" % name in forecast.columns:
                ax.fill_between(dates[shown], forecast["%s_lower" % name].to_numpy()[shown],
                                forecast["%s_upper" % name].to_numpy()[shown], color=HISTORY_COLOUR, alpha=0.2,
                                linewidth=0)
            if name == "residual_ar":
                ax.axhline(0.0, color="grey", linewidth=0.8)
            component = _component(fitted, name)
            if component is not None and component.named_effects is not None:
                _label_holidays(ax, fitted.model, fitted.model.term(name), forecast, shown)
            ax.set_xlabel(ds)
            _date_labels(ax, dates)
        mode = "additive" if name in ("trend", "residual_ar") else fitted.component_mode(name)
        ax.set_ylabel(name if mode == "additive" else "%s (fraction)" % name)
        ax.set_title(_component_title(name, fitted), fontsize="medium", loc="left")
        ax.grid(True, alpha=0.3)
    fig.suptitle(title if title is not None else "Components of %s" % definition.value_column)
    fig.tight_layout()
    return fig


def _date_labels(ax, dates: pd.Series) -> None:
    """Date labels that do not overlap, whatever the span and spacing: matplotlib's automatic
    locator with its concise formatter (the hours of a day, the days of a month, ..., each
    larger unit once), in the dates' own time zone. Numbers keep matplotlib's own labels."""
    if axis.is_numeric(dates):
        return
    import matplotlib.dates as mdates

    zone = getattr(dates.dtype, "tz", None)
    locator = mdates.AutoDateLocator(tz=zone)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=zone))


def _component_title(name, fitted) -> str:
    if name in ("trend", "residual_ar"):
        return "trend" if name == "trend" else "residual_ar: the residuals' continuation beyond the history"
    season = fitted.seasonalities.get(name)
    if season is None:
        component = _component(fitted, name)
        return "%s (%s)" % (name, fitted.component_kind(name) if component is None else component.caption)
    where = " (%s only)" % season.days if season.days else ""
    return "%s seasonality%s" % (name.split("_")[0] if season.days else name, where)


def _component(fitted, name) -> Any:
    """The component `name` of the decomposable model that describes the fit, or None: the
    trend, the residuals' continuation and a classical candidate's seasonal part are not
    components of it, and a combination of classical candidates alone has no such model."""
    if name in ("trend", "residual_ar"):
        return None
    try:
        model = fitted.model
    except ValueError:  # the automatic mode's combination holds no decomposable model
        return None
    return model.term(name).component if name in model.component_names() else None


# The country holidays named in their panel: those of largest effect.
HOLIDAYS_LABELLED = 5


def _label_holidays(ax, fitted, term, forecast, shown):
    """Mark the days of the country holidays in a holidays panel, and name the holidays of
    largest effect at their last day shown."""
    ds = fitted.definition.date_column
    rows = forecast.loc[shown]
    if not len(rows):
        return
    dates = pd.Series(rows[ds]).reset_index(drop=True)
    block = term.component.columns(Rows(rows, dates, axis.seasonal_time(dates)))
    effect = rows[term.name].to_numpy()
    on = block.any(axis=1)
    ax.plot(dates[on], effect[on], "o", color=FORECAST_COLOUR, markersize=3)
    beta = fitted.parameters["beta"][term.columns]
    for j in np.argsort(-np.abs(beta))[:HOLIDAYS_LABELLED]:
        days = np.flatnonzero(block[:, j])
        if len(days):
            last = days[-1]
            ax.annotate(term.component.named_effects[j], (dates.iloc[last], effect[last]), fontsize="x-small",
                        xytext=(3, 3), textcoords="offset points")


# The stretch of the history's end drawn before the residuals' continuation: this share of the
# rows after it, and at least a few rows.
LEAD_IN_SHARE, LEAD_IN_ROWS = 0.25, 3


def _where_it_acts(dates: pd.Series, history_dates: pd.Series) -> np.ndarray:
    """The rows of the residuals' continuation to draw: those after the history's last date,
    and the last few of the history before them."""
    after = _after(dates, history_dates.iloc[-1]).to_numpy()
    before = np.flatnonzero(~after)
    lead_in = max(LEAD_IN_ROWS, int(round(LEAD_IN_SHARE * after.sum())))
    rows = after.copy()
    rows[before[-lead_in:]] = True
    return rows


def _combined_profile(fitted, name, seasons) -> Optional[pd.DataFrame]:
    """The one-period profile of a seasonality that has none of the single model's kind (the
    automatic mode's: :meth:`.combination.Combination.seasonality_profile`), or None."""
    if name in seasons or name in ("trend", "residual_ar") or fitted.component_kind(name) != "seasonality":
        return None
    try:
        return fitted.seasonality_profile(name)
    except ValueError:  # a fitted model without profiles draws the component over time
        return None


def _seasonal_panel(ax, fitted, season, history_dates):
    """One period of a seasonality on the calendar's axis (:func:`_calendar_window`); other
    periods in their own unit (days or steps) from the history's last date."""
    term = fitted.term(season.name)
    beta = fitted.parameters["beta"][term.columns]
    scale = fitted.scaling.y_scale if term.mode == "additive" else 1.0
    if season.business_days:
        _business_panel(ax, season, beta * scale, history_dates)
        return
    window = _calendar_window(season.period, season.days, history_dates)
    if window is None:
        origin = axis.seasonal_time(pd.Series([history_dates.iloc[-1]]))[0]
        offsets = np.linspace(0.0, season.period, 200)
        columns = fourier_series(origin + offsets, season.period, season.fourier_order)
        values = columns @ beta * scale
        ax.plot(offsets, values, color=HISTORY_COLOUR)
        half = _profile_band(fitted, term, columns)
        if half is not None:
            ax.fill_between(offsets, values - half * scale, values + half * scale, color=HISTORY_COLOUR, alpha=0.2,
                            linewidth=0)
        _offsets_label(ax, history_dates)
        return
    grid = window[0]
    columns = fourier_series(axis.seasonal_time(pd.Series(grid)), season.period, season.fourier_order)
    values = columns @ beta * scale
    ax.plot(grid, values, color=HISTORY_COLOUR)
    half = _profile_band(fitted, term, columns)
    if half is not None:
        ax.fill_between(grid, values - half * scale, values + half * scale, color=HISTORY_COLOUR, alpha=0.2,
                        linewidth=0)
    _calendar_axis(ax, *window)


def _profile_band(fitted, term, columns: np.ndarray) -> Optional[np.ndarray]:
    """The half-width, in the seasonality's scaled units, of its band at `interval_width` over the
    profile's Fourier `columns` (the normal band of a linear function of its coefficients:
    :func:`.posterior.linear_band`); None without the posterior's approximation."""
    posterior = fitted.posterior_or_none
    if posterior is None:
        return None
    first = 2 + len(fitted.changepoints) + term.columns.start
    covariance = posterior.covariance_of(np.arange(first, first + columns.shape[1]))
    return linear_band(columns, covariance, posterior.quantile(fitted.definition.interval_width))


def _profile_panel(ax, profile: pd.DataFrame, history_dates: pd.Series) -> None:
    """A profile of one period given at phases (`days` from the epoch's phase 0, `value`; the
    period in its ``attrs``) on the calendar's axis, or from the history's last date, one marker
    per phase."""
    phases, values = profile["days"].to_numpy(), profile["value"].to_numpy()
    period = float(profile.attrs["period"])
    window = _calendar_window(period, None, history_dates)
    if window is None:
        origin = axis.seasonal_time(pd.Series([history_dates.iloc[-1]]))[0]
        x = np.mod(phases - origin, period)
    else:
        start = window[0][0]
        offset = np.mod(phases - axis.seasonal_time(pd.Series([start]))[0], period)
        x = start + np.round(offset * axis.SECONDS_PER_DAY).astype("timedelta64[s]")
    order = np.argsort(x, kind="stable")
    ax.plot(x[order], values[order], marker="o", markersize=3, color=HISTORY_COLOUR)
    if window is None:
        _offsets_label(ax, history_dates)
    else:
        _calendar_axis(ax, *window)


def _calendar_window(period: float, days: Optional[str], history_dates: pd.Series):
    """The calendar's axis of one period, where the period is one: the year of the history's
    last date by month, a week from Monday by weekday, a day by the hour (a day of the kind
    `days` names, for a seasonality of weekdays or weekends). Returns the grid of instants, the
    axis' locator and formatter and its label; None for other periods and a numeric index."""
    import matplotlib.dates as mdates

    if axis.is_numeric(history_dates):
        return None
    last = axis.wall_clock(pd.Timestamp(history_dates.iloc[-1]))
    # The grids are numpy's datetimes in seconds: pandas 2 would make nanoseconds of them, which
    # end in 2262.
    today = np.datetime64(last.date(), "D")
    if abs(period - 365.25) < 1e-9:
        start = np.datetime64("%04d-01-01" % last.year, "D")
        grid = _grid(start, (np.datetime64(start, "Y") + 1).astype("datetime64[D]"), 366)
        return grid, mdates.MonthLocator(), mdates.DateFormatter("%b"), "month (the year %d)" % last.year
    if abs(period - 7.0) < 1e-9:
        start = today - last.day_of_week  # the Monday of its week
        return _grid(start, start + 7, 7 * 48), mdates.DayLocator(), mdates.DateFormatter("%a"), "day of the week"
    if abs(period - 1.0) < 1e-9:
        day = today
        if days is not None:  # a day of the kind the seasonality acts on
            while (day.astype(np.int64) + 3) % 7 not in DAY_GROUPS[days]:
                day -= 1
        return (_grid(day, day + 1, 24 * 12), mdates.HourLocator(byhour=range(0, 24, 3)),
                mdates.DateFormatter("%H:%M"), "time of day")
    return None


def _calendar_axis(ax, grid, locator, formatter, label) -> None:
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(formatter)
    ax.set_xlim(grid[0], grid[-1])
    ax.set_xlabel(label)


def _offsets_label(ax, history_dates: pd.Series) -> None:
    ax.set_xlabel("%s into the period, from the history's last %s (%s)"
                  % (axis.span_unit(history_dates), "value" if axis.is_numeric(history_dates) else "date",
                     axis.display(history_dates.iloc[-1])))


def _business_panel(ax, season, beta: np.ndarray, history_dates: pd.Series) -> None:
    """A seasonality counted in business days: the business week (period 5) on its weekdays,
    Monday to Friday; another period in business days from the history's last date."""
    if abs(season.period - 5.0) < 1e-9:
        days = np.arange(5.0)
        ax.plot(days, fourier_series(days, 5.0, season.fourier_order) @ beta, marker="o", color=HISTORY_COLOUR)
        ax.set_xticks(days)
        ax.set_xticklabels(["Mon", "Tue", "Wed", "Thu", "Fri"])
        ax.set_xlabel("day of the week (business days)")
        return
    origin = business_day_count(axis.seasonal_time(pd.Series([history_dates.iloc[-1]])))[0][0]
    offsets = np.arange(0.0, season.period + 1.0)
    ax.plot(offsets, fourier_series(origin + offsets, season.period, season.fourier_order) @ beta, marker=".",
            color=HISTORY_COLOUR)
    ax.set_xlabel("business days into the period, from the history's last date (%s)"
                  % axis.display(history_dates.iloc[-1]))


def _grid(start: np.datetime64, end: np.datetime64, steps: int) -> np.ndarray:
    """`steps` + 1 evenly spaced instants from `start` to `end`, in seconds."""
    start, end = start.astype("datetime64[s]"), end.astype("datetime64[s]")
    return start + np.round(np.linspace(0.0, 1.0, steps + 1) * (end - start).astype(np.int64)).astype("timedelta64[s]")


def _start(recent, dates: pd.Series, option: str):
    """The first date to show: None for all, the date `recent`, or that of the last `recent`
    observations."""
    if recent is None:
        return None
    if isinstance(recent, (int, np.integer)) and not isinstance(recent, (bool, np.bool_)):
        if recent < 1:
            raise ValueError("%s must be a positive number of observations or a date, not %r" % (option, recent))
        ordered = pd.Series(dates).sort_values()
        return ordered.iloc[max(len(ordered) - int(recent), 0)] if len(ordered) else None
    if axis.is_numeric(dates):
        return float(recent)
    try:
        stamp = pd.Timestamp(recent)
    except (TypeError, ValueError):
        stamp = pd.NaT
    if pd.isna(stamp):
        raise ValueError("%s must be a positive number of observations or a date, not %r" % (option, recent))
    return stamp


def _from(dates: pd.Series, start) -> pd.Series:
    """Rows on or after `start` (all rows without one), compared in seconds."""
    if start is None or not len(dates):
        return pd.Series(True, index=dates.index)
    if axis.is_numeric(dates):
        return dates >= start
    return pd.Series(axis.elapsed(axis.instants(dates), axis._datetime64(start)) >= 0, index=dates.index)


def _after(dates: pd.Series, last) -> pd.Series:
    if axis.is_numeric(dates):
        return dates > last
    return pd.Series(axis.elapsed(axis.instants(dates), axis._datetime64(last)) > 0, index=dates.index)


def _reach(future_dates: pd.Series, last) -> str:
    """'forecast of 104 dates after 2001-12-29 (7 days apart)', or 'fit' without future rows."""
    if not len(future_dates):
        return "fit over the history"
    spacing = frequency.series_spacing(future_dates) if len(future_dates) > 1 else None
    apart = " (%s apart)" % spacing.describe() if spacing is not None else ""
    after = " after %s" % axis.display(last) if last is not None else ""
    return "forecast of %d %s%s%s" % (len(future_dates), "date" if len(future_dates) == 1 else "dates", after, apart)


def _legend_below(ax):
    """The legend in one row under the axes, where it hides no data."""
    handles, labels = ax.get_legend_handles_labels()
    if handles:
        ax.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=len(handles),
                  frameon=False)
