"""The model definition: every option and component of a model, as one immutable value.

A :class:`ModelDefinition` is what a fit needs to know before it sees data. It is checked once, when
it is made; the ``add_*`` methods return a new definition with one more component, so a
definition can be shared, compared, hashed and pickled (to a Dask worker, say) without any
risk that a fit changes it. :class:`~rizizadi_morvane.Forecaster` builds one from its
arguments and ``add_*`` calls; :func:`~rizizadi_morvane.fit_predict_many` takes one directly.
"""
from __future__ import annotations

import dataclasses
import functools
import inspect
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from . import axis, checks
from .components import (HOLIDAY_WINDOW_LIMIT, PERIOD_UNITS, Component, CountryHolidays, Event, Regressor, Seasonality,
                         check_component)
from .country_holidays import check_country
from .residuals import KINDS
from .transforms import TRANSFORMS
from .trend import GROWTH_CODES

# Columns every forecast has besides the dates and the components: no input column and no
# component may take one of these names.
FORECAST_COLUMNS = ("yhat", "yhat_lower", "yhat_upper", "trend", "trend_lower", "trend_upper",
                    "additive_terms", "multiplicative_terms", "residual_ar")
# Names no component may take: the forecast's columns and the default date and value columns.
OUTPUT_COLUMNS = ("ds", "y") + FORECAST_COLUMNS

BUILT_IN_SEASONALITIES = ("yearly", "weekly", "daily")
# Dates as the add_* methods take them: one date, or a sequence of dates (strings, Timestamps,
# datetimes, numpy datetimes).
Dates = Union[str, pd.Timestamp, Sequence[Any]]
# How the MAP parameters are found: the second-order solver, falling back on L-BFGS-B and the
# finite-difference Newton method when it does not verify an optimum; or those two alone (the
# Newton method below 100 observations, L-BFGS-B above, the Newton method after a stalled L-BFGS-B).
OPTIMIZERS = ("second_order", "lbfgs")
# How a single model's intervals are made: calibrated on the model's own backtest errors where
# the history allows a cut-off, else simulated ('auto'); always calibrated ('backtest'); simulated
# paths of the fitted model ('simulation'); or simulated paths whose parameters are drawn from the
# posterior's approximation ('posterior'). The automatic mode always calibrates.
INTERVAL_METHODS = ("auto", "backtest", "simulation", "posterior")
# The trend's kinds.
GROWTHS = tuple(GROWTH_CODES)
# Whether the settings the user left at their defaults are chosen per series by the data
# ('chosen', :mod:`.selection`), or the model is fitted exactly as written ('fixed').
SETTINGS = ("chosen", "fixed")


