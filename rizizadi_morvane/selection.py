"""The default's settings chosen per series by the data: its sampling, the sign of its values and,
optionally, a backtest between two styles.

``Forecaster()`` without settings fits one decomposable model whose settings suit the series
(``settings='chosen'``, the default; ``'fixed'`` fits the model exactly as written). The rule
only sets the options the user left at their defaults (:meth:`.definition.ModelDefinition.left_at_default`);
the options given are kept as given and not searched. The styles, by how the series is sampled:

=================================  ==========================================================
series                             settings (the style)
=================================  ==========================================================
monthly or quarterly, a season     ``seasonality_mode='multiplicative'`` (additive when a value
                                   is 0 or below), ``changepoint_range=0.95``,
                                   ``changepoint_prior_scale=0.5``, ``damping=0`` (the trend's
                                   last level carried on), ``residual_ar='seasonal'``: the
                                   *level* style
no season (yearly, numbers)        ``changepoint_range=0.95``, ``changepoint_prior_scale=0.05``,
                                   the trend carried on as fitted, ``residual_ar='seasonal'``:
                                   the *trend* style
observed more often than monthly   ``residual_ar='smoothed'`` (a smoothed level of the residuals
                                   carried on, or their autoregression where it predicts them
                                   better, :class:`.residuals.SmoothedResiduals`), the model's
                                   defaults otherwise: the *smoothed* style
numbers with a season              the model's defaults (no calendar tells how often they are
                                   observed)
=================================  ==========================================================

Why, as measured on the M1 and Tourism collections (2,312 series; ``benchmarks/selection_study.md``):
the defaults' large misses on business series were trends carried far past where the data support
them. The level style lets the trend follow the recent level closely (a loose prior on the rate
changes, changepoints up to 95% of the history), then carries only that level, with the seasonal
shape and the residuals' continuation: the structure of a seasonal local-level model (sMAPE
17.22 against the defaults' 19.33 and AutoETS's 17.49). Without a season, carrying the level is
wrong (strong trends in yearly data), and the trend as fitted is what works. Series observed more
often than monthly have long histories whose trends are steadier: the level style carried the last
level of a steadily growing weekly series and missed its growth. Their level wanders about that
trend, as an hour's or a day's does, and where the trend is one straight line (after its last
changepoint) a departure from it stays: the smoothed continuation carries the residuals' local
level on, where the autoregression took it back to the trend within hours (on the
high-frequency benchmark, ``benchmarks/README.md``, it took the default from 0.640 to 0.597 of
seasonal naive's MASE). Choosing per series by the
fit's Laplace evidence did worse than these fixed settings: the likelihood cannot judge how a
trend extrapolates.

The per-series choice (:data:`CHOOSE_BY_BACKTEST`): the style above is the favourite, and a
second style (a damped trend beside the level style, a flexible trend beside the trend style)
replaces it only when its mean absolute error over :data:`BACKTEST_CUTOFFS` cut-offs is at least
:data:`MARGIN` smaller. It costs two fits per cut-off (14 fits where the fixed styles need 4: the
history and the calibration's three cut-offs) for a 1% smaller MASE on M1 and Tourism; it is off
until refits cost about the native solver's time.
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .combination import DecomposableCandidate
from .components import CountryHolidays, Event, Regressor
from .definition import OPTION_DEFAULTS, ModelDefinition
from .fit import Observations
from .rolling import backtest_horizon, cutoffs, fit_with_backtests

# The options the rule may set, each only where the user left it at its default.
CHOSEN_OPTIONS = ("seasonality_mode", "changepoint_range", "changepoint_prior_scale", "damping", "residual_ar")
# Days between observations from which a series counts as monthly or coarser (a month of
# February is 28 days).
MONTHLY_SPACING = 27.0
# The styles' settings.
STYLES: Dict[str, Dict[str, Any]] = {
    "level": dict(seasonality_mode="multiplicative", changepoint_range=0.95, changepoint_prior_scale=0.5, damping=0.0,
                  residual_ar="seasonal"),
    "trend": dict(changepoint_range=0.95, changepoint_prior_scale=0.05, damping=None, residual_ar="seasonal"),
    "smoothed": dict(residual_ar="smoothed"),
    "defaults": {},
}
# The styles that keep the model's changepoint trend (series observed more often than monthly,
# numbers with a season): the automatic mode adds the level style beside them.
CHANGEPOINT_TREND_STYLES = ("smoothed", "defaults")
# The per-series choice: the style that may replace each favourite, and what it takes.
CHOOSE_BY_BACKTEST = False
ALTERNATIVES: Dict[str, Tuple[str, Dict[str, Any]]] = {
    "level": ("damped trend", dict(seasonality_mode="multiplicative", changepoint_range=0.95,
                                   changepoint_prior_scale=0.05, damping=0.9, residual_ar="seasonal")),
    "trend": ("flexible trend", dict(changepoint_range=0.8, changepoint_prior_scale=0.5, damping=None,
                                     residual_ar="seasonal")),
}
BACKTEST_CUTOFFS = 6
# The favourite is left only for a backtest error this much smaller (relative): a shrinkage
# towards the fixed style, since six cut-offs cannot tell close styles apart.
MARGIN = 0.4
# What the trend does beyond the history, in words, by the damping.
EXTRAPOLATION = {0.0: "the trend's last level carried on", None: "the trend carried on as fitted"}


@dataclass(frozen=True)
class Evidence:
    """Why the default took its settings.

    Attributes
    ----------
    style : str
        'level', 'trend', 'smoothed' or 'defaults' (the rule's style), or the alternative's name when the
        backtest chose it ('damped trend', 'flexible trend').
    sampling : str
        How the series is sampled, in words (the reason for the style).
    positive : bool
        Whether every value is above 0 (multiplicative seasonality needs it).
    kept : tuple of str
        The options the rule would set that the user gave: kept as given.
    notes : tuple of str
        Further reasons (say, why the seasonality stayed additive).
    backtest : tuple of (str, float)
        With the per-series choice: each style's mean absolute error over the cut-offs.
    cutoffs : int
        The number of those cut-offs (0 without a backtest).
    """

    style: str
    sampling: str
    positive: bool
    kept: Tuple[str, ...] = ()
    notes: Tuple[str, ...] = ()
    backtest: Tuple[Tuple[str, float], ...] = ()
    cutoffs: int = 0

    def describe(self, settings: Dict[str, Any]) -> List[str]:
        """Lines for a summary: the style and why, the settings, the options kept, the backtest."""
        values = "every value above 0" if self.positive else "a value of 0 or below"
        lines = ["settings: %s style, chosen by the data: %s, %s" % (self.style, self.sampling, values)]
        if settings:
            lines.append("  " + ", ".join(_setting(name, value) for name, value in settings.items()))
        else:
            lines.append("  the model's defaults")
        lines += ["  %s" % note for note in self.notes]
        if self.kept:
            lines.append("  kept as given: %s" % ", ".join(self.kept))
        if self.backtest:
            errors = ", ".join("%s %.4g" % item for item in self.backtest)
            lines.append("  backtest MAE over %d cut-offs: %s (another style than %s needs an error %d%% smaller)"
                         % (self.cutoffs, errors, self.backtest[0][0], round(100 * MARGIN)))
        return lines


def _setting(name: str, value: Any) -> str:
    text = "%s=%s" % (name, "None" if value is None else ("%g" % value if isinstance(value, float) else value))
    if name == "damping" and value in EXTRAPOLATION:
        text += " (%s)" % EXTRAPOLATION[value]
    return text


@dataclass(frozen=True)
class Choice:
    """The settings chosen for a series, the definition that has them, and why.

    Attributes
    ----------
    definition : ModelDefinition
        The user's definition with `settings` applied (they count as given in it).
    settings : dict
        The options the rule set, by name.
    evidence : Evidence
    fitted : tuple, optional
        With the per-series choice: the chosen style's fit on the history
        (:class:`.combination.DecomposableCandidate`), its forecasts after each cut-off, the
        cut-offs and the horizon, for the calibration to reuse.
    """

    definition: ModelDefinition
    settings: Dict[str, Any]
    evidence: Evidence
    fitted: Optional[Tuple[DecomposableCandidate, List[np.ndarray], List[int], int]] = None


def applies(definition: ModelDefinition) -> bool:
    """Whether the rule may set anything: settings 'chosen', not the automatic mode, and one of
    :data:`CHOSEN_OPTIONS` left at its default."""
    return (definition.settings == "chosen" and not definition.auto
            and any(definition.left_at_default(name) for name in CHOSEN_OPTIONS))


def style_of(observed: Observations) -> Tuple[str, str]:
    """The style for these observations and the sampling that decides it, in words."""
    sampling, lag = observed.sampling, observed.season_length
    season = "a season of %d observations" % lag if lag > 1 else "no season"
    if sampling.calendar:
        days = observed.spacing
        where = "observations %.3g day%s apart, %s" % (days, "" if days == 1 else "s", season)
        if observed.spacing < MONTHLY_SPACING:
            return "smoothed", where + " (sampled more often than monthly)"
    else:
        where = "a numeric index, %s" % season
        if lag > 1:
            return "defaults", where + " (no calendar to tell its sampling)"
    return ("level" if lag > 1 else "trend"), where


def style_settings(style: str, definition: ModelDefinition, values: np.ndarray
                   ) -> Tuple[Dict[str, Any], Tuple[str, ...], Tuple[str, ...]]:
    """The settings of `style` for a series of `values` under `definition`: those of the options
    left at their defaults, the options kept as given, and notes on what was left out."""
    wanted = dict(STYLES[style]) if style in STYLES else dict(ALTERNATIVES_BY_NAME[style])
    notes = []
    if wanted.get("seasonality_mode") == "multiplicative":
        reason = _additive_reason(definition, values)
        if reason is not None:
            wanted.pop("seasonality_mode")
            notes.append("seasonality_mode stays additive: %s" % reason)
    kept = tuple(name for name in wanted if not definition.left_at_default(name))
    return {name: value for name, value in wanted.items() if name not in kept}, kept, tuple(notes)


ALTERNATIVES_BY_NAME = {name: settings for name, settings in ALTERNATIVES.values()}


def _additive_reason(definition: ModelDefinition, values: np.ndarray) -> Optional[str]:
    """Why multiplicative seasonality does not suit the series, or None when it does."""
    if not bool((values > 0).all()):
        return "a value is 0 or below"
    if definition.transform is not None:
        return "the series is fitted on the %s scale" % definition.transform
    shared = [c.name for c in definition.components
              if isinstance(c, (Regressor, Event, CountryHolidays)) and c.mode is None]
    if shared:
        return "%s take%s the model's mode" % (", ".join(shared), "s" if len(shared) == 1 else "")
    return None


def choose(definition: ModelDefinition, observed: Observations, warn: bool = True) -> Choice:
    """The settings of the default single model for the observations `observed`, and why.

    The style comes from the series' sampling (:func:`style_of`); with
    :data:`CHOOSE_BY_BACKTEST`, a second style replaces it when its backtest error over
    :data:`BACKTEST_CUTOFFS` cut-offs is :data:`MARGIN` smaller. Only the options left at their
    defaults are set.
    """
    style, sampling = style_of(observed)
    values = observed.values
    positive = bool((values > 0).all())
    settings, kept, notes = style_settings(style, definition, values)
    choice = Choice(definition.replace(**settings) if settings else definition, settings,
                    Evidence(style, sampling, positive, kept, notes))
    if CHOOSE_BY_BACKTEST and style in ALTERNATIVES:
        choice = _backtest_styles(choice, definition, observed, warn)
    return choice


def _backtest_styles(favourite: Choice, definition: ModelDefinition, observed: Observations, warn: bool) -> Choice:
    """The favourite style, or the alternative when its backtest error is :data:`MARGIN` smaller."""
    n, lag = len(observed.rows), observed.season_length
    cuts, horizon = cutoffs(n, backtest_horizon(definition, n, lag), lag, BACKTEST_CUTOFFS)
    if not cuts:
        return favourite
    name, _ = ALTERNATIVES[favourite.evidence.style]
    settings, kept, notes = style_settings(name, definition, observed.values)
    if not settings:  # the user gave every option the two styles differ in
        return favourite
    other = Choice(definition.replace(**settings), settings,
                   dataclasses.replace(favourite.evidence, style=name, kept=kept, notes=notes))
    actual = np.array([observed.values[c:c + horizon] for c in cuts])
    errors, fits = [], []
    for choice in (favourite, other):
        simulated = choice.definition.replace(interval_method="simulation")
        try:
            candidate, forecasts = fit_with_backtests("model", simulated, observed, None, cuts, horizon, warn)
        except (ValueError, FloatingPointError, np.linalg.LinAlgError):
            errors.append(np.inf)
            fits.append(None)
            continue
        with np.errstate(invalid="ignore", over="ignore"):
            mae = float(np.mean(np.abs(np.array(forecasts) - actual)))
        errors.append(mae if np.isfinite(mae) else np.inf)
        fits.append((candidate, forecasts, cuts, horizon))
    pick = 1 if errors[1] < (1.0 - MARGIN) * errors[0] else 0
    if fits[pick] is None:
        return favourite
    record = ((favourite.evidence.style, errors[0]), (name, errors[1]))
    chosen = (favourite, other)[pick]
    evidence = dataclasses.replace(chosen.evidence, backtest=record, cutoffs=len(cuts))
    return dataclasses.replace(chosen, evidence=evidence, fitted=fits[pick])


def as_written(definition: ModelDefinition, settings: Optional[Dict[str, Any]]) -> ModelDefinition:
    """The definition the user wrote, from the one a model was fitted with after the data chose
    `settings` for it: those options back at their defaults, and no longer counted as given.
    The rule only sets options left at their defaults, so this is exact."""
    if not settings:
        return definition
    given = tuple(name for name in definition.given_options if name not in settings)
    return dataclasses.replace(definition, given=given,
                               **{name: OPTION_DEFAULTS[name] for name in settings})


def candidate_settings(definition: ModelDefinition, observed: Observations) -> Tuple[Dict[str, Any], Evidence]:
    """The rule's settings without a backtest (the automatic mode's 'default' candidate)."""
    style, sampling = style_of(observed)
    settings, kept, notes = style_settings(style, definition, observed.values)
    return settings, Evidence(style, sampling, bool((observed.values > 0).all()), kept, notes)


__all__: Sequence[str] = ("Choice", "Evidence", "applies", "as_written", "choose", "candidate_settings", "style_of",
                          "style_settings")
