"""The built-in seasonalities: which of them a history gets, at what order, with what daily
shapes, and the seasonal lag of a series.

The components (:mod:`.components`) build columns; this module chooses the seasonalities a
model gets without being told, from how the history is sampled. The rules:

- There are three built-in seasonalities: yearly (365.25 days), weekly (7 days) and daily (1
  day), each set by its option: 'auto', True (on, at the default order), False (off) or an
  order.
- 'auto' switches one on when the observations resolve it (at least two of them per period:
  their spacing is at most half the period) and the history covers two of its periods
  (counting the slots of one spacing each, observed or not). A numeric index has no calendar:
  no built-in seasonality.
- Its order is the default, yearly 10, weekly 3, daily 4, or half the observations per period
  (the Nyquist limit) where that is less: yearly data have none, quarterly data a yearly
  seasonality of order 2, monthly of order 6.
- Data sampled at least 4 times a day take a weekly order of 10 (a weekend is a step at
  midnight, which order 3 smooths over a day); data sampled more than 8 times a day take a
  daily order of half the observations a day, up to 24 (hourly 12, half-hourly 24), so that
  sharp daily peaks can be followed, and at most a quarter of the observations as columns.
- When the daily seasonality is switched on automatically and the history's weekend days have
  a daily shape of their own (:func:`weekend_days_differ`), it becomes two, 'daily_weekdays'
  and 'daily_weekends', each acting on its own days.
- Business days (weekdays only, a day apart but across weekends) have a business week of five
  observations: their weekly seasonality is a seasonality of period 5 counted in business days
  (order 2 at most), 0 on Saturdays and Sundays. Its four columns are the Fourier terms of a
  five-day cycle: they span every shape of the five weekdays that sums to zero over a week, so
  the shape is identified with no coefficient for the days without data and none shared with the
  trend's level, and they are orthogonal with equal norms, so that the prior treats every
  weekday shape alike (a weekly Fourier block of 7 days left free on the weekend took its mean
  away from the weekdays, and the trend with it).
- Any seasonality whose period is shorter than two observations is refused, naming it and the
  spacing (:func:`check_periods`).
- The seasonal lag (:attr:`Sampling.seasonal_lag`) is the observations per period of the
  shortest calendar cycle (day, week, year) that the spacing resolves with two observations
  and that the history holds once: hourly data 24, daily 7, business days 5, weekly 52, monthly
  12, quarterly 4, yearly, irregular and numeric data 1.
- A stated frequency (the model's `freq`) sets the spacing and the calendar (business days or
  not) instead of the dates; a stated season (`season_length`) is the seasonal lag, and a
  seasonality named 'season' of that many observations unless one of that period is on already
  (:func:`stated_season`).

Every rule reads the history through one record, :class:`Sampling`: its spacing, its length,
whether it has a calendar, of business days, and whether its steps are regular are measured once,
in :meth:`Sampling.of`, and nowhere else.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Collection, List, Mapping, Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import axis, frequency
from .components import DAY_GROUPS, Seasonality
from .distributions import chi_square_quantile

# Built-in seasonalities: name -> (period in days, default order). The daily seasonality's order
# grows with the observations a day (:func:`default_order`).
BUILT_IN = {"yearly": (365.25, 10), "weekly": (7.0, 3), "daily": (1.0, 4)}
# The daily seasonality of sub-daily data: as many Fourier pairs as the observations a day
# resolve (half their number), at least the default 4 and at most DAILY_ORDER_CAP: hourly data
# order 12, half-hourly and finer 24. Sharp daily peaks (rush hours, working hours) need them;
# on simulated half-hourly and hourly loads this order, with the weekday/weekend split, lowered
# the one-week MASE from 0.92 and 1.60 (order 4, one shape) to 0.59 and 0.42 (benchmarks/README.md,
# "Sub-daily series").
DAILY_ORDER_CAP = 24
# ... and it takes at most this share of the observations as columns, so that a history of a
# few days is not fitted with a column per observation.
DAILY_COLUMNS_SHARE = 0.25
# The weekly seasonality of data sampled at least 4 times a day: the weekend's level is a step
# at midnight that order 3 smooths over a day; on the simulated loads order 10 lowered the
# one-week MASE of the office load from 0.59 to 0.46 (benchmarks/README.md, "Sub-daily series").
SUB_DAILY_WEEKLY_ORDER = 10
# The calendar cycles the seasonal lag is chosen from, shortest first: a day, a week, a year.
CALENDAR_CYCLES = (1.0, 7.0, 365.25)
# The business week: five observations of a business-day series.
BUSINESS_WEEK = 5
# The name and the largest default order of the seasonality of a stated season.
STATED_SEASON = "season"
STATED_SEASON_ORDER = 10

# The test of different weekday and weekend shapes: its level (the chance that shapes alike
# are told apart) and how much the shapes must differ, as a share of the daily shape's own
# root mean square, to be worth the extra columns.
SHAPE_TEST_LEVEL = 1e-3
SHAPE_DIFFERENCE = 0.1

# A built-in seasonality's setting: 'auto', True, False or an order.
Setting = Union[str, bool, int]


def observations_per_period(period: float, spacing: float) -> float:
    """How many observations `spacing` apart fall in `period`; a count within 2% of a whole
    number is that number (calendar months and quarters vary in length, so 365.25 days over
    their mean length gives 12 or 4 only approximately)."""
    if not np.isfinite(spacing) or spacing <= 0:
        return 0.0
    count = period / spacing
    nearest = round(count)
    return float(nearest) if nearest and abs(count - nearest) <= 0.02 * count else count


@dataclass(frozen=True)
class Sampling:
    """How a history is sampled: all that the rules of this module read from its dates.

    Attributes
    ----------
    calendar : bool
        Whether the history is indexed by dates, whose days, weeks and years the built-in
        seasonalities follow; False for a numeric index.
    spacing : float
        The typical spacing of the observations (:func:`.axis.spacing`), or the stated
        frequency's: days for dates (a business day counts one), steps for numbers; infinite
        with fewer than two distinct values.
    n_observations : int
        The number of observations.
    span : float
        From the first observation to the last, in the same unit (days of the wall clock for
        dates); 0 with fewer than two.
    business_days : bool
        Whether the observations are business days (by the dates, :func:`.frequency.business_days`,
        or by the stated frequency).
    regular : bool
        Whether the steps between the observations have a common size
        (:func:`.frequency.irregular`); an irregular history has no seasonal lag of its own.
    stated_season : int, optional
        The season stated by the model's `season_length`, in observations.
    """

    calendar: bool
    spacing: float
    n_observations: int
    span: float
    business_days: bool = False
    regular: bool = True
    stated_season: Optional[int] = None

    @classmethod
    def of(cls, index: Any, spacing: Optional[float] = None, seasonal_time: Optional[np.ndarray] = None,
           freq: Any = None, season_length: Optional[int] = None) -> "Sampling":
        """The sampling of the sorted dates (or numbers) `index`; its `spacing`
        (:func:`.axis.spacing`) and `seasonal_time` (:func:`.axis.seasonal_time`) when they are
        known already, and the model's stated `freq` and `season_length`."""
        index = index if isinstance(index, pd.Series) else pd.Series(index)
        times = None
        if len(index) >= 2:
            times = axis.seasonal_time(index) if seasonal_time is None else seasonal_time
        return cls.of_gaps(not axis.is_numeric(index), axis.gaps(index), times, len(index), spacing, freq,
                           season_length)

    @classmethod
    def of_gaps(cls, calendar: bool, gaps: np.ndarray, seasonal_time: Optional[np.ndarray], n_observations: int,
                spacing: Optional[float] = None, freq: Any = None, season_length: Optional[int] = None
                ) -> "Sampling":
        """:meth:`of` from what it measures of the dates: whether they are `calendar` dates, their
        `gaps` (:func:`.axis.gaps`) and their `seasonal_time` (None with fewer than two), for
        observations whose gaps are known already (a part of a history)."""
        times = seasonal_time if n_observations >= 2 else None
        span = float(times[-1] - times[0]) if times is not None else 0.0
        regular = not frequency.irregular(gaps)
        if freq is not None:
            stated = frequency.given_spacing(freq, not calendar)
            spacing, business = stated.length, stated.kind == "bdays"
        else:
            step = axis.typical_step(gaps)
            spacing = step if spacing is None else spacing
            business = calendar and times is not None and frequency.business_day_series(gaps, times, step, regular)
        return cls(calendar, float(spacing), n_observations, span, business, regular, season_length)

    def per_period(self, period: float) -> float:
        """Observations per `period` (:func:`observations_per_period`)."""
        return observations_per_period(period, self.spacing)

    @property
    def slots(self) -> int:
        """Places of one spacing each from the first observation to the last, observed or
        not (a gap counts as the observations it lacks); 0 without a finite spacing."""
        if self.n_observations < 2 or not np.isfinite(self.spacing):
            return 0
        return round(self.span / self.spacing) + 1

    @property
    def seasonal_lag(self) -> int:
        """The seasonal lag, in observations: the stated season; else the observations per
        period of the shortest calendar cycle (day, week, year) that the spacing resolves with
        at least two observations and that the history holds at least once (a week of business
        days: 5); 1 for a numeric index, irregular dates, a spacing of a year or more, or a
        history shorter than that cycle.

        Hourly data: 24; daily: 7; business days: 5; weekly: 52; monthly: 12; quarterly: 4;
        yearly: 1.
        """
        if self.stated_season is not None:
            return self.stated_season
        if not self.calendar or not self.regular:
            return 1
        if self.business_days:
            return BUSINESS_WEEK if BUSINESS_WEEK <= self.n_observations else 1
        for period in CALENDAR_CYCLES:
            per_period = self.per_period(period)
            if per_period >= 2:
                return int(round(per_period)) if per_period <= self.n_observations else 1
        return 1


