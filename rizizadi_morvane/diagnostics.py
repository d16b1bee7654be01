"""The fit's in-sample residuals, and whether anything is left in them that the model could use.

:func:`in_sample_residuals` gives, for every row of the history, the value, the fitted value and
their difference. For a model that continues its residuals' autoregression beyond the history
(``residual_ar``, :mod:`.residuals`) it also gives what that autoregression predicts of each
residual from the residuals before it, and the residual left after it: the part of the series
that neither the model nor its correction foresaw one step ahead.

:func:`residual_diagnostics` measures what is left: the autocorrelation of the residuals at a few
lags and the Ljung-Box portmanteau test of the autocorrelations up to each lag,

    Q(h) = n (n + 2) sum_(k=1..h) r_k^2 / (n - k),

whose p-value is the chi-square's upper tail at h - (coefficients fitted to the residuals)
degrees of freedom. A small p-value says the residuals are not white noise: a seasonality, a
lag or a change the model misses. statsmodels computes it where it is installed
(``acorr_ljungbox``); otherwise the package does, with the same formulas.
"""
from __future__ import annotations

from typing import Any, Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import checks
from .calibration import Calibrated
from .distributions import chi_square_sf
from .results import FittedModel

# Default lags: 1 to this many (at most a fifth of the residuals), and the seasonal lag.
DEFAULT_LAGS = 10
RESIDUAL_COLUMNS = ("residual", "residual_after_ar")


def in_sample_residuals(fitted: Any) -> pd.DataFrame:
    """The in-sample residuals of a fitted model (:class:`.forecast_base.FittedForecast`).

    Returns
    -------
    pandas.DataFrame
        One row per row of the history, in date order: the date column, ``y``, ``yhat`` (the
        fitted value, as ``predict()`` gives it on the history) and ``residual`` (y - yhat;
        blank for a row without a value). For a single model whose residuals' autoregression
        continues beyond the history, also ``residual_ar``, what the autoregression predicts of
        each residual from the residuals before it (in the units of y; blank where its lags
        reach before the first value), and ``residual_after_ar``, the residual that is left:
        residual - residual_ar. On the history the forecast does not carry that correction
        (it continues the residuals beyond the history only), so yhat is the model's alone.
    """
    definition = fitted.definition
    history = fitted.history
    y = history[definition.value_column].to_numpy(dtype=float)
    yhat = fitted.predict(None, intervals=False)["yhat"].to_numpy()
    out = pd.DataFrame({definition.date_column: history[definition.date_column].to_numpy(), "y": y, "yhat": yhat,
                        "residual": y - yhat})
    model = _single_model(fitted)
    if model is not None and model.residual_ar is not None:
        used = np.isfinite(y)
        rows = history.loc[used]
        scaled = model.point_scaled(rows)
        # The residuals the autoregression was fitted to: on the scaled (transformed) axis.
        predicted = model.residual_ar.one_step(model.inputs["y_scaled"] - scaled)
        y_scale = model.scaling.y_scale
        correction = np.full(len(y), np.nan)
        correction[used] = model.to_values((scaled + predicted) * y_scale) - model.to_values(scaled * y_scale)
        out["residual_ar"] = correction
        out["residual_after_ar"] = out["residual"] - correction
    return out


def _single_model(fitted: Any) -> Optional[FittedModel]:
    """The one decomposable model that makes `fitted`'s forecast (through calibrated intervals),
    or None for a combination of candidates or a classical method."""
    while isinstance(fitted, Calibrated):
        fitted = fitted.fitted
    return fitted if isinstance(fitted, FittedModel) else None


def autocorrelation(x: np.ndarray, lags: Sequence[int]) -> np.ndarray:
    """The sample autocorrelation of `x` at `lags`: sum_t (x_t - mean)(x_(t-k) - mean) over
    sum_t (x_t - mean)^2 (NaN for a constant `x`)."""
    x = np.asarray(x, dtype=float)
    centred = x - x.mean()
    denominator = float(np.dot(centred, centred))
    if denominator <= 0:
        return np.full(len(lags), np.nan)
    return np.array([np.dot(centred[k:], centred[:len(x) - k]) / denominator for k in lags])