@dataclass(frozen=True)
class ModelDefinition:
    """Options and components of a forecasting model.

    The options are those of :class:`~rizizadi_morvane.Forecaster` (see its docstring);
    `components` holds the seasonalities, regressors, events and country holidays added to the
    built-in seasonalities, in the order they were added: each a :class:`~.components.Component`
    (a value without one of its members is refused with a TypeError).

    Examples
    --------
    >>> definition = (ModelDefinition(seed=0, uncertainty_samples=500)
    ...         .add_seasonality("monthly", 30.5, 3)
    ...         .add_regressor("price"))
    >>> definition.future_columns
    ('price',)
    """

    growth: str = "linear"
    changepoints: Optional[Tuple[pd.Timestamp, ...]] = None
    n_changepoints: int = 25
    changepoint_range: float = 0.8
    changepoint_prior_scale: float = 0.05
    yearly_seasonality: Any = "auto"
    weekly_seasonality: Any = "auto"
    daily_seasonality: Any = "auto"
    seasonality_mode: str = "additive"
    seasonality_prior_scale: float = 10.0
    regressor_prior_scale: float = 10.0
    event_prior_scale: float = 10.0
    sigma_obs_prior_scale: float = 0.5
    sigma_k: float = 5.0
    sigma_m: float = 5.0
    interval_width: float = 0.8
    uncertainty_samples: int = 1000
    seed: Optional[int] = None
    date_column: str = "ds"
    value_column: str = "y"
    cap_column: str = "cap"
    transform: Optional[str] = None
    damping: Optional[float] = None
    residual_ar: Optional[str] = "seasonal"
    positive: bool = False
    auto: bool = False
    interval_method: str = "auto"
    backtest_horizon: Optional[int] = None
    optimizer: str = "second_order"
    freq: Any = None
    season_length: Optional[int] = None
    settings: str = "chosen"
    components: Tuple[Component, ...] = ()
    # The options the user gave, by name (not an option: a record of how the value was made).
    # Set when the definition is made (see :func:`recording_given`) and by :meth:`replace`;
    # what is not named here was left at its default, which the data may choose instead.
    given: Optional[Tuple[str, ...]] = None

    def __post_init__(self):
        checked = dict(
            growth=checks.choice(self.growth, "growth", GROWTHS),
            changepoints=_changepoint_dates(self.changepoints),
            n_changepoints=checks.count(self.n_changepoints, "n_changepoints"),
            changepoint_range=checks.fraction(self.changepoint_range, "changepoint_range", include_one=True),
            seasonality_mode=checks.choice(self.seasonality_mode, "seasonality_mode", checks.MODES),
            interval_width=checks.fraction(self.interval_width, "interval_width"),
            uncertainty_samples=checks.count(self.uncertainty_samples, "uncertainty_samples"),
            seed=checks.seed(self.seed),
            transform=None if self.transform is None else checks.choice(self.transform, "transform", TRANSFORMS),
            damping=(None if self.damping is None
                     else checks.fraction(self.damping, "damping", include_one=True, include_zero=True)),
            residual_ar=(None if self.residual_ar is None
                         else checks.choice(self.residual_ar, "residual_ar", KINDS)),
            positive=checks.boolean(self.positive, "positive"),
            auto=checks.boolean(self.auto, "auto"),
            interval_method=checks.choice(self.interval_method, "interval_method", INTERVAL_METHODS),
            backtest_horizon=checks.optional_count(self.backtest_horizon, "backtest_horizon", minimum=1),
            optimizer=checks.choice(self.optimizer, "optimizer", OPTIMIZERS),
            freq=checks.frequency(self.freq, "freq"),
            season_length=checks.optional_count(self.season_length, "season_length", minimum=1),
            settings=checks.choice(self.settings, "settings", SETTINGS),
            given=_given_options(self.given),
            components=tuple(check_component(c, "components[%d]" % i) for i, c in enumerate(self.components)),
        )
        for name in BUILT_IN_SEASONALITIES:
            option = "%s_seasonality" % name
            checked[option] = checks.seasonality_setting(getattr(self, option), option)
        for option in ("changepoint_prior_scale", "seasonality_prior_scale", "regressor_prior_scale",
                       "event_prior_scale", "sigma_obs_prior_scale", "sigma_k", "sigma_m"):
            checked[option] = checks.positive(getattr(self, option), option)
        for option in ("date_column", "value_column", "cap_column"):
            checked[option] = checks.name(getattr(self, option), option)
        columns = {option: checked[option] for option in ("date_column", "value_column", "cap_column")}
        for option, column in columns.items():
            if column in FORECAST_COLUMNS:
                raise ValueError("%s %r is the name of a column of the forecast; rename that column of "
                                 "the table (forecast columns: %s)"
                                 % (option, column, ", ".join(FORECAST_COLUMNS)))
        if len(set(columns.values())) < 3:
            raise ValueError("date_column, value_column and cap_column must be three different columns, "
                             "not %s" % ", ".join("%s=%r" % item for item in columns.items()))
        for option, value in checked.items():
            object.__setattr__(self, option, value)
        self._check_component_names()

    # ---------------------------------------------------------------------------- components

    def replace(self, **changes: Any) -> "ModelDefinition":
        """A copy with some options changed (checked like the originals); the options changed
        count as given (:attr:`given_options`)."""
        given = set(self.given_options) | (set(changes) & set(OPTION_NAMES))
        return dataclasses.replace(self, given=tuple(sorted(given)), **changes)

    @property
    def given_options(self) -> Tuple[str, ...]:
        """The options the user gave (or code set through :meth:`replace`), whatever their
        value: the others were left at their defaults. A definition made without that record
        (one saved by an earlier release) counts every option as given."""
        return OPTION_NAMES if self.given is None else self.given

    def left_at_default(self, option: str) -> bool:
        """Whether `option` was left at its default (not given, not set since)."""
        return option not in self.given_options

    def add_seasonality(self, name: str, period: float, fourier_order: int, prior_scale: Optional[float] = None,
                        mode: Optional[str] = None, condition_column: Optional[str] = None,
                        unit: Optional[str] = None) -> "ModelDefinition":
        """A copy with one more Fourier seasonality.

        Parameters
        ----------
        name : str
            Component name (also its output column). Naming it 'yearly', 'weekly' or 'daily'
            replaces that built-in seasonality.
        period : float
            Period: in days for dates, in steps of the index for a numeric index, or in
            observations with ``unit='observations'``.
        fourier_order : int
            Number of sine/cosine pairs, at least 1.
        prior_scale : float, optional
            Defaults to the model's `seasonality_prior_scale`, as it is when the model is fitted.
        mode : {'additive', 'multiplicative'}, optional
            Defaults to the model's `seasonality_mode`, as it is when the model is fitted.
        condition_column : str, optional
            Boolean column; the seasonality acts only on rows where it is True.
        unit : {'days', 'steps', 'observations'}, optional
            The unit of `period`; default: the index's own (days for dates, steps for numbers).
            'observations' converts it at the fit by the history's median spacing (12 for a
            yearly cycle of monthly data).
        """
        where = "add_seasonality(%r)" % (name,)
        checks.name(name, "add_seasonality: name")
        component = Seasonality(
            name, checks.positive(period, where + ": period"),
            checks.count(fourier_order, where + ": fourier_order", minimum=1),
            checks.prior_scale(prior_scale, where + ": prior_scale"), checks.mode(mode, where + ": mode"),
            None if condition_column is None else checks.name(condition_column, where + ": condition_column"),
            None if unit is None else checks.choice(unit, where + ": unit", PERIOD_UNITS))
        return self.replace(components=self.components + (component,))

    def add_regressor(self, name: str, prior_scale: Optional[float] = None, standardize: Union[str, bool] = "auto",
                      mode: Optional[str] = None) -> "ModelDefinition":
        """A copy with one more extra regressor (a numeric column of every table).

        Parameters
        ----------
        name : str
            Column name, also the component's output column.
        prior_scale : float, optional
            Defaults to the model's `regressor_prior_scale`, as it is when the model is fitted.
        standardize : 'auto' or bool
            Subtract the mean and divide by the standard deviation of the fitted rows; 'auto'
            does so unless the column only holds 0 and 1.
        mode : {'additive', 'multiplicative'}, optional
            Defaults to the model's `seasonality_mode`, as it is when the model is fitted.
        """
        where = "add_regressor(%r)" % (name,)
        checks.name(name, "add_regressor: name")
        if standardize not in ("auto", True, False) or not isinstance(standardize, (str, bool)):
            raise ValueError("%s: standardize must be 'auto', True or False, not %r" % (where, standardize))
        component = Regressor(
            name, checks.prior_scale(prior_scale, where + ": prior_scale"), checks.mode(mode, where + ": mode"),
            standardize)
        return self.replace(components=self.components + (component,))

    def add_event(self, name: str, dates: Dates, lower_window: int = 0, upper_window: int = 0, recurring: bool = False,
                  prior_scale: Optional[float] = None, mode: Optional[str] = None) -> "ModelDefinition":
        """A copy with one more dated event (an indicator column).

        Parameters
        ----------
        name : str
            Component name.
        dates : sequence of dates
            The days of the event (past and future).
        lower_window, upper_window : int
            Days before (<= 0) and after (>= 0) each date that also count as the event.
        recurring : bool
            When True the month and day of each date recur every year.
        prior_scale : float, optional
            Defaults to the model's `event_prior_scale`, as it is when the model is fitted.
        mode : {'additive', 'multiplicative'}, optional
            Defaults to the model's `seasonality_mode`, as it is when the model is fitted.
        """
        where = "add_event(%r)" % (name,)
        checks.name(name, "add_event: name")
        if isinstance(dates, (str, pd.Timestamp)):
            dates = [dates]
        try:
            parsed = tuple(axis.wall_clock(pd.Timestamp(d)) for d in dates)
        except (TypeError, ValueError):
            raise ValueError("%s: dates must be a sequence of dates" % where) from None
        if not parsed or any(pd.isna(d) for d in parsed):
            raise ValueError("%s: dates must hold at least one date and no blanks" % where)
        lower = checks.count(lower_window, where + ": lower_window", minimum=None, maximum=0)
        upper = checks.count(upper_window, where + ": upper_window")
        component = Event(
            name, parsed, lower, upper, checks.boolean(recurring, where + ": recurring"),
            checks.prior_scale(prior_scale, where + ": prior_scale"), checks.mode(mode, where + ": mode"))
        return self.replace(components=self.components + (component,))

    def add_country_holidays(self, country: str, subdivision: Optional[str] = None, lower_window: int = 0,
                             upper_window: int = 0, prior_scale: Optional[float] = None, mode: Optional[str] = None,
                             name: str = "holidays") -> "ModelDefinition":
        """A copy with the public holidays of a country, one indicator column per holiday.

        The calendar comes from the `holidays` package (``pip install
        'rizizadi-morvane[holidays]'``) for the years of the history and of the dates to
        predict. Each holiday with a day in the history gets its own effect; the forecast's
        column `name` is their sum.

        Parameters
        ----------
        country : str
            The country's ISO 3166 code ('US', 'GB', 'DE', ...), as the `holidays` package
            knows it (``holidays.list_supported_countries()``); case does not matter.
        subdivision : str, optional
            A state, province or region of the country ('CA' for California), whose own
            holidays are added to the country's.
        lower_window, upper_window : int
            Days before (from -366 to 0) and after (from 0 to 366) each holiday that count as
            the holiday too (the day after Thanksgiving: ``upper_window=1``).
        prior_scale : float, optional
            Defaults to the model's `event_prior_scale`, as it is when the model is fitted.
        mode : {'additive', 'multiplicative'}, optional
            Defaults to the model's `seasonality_mode`, as it is when the model is fitted.
        name : str
            The component's name and output column; give another to add a second calendar.

        Raises
        ------
        ImportError
            The `holidays` package is not installed.
        ValueError
            The country or subdivision is unknown to it, or a window is out of range.
        """
        where = "add_country_holidays(%r)" % (country,)
        checks.name(country, "add_country_holidays: country")
        if subdivision is not None:
            checks.name(subdivision, where + ": subdivision")
        checks.name(name, where + ": name")
        lower = checks.count(lower_window, where + ": lower_window", minimum=-HOLIDAY_WINDOW_LIMIT, maximum=0)
        upper = checks.count(upper_window, where + ": upper_window", maximum=HOLIDAY_WINDOW_LIMIT)
        code, region = check_country(country, subdivision, where)
        component = CountryHolidays(
            name, code, region, lower, upper, checks.prior_scale(prior_scale, where + ": prior_scale"),
            checks.mode(mode, where + ": mode"))
        return self.replace(components=self.components + (component,))

    def _check_component_names(self):
        reserved = set(OUTPUT_COLUMNS) | {self.date_column, self.value_column, self.cap_column}
        seen = set()
        for component in self.components:
            if component.name in reserved:
                raise ValueError("the name %r is reserved for an input or output column; choose another"
                                 % component.name)
            if component.name in seen:
                raise ValueError("the name %r is used by more than one component" % component.name)
            seen.add(component.name)

    # ------------------------------------------------------------------------------- reading

    @property
    def seasonality_settings(self) -> Dict[str, Any]:
        """{'yearly': setting, 'weekly': setting, 'daily': setting}."""
        return {name: getattr(self, "%s_seasonality" % name) for name in BUILT_IN_SEASONALITIES}

    def of_kind(self, kind: type) -> Dict[str, Any]:
        """The added components of one class (:class:`~.components.Seasonality`,
        :class:`~.components.Regressor`, :class:`~.components.Event` or
        :class:`~.components.CountryHolidays`), by name."""
        return {c.name: c for c in self.components if isinstance(c, kind)}

    def with_defaults(self, component: Component) -> Component:
        """`component` with the model's mode (`seasonality_mode`) and the prior scale of its
        option (its `prior_scale_option`) where it was added without its own.

        Both are read at the fit, so that a later change of an option reaches the components
        added before it.
        """
        changes = {}
        if component.mode is None:
            changes["mode"] = self.seasonality_mode
        if component.prior_scale is None:
            changes["prior_scale"] = getattr(self, component.prior_scale_option)
        return dataclasses.replace(component, **changes) if changes else component

    @property
    def future_columns(self) -> Tuple[str, ...]:
        """Columns besides the dates that the dates to predict must carry: regressors and
        condition columns (the capacity of logistic growth is asked for apart)."""
        return tuple(column for c in self.components for column in c.reads)

    @property
    def options(self) -> Dict[str, Any]:
        """Every option (not the components), by name."""
        return {name: getattr(self, name) for name in OPTION_NAMES}