def seasonal_lag(index: Any, spacing: Optional[float] = None, freq: Any = None,
                 season_length: Optional[int] = None) -> int:
    """The seasonal lag of a series of sorted dates (or numbers) `index`, in observations
    (:attr:`Sampling.seasonal_lag`); `spacing` when it is known already, and the model's stated
    `freq` and `season_length`."""
    return Sampling.of(index, spacing, freq=freq, season_length=season_length).seasonal_lag


def largest_order(period: float, sampling: Sampling) -> int:
    """The highest Fourier order that the observations resolve for `period`: half the number
    of observations per period (the Nyquist limit), 0 when they do not resolve it."""
    return int(np.floor(sampling.per_period(period) / 2.0))


def default_order(name: str, sampling: Sampling) -> int:
    """The default Fourier order of a built-in seasonality: yearly 10; weekly 3, or
    :data:`SUB_DAILY_WEEKLY_ORDER` for data sampled at least 4 times a day; daily 4 or, for data
    sampled more often than 8 times a day, half the observations a day up to
    :data:`DAILY_ORDER_CAP` (hourly data: 12; half-hourly: 24), within a quarter of the
    observations as columns; so that a daily shape with sharp peaks, and the step from a
    working week to its weekend, can be followed."""
    period, order = BUILT_IN[name]
    if name == "weekly" and sampling.per_period(1.0) >= 4:
        order = SUB_DAILY_WEEKLY_ORDER
    if name == "daily":
        per_day = sampling.per_period(period)
        if np.isfinite(per_day):
            grown = min(int(per_day // 2), DAILY_ORDER_CAP,
                        int(DAILY_COLUMNS_SHARE * sampling.n_observations / 2))
            order = max(order, grown)
    return order


def built_in_order(name: str, setting: Setting, sampling: Sampling) -> int:
    """Fourier order of a built-in seasonality for a history, or 0 when it is left out.

    Parameters
    ----------
    name : {'yearly', 'weekly', 'daily'}
    setting : 'auto', bool or int
        'auto' switches it on when the history resolves it: the observations are close enough
        for at least two of them to fall in a period (their spacing is at most half the
        period) and the history covers at least two periods; its order is then the default
        (:func:`default_order`: 10, 3, and from 4 to 24 for the daily one) or, where the
        sampling cannot carry that many, half the number of observations per period (yearly
        data: off; quarterly: 2; monthly: 6). True forces it on at the default order, False
        off, and a positive integer forces it on at that order.
    sampling : Sampling
        How the history is sampled.

    Raises
    ------
    ValueError
        A built-in seasonality forced on for a series indexed by numbers.
    """
    period = BUILT_IN[name][0]
    if not sampling.calendar:
        if setting is False or setting == "auto":
            return 0
        raise ValueError("%s_seasonality needs dates, but the series is indexed by numbers; add a "
                         "seasonality with its period in steps (add_seasonality) instead" % name)
    if setting is True or setting is False:
        return default_order(name, sampling) if setting else 0
    if setting != "auto":
        return int(setting)
    if not sampling.slots:
        return 0
    order = min(default_order(name, sampling), largest_order(period, sampling))
    return order if sampling.slots >= 2 * sampling.per_period(period) else 0


def built_in_seasonalities(settings: Mapping[str, Setting], prior_scale: float, mode: str, sampling: Sampling,
                           index: pd.Series, skip: Collection[str] = (),
                           values: Optional[np.ndarray] = None) -> List[Seasonality]:
    """The built-in seasonalities that `settings` ({name: setting}) switch on for a history,
    leaving out the names in `skip` (replaced by the user's own).

    Parameters
    ----------
    settings : mapping
        The setting of each built-in seasonality (:func:`built_in_order`).
    prior_scale : float
        The prior scale of their coefficients.
    mode : {'additive', 'multiplicative'}
    sampling : Sampling
        How the history is sampled.
    index : pandas.Series
        The history's sorted dates.
    skip : collection of str
        Names the user's own seasonalities take.
    values : numpy.ndarray, optional
        The history's values. With them, a daily seasonality switched on automatically for a
        series observed several times a day becomes two, 'daily_weekdays' and
        'daily_weekends', each acting on its own days, when the days of the two kinds have
        different shapes (:func:`weekend_days_differ`).
    """
    out = []
    for name, setting in settings.items():
        if name in skip:
            continue
        order = built_in_order(name, setting, sampling)
        if not order:
            continue
        if name == "weekly" and sampling.business_days:
            out.append(in_observations(name, BUSINESS_WEEK, order, prior_scale, mode, sampling))
        elif name == "daily" and setting == "auto" and values is not None \
                and weekend_days_differ(index, values, sampling):
            out += [Seasonality("daily_%s" % days, BUILT_IN[name][0], order, prior_scale, mode, days=days)
                    for days in DAY_GROUPS]
        else:
            out.append(Seasonality(name, BUILT_IN[name][0], order, prior_scale, mode))
    return out


def in_observations(name: str, count: float, order: int, prior_scale: float, mode: str,
                    sampling: Sampling) -> Seasonality:
    """A seasonality of `count` observations, as it applies to a history sampled as `sampling`
    (counted in business days on business days), of at most the order they resolve."""
    season = Seasonality(name, float(count), order, prior_scale, mode, unit="observations")
    return season.in_units_of(sampling.spacing, sampling.business_days).with_order_at_most(
        max(int(np.floor(count / 2.0)), 1))


def stated_season(seasonalities: Sequence[Seasonality], sampling: Sampling, prior_scale: float, mode: str,
                  taken: Collection[str] = ()) -> List[Seasonality]:
    """The seasonality of the season the model states (`season_length`), as a list of none or
    one: 'season', of that many observations, when the history covers two of them and no
    seasonality among `seasonalities` has that period already (the weekly one of daily data
    for a season of 7, say), nor a component the name (`taken`). Its order is half the
    observations per season, up to :data:`STATED_SEASON_ORDER`."""
    count = sampling.stated_season
    if count is None or count < 2 or STATED_SEASON in taken or sampling.n_observations < 2 * count:
        return []
    if any(round(observations_in(season, sampling)) == count for season in seasonalities):
        return []
    return [in_observations(STATED_SEASON, count, STATED_SEASON_ORDER, prior_scale, mode, sampling)]


def observations_in(season: Seasonality, sampling: Sampling) -> float:
    """Observations per period of a seasonality (its period itself when counted in business
    days)."""
    return season.period if season.business_days else sampling.per_period(season.period)


def check_periods(seasonalities: Sequence[Seasonality], sampling: Sampling, added: Collection[str]) -> None:
    """Refuse a seasonality whose period is shorter than two observations: the observations
    cannot tell its shape from noise (a monthly cycle in quarterly data, a weekly one in weekly
    data). `added` are the names of the seasonalities the user added; the others are the
    built-in ones, named by their option."""
    unit = "days" if sampling.calendar else "steps"
    for season in seasonalities:
        if observations_in(season, sampling) >= 2:
            continue
        option = season.added_by if season.name in added else "%s_seasonality" % season.name
        raise ValueError("%s: a period of %g %s is shorter than two observations, which are %s %g %s apart; a "
                         "seasonality needs at least two observations per period"
                         % (option, season.period, unit, "dates" if sampling.calendar else "values",
                            sampling.spacing, unit))


def weekend_days_differ(index: pd.Series, values: np.ndarray, sampling: Sampling) -> bool:
    """Whether the daily shape on Saturdays and Sundays differs from the one on weekdays.

    Each value is taken as its departure from its own day's mean (the level, the trend and
    the weekly pattern drop out), and the mean departure at each time of day compared between
    the two kinds of day: the sum of the squared differences over their variances is a
    chi-square statistic with one degree of freedom per time of day (less one for the
    centring), tested at :data:`SHAPE_TEST_LEVEL`; the difference must also be at least
    :data:`SHAPE_DIFFERENCE` of the shape's size. Needs two weekends and two weeks' weekdays,
    sampled at least 4 times a day.
    """
    slots = int(round(sampling.per_period(1.0)))
    if slots < 4 or len(values) < 4 * slots:
        return False
    time = axis.seasonal_time(index)
    day = np.floor(time).astype(np.int64)
    slot = np.round((time - day) * slots).astype(np.int64) % slots
    weekend = np.isin((day + 3) % 7, DAY_GROUPS["weekends"])
    days, inverse = np.unique(day, return_inverse=True)
    if len(np.unique(day[weekend])) < 4 or len(np.unique(day[~weekend])) < 10:
        return False
    departure = values - (np.bincount(inverse, weights=values) / np.bincount(inverse))[inverse]
    group = slot * 2 + weekend
    counts = np.bincount(group, minlength=2 * slots).reshape(slots, 2)
    means = (np.bincount(group, weights=departure, minlength=2 * slots).reshape(slots, 2)
             / np.maximum(counts, 1))
    residual = departure - means.ravel()[group]
    both = (counts >= 2).all(axis=1)
    dof = int(both.sum()) - 1
    if dof < 2:
        return False
    variance = float(np.sum(residual ** 2) / max(len(values) - 2 * slots, 1))
    if not variance > 0:
        return True
    difference = means[both, 1] - means[both, 0]
    statistic = float(np.sum(difference ** 2 / (variance * (1.0 / counts[both, 0] + 1.0 / counts[both, 1]))))
    shape = float(np.sqrt(np.mean(means[both].mean(axis=1) ** 2)))
    size = float(np.sqrt(np.mean((difference - difference.mean()) ** 2)))
    return statistic > chi_square_quantile(1.0 - SHAPE_TEST_LEVEL, dof) and size >= SHAPE_DIFFERENCE * shape