def ljung_box(x: np.ndarray, lags: Sequence[int], fitted_coefficients: int = 0) -> pd.DataFrame:
    """The autocorrelations of `x` at `lags` and the Ljung-Box test of those up to each lag.

    Parameters
    ----------
    x : numpy.ndarray
        The residuals, in order, without gaps.
    lags : sequence of int
        The lags, increasing, each from 1 to len(x) - 1.
    fitted_coefficients : int
        Coefficients fitted to `x` (an autoregression's), which the degrees of freedom lose.

    Returns
    -------
    pandas.DataFrame
        ``lag``, ``acf``, ``ljung_box`` (the statistic Q), ``dof`` (lag - fitted_coefficients)
        and ``p_value`` (NaN where dof is below 1).
    """
    x = np.asarray(x, dtype=float)
    n = len(x)
    lags = np.asarray(lags, dtype=np.int64)
    every = np.arange(1, int(lags.max()) + 1)
    r = autocorrelation(x, every)
    q = n * (n + 2.0) * np.cumsum(r ** 2 / (n - every))
    statistic = q[lags - 1]
    dof = lags - int(fitted_coefficients)
    library = _statsmodels_ljung_box(x, lags, fitted_coefficients)
    if library is not None:
        statistic, p_value = library
    else:
        p_value = np.array([chi_square_sf(s, d) if d > 0 and np.isfinite(s) else np.nan
                            for s, d in zip(statistic, dof)])
    return pd.DataFrame({"lag": lags, "acf": r[lags - 1], "ljung_box": statistic, "dof": dof, "p_value": p_value})


def _statsmodels_ljung_box(x: np.ndarray, lags: np.ndarray, fitted_coefficients: int):
    """statsmodels' Ljung-Box statistics and p-values, where it is installed (else None)."""
    try:
        from statsmodels.stats.diagnostic import acorr_ljungbox
    except ImportError:
        return None
    table = acorr_ljungbox(x, lags=[int(k) for k in lags], model_df=int(fitted_coefficients), return_df=True)
    return table["lb_stat"].to_numpy(dtype=float), table["lb_pvalue"].to_numpy(dtype=float)


def residual_diagnostics(fitted: Any, lags: Union[None, int, Sequence[int]] = None,
                         column: Optional[str] = None) -> pd.DataFrame:
    """The autocorrelation of a fitted model's in-sample residuals and the Ljung-Box test.

    Parameters
    ----------
    fitted : FittedForecast
        A fitted model.
    lags : int or sequence of int, optional
        The lags: 1 to `lags` (an int), or those given. Default: 1 to 10 and the seasonal lag,
        those within a fifth of the residuals (at least lag 1).
    column : {'residual', 'residual_after_ar'}, optional
        The residuals tested (:func:`in_sample_residuals`). Default: those left after the
        residuals' autoregression where the model has one (what its forecast does not foresee;
        the test's degrees of freedom then lose the autoregression's coefficients), else the
        residuals themselves.

    Returns
    -------
    pandas.DataFrame
        One row per lag: ``lag`` (in observations with a value), ``acf``, ``ljung_box``,
        ``dof`` and ``p_value`` (see :func:`ljung_box`).
    """
    table = in_sample_residuals(fitted)
    if column is None:
        column = "residual_after_ar" if "residual_after_ar" in table.columns else "residual"
    checks.choice(column, "column", [c for c in RESIDUAL_COLUMNS if c in table.columns])
    x = table[column].to_numpy(dtype=float)
    x = x[np.isfinite(x)]
    if len(x) < 3:
        raise ValueError("the residuals have %d values; their autocorrelation needs at least 3" % len(x))
    lags = _lags(lags, len(x), _season_length(fitted))
    coefficients = 0
    if column == "residual_after_ar":
        coefficients = _single_model(fitted).residual_ar.n_coefficients
    return ljung_box(x, lags, coefficients)


def _lags(lags: Union[None, int, Sequence[int]], n: int, season_length: int) -> np.ndarray:
    """The lags asked for, checked against `n` residuals, or the default ones."""
    if lags is None:
        longest = max(n // 5, 1)
        chosen = set(range(1, min(DEFAULT_LAGS, longest) + 1))
        if 1 < season_length <= longest:
            chosen.add(season_length)
        return np.array(sorted(chosen))
    if isinstance(lags, (int, np.integer)) and not isinstance(lags, (bool, np.bool_)):
        return np.arange(1, checks.count(lags, "lags", minimum=1, maximum=n - 1) + 1)
    chosen = sorted({checks.count(k, "lags", minimum=1, maximum=n - 1) for k in lags})
    if not chosen:
        raise ValueError("lags must name at least one lag, not %r" % (lags,))
    return np.array(chosen)


def _season_length(fitted: Any) -> int:
    model = _single_model(fitted)
    if model is not None:
        return model.season_length
    observed = getattr(getattr(fitted, "fitted", fitted), "observed", None)
    return observed.season_length if observed is not None else 1