# Fields of a definition that are not options.
NOT_OPTIONS = ("components", "given")
OPTION_NAMES = tuple(f.name for f in dataclasses.fields(ModelDefinition) if f.name not in NOT_OPTIONS)
# Each option's default, by name.
OPTION_DEFAULTS = {f.name: f.default for f in dataclasses.fields(ModelDefinition) if f.name not in NOT_OPTIONS}


def _given_options(given: Any) -> Optional[Tuple[str, ...]]:
    """The record of given options, checked: None, or option names (sorted, once each)."""
    if given is None:
        return None
    names = tuple(sorted(set(given))) if not isinstance(given, str) else None
    if names is None or any(name not in OPTION_NAMES for name in names):
        raise ValueError("given must be a sequence of option names (%s), not %r" % (", ".join(OPTION_NAMES), given))
    return names


def recording_given(init: Callable[..., None], record: Callable[[Any, Tuple[str, ...]], None]) -> Callable[..., None]:
    """`init` (the ``__init__`` of a class whose arguments are the options) that also records
    which options the call gave: ``record(self, names)`` after `init` has run.

    Python does not tell an argument given equal to its default from one left out, so the
    wrapper reads the call itself: the names of its keyword arguments and of the parameters its
    positional ones fill. A definition made with its `given` already (:meth:`ModelDefinition.replace`,
    a saved model's record) keeps it. The signature that ``help()`` and ``inspect`` show is
    `init`'s own.
    """
    parameters = list(inspect.signature(init).parameters)[1:]

    @functools.wraps(init)
    def __init__(self: Any, *args: Any, **kwargs: Any) -> None:
        init(self, *args, **kwargs)
        if kwargs.get("given") is None:
            passed = set(parameters[:len(args)]) | set(kwargs)
            record(self, tuple(sorted(passed & set(OPTION_NAMES))))
    return __init__


ModelDefinition.__init__ = recording_given(  # type: ignore[method-assign]
    ModelDefinition.__init__, lambda definition, names: object.__setattr__(definition, "given", names))


def as_definition(value: Any) -> ModelDefinition:
    """A ModelDefinition from a ModelDefinition, anything with a `definition` (an unfitted Forecaster), a dict of
    options, or None (the defaults)."""
    if isinstance(value, ModelDefinition):
        return value
    if value is None:
        return ModelDefinition()
    if isinstance(value, dict):
        return ModelDefinition(**value)
    definition = getattr(value, "definition", None)
    if isinstance(definition, ModelDefinition):
        return definition
    raise TypeError("the model must be a ModelDefinition, a Forecaster, a dict of options or None, not %s"
                    % type(value).__name__)


def _changepoint_dates(changepoints) -> Optional[Tuple[Any, ...]]:
    """Explicit changepoints, sorted: dates, or numbers for a series indexed by numbers."""
    if changepoints is None:
        return None
    if isinstance(changepoints, (str, pd.Timestamp)):
        changepoints = [changepoints]
    try:
        values = list(changepoints)
        if values and all(axis.is_numeric(v) for v in values):
            parsed = sorted(float(v) for v in values)
        else:
            parsed = sorted(pd.Timestamp(d) for d in values)
    except (TypeError, ValueError):
        raise ValueError("changepoints must be a sequence of dates (or of numbers), not %r"
                         % (changepoints,)) from None
    if any(pd.isna(d) or (axis.is_numeric(d) and not np.isfinite(d)) for d in parsed):
        raise ValueError("changepoints must not hold blanks")
    return tuple(parsed)
