"""Several intervals at once: the levels and quantiles `predict` is asked for, and their columns.

`predict(..., levels=[80, 95])` adds the columns yhat_lower_80, yhat_upper_80, yhat_lower_95 and
yhat_upper_95 beside yhat_lower and yhat_upper (the interval of `interval_width`);
`quantiles=[0.1, 0.5, 0.9]` adds yhat_q0.1, yhat_q0.5 and yhat_q0.9. A quantile below 0.5 is
the lower bound of the central interval of probability 1 - 2q, one above 0.5 the upper bound of
the interval of 2q - 1, and 0.5 the point forecast (the median of a symmetric distribution, and
of a log-scale one mapped back).
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Optional, Sequence, Tuple

import numpy as np

from . import checks


@dataclass(frozen=True)
class Wanted:
    """The intervals asked for: `levels` in percent, `quantiles` as probabilities."""

    levels: Tuple[float, ...] = ()
    quantiles: Tuple[float, ...] = ()

    def widths(self) -> Tuple[float, ...]:
        """Every central interval's probability the columns need, each once."""
        out = [level / 100.0 for level in self.levels]
        out += [abs(2.0 * q - 1.0) for q in self.quantiles if q != 0.5]
        return tuple(dict.fromkeys(out))


def _sequence(values, option: str):
    if values is None:
        return ()
    if isinstance(values, (int, float, np.integer, np.floating)) and not isinstance(values, bool):
        values = [values]
    try:
        return tuple(values)
    except TypeError:
        raise TypeError("%s must be a sequence of numbers, not %s" % (option, type(values).__name__)) from None


def requested_levels(width: float, levels: Optional[Sequence[float]], quantiles: Optional[Sequence[float]]) -> Wanted:
    """The levels (percent, in [1, 100)) and quantiles (in (0, 1)) asked for, checked."""
    checks.fraction(width, "interval_width")
    parsed_levels = tuple(checks.number(v, "levels", "a number in (0, 100)") for v in _sequence(levels, "levels"))
    for level in parsed_levels:
        # Below 1 is a fraction given for a percentage far more often than a 0.5% interval.
        if not 1.0 <= level < 100.0:
            raise ValueError("levels must be percentages in [1, 100), such as 80 or 95; got %r" % (level,))
    parsed_quantiles = tuple(checks.number(v, "quantiles", "a number in (0, 1)")
                             for v in _sequence(quantiles, "quantiles"))
    for q in parsed_quantiles:
        if not 0.0 < q < 1.0:
            raise ValueError("quantiles must be probabilities in (0, 1), such as 0.1 or 0.9; got %r" % (q,))
    return Wanted(tuple(dict.fromkeys(parsed_levels)), tuple(dict.fromkeys(parsed_quantiles)))


def level_name(level: float) -> str:
    return "%g" % level


def interval_columns(wanted: Wanted, bounds: Callable[[float], Tuple[np.ndarray, np.ndarray]],
                     yhat: np.ndarray) -> Dict[str, np.ndarray]:
    """The columns of `wanted`, from `bounds(width)` -> (lower, upper) of each central interval."""
    computed = {width: bounds(width) for width in wanted.widths()}
    out = {}
    for level in wanted.levels:
        lower, upper = computed[level / 100.0]
        out["yhat_lower_%s" % level_name(level)], out["yhat_upper_%s" % level_name(level)] = lower, upper
    for q in wanted.quantiles:
        if q == 0.5:
            out["yhat_q%g" % q] = np.asarray(yhat, dtype=float).copy()
        else:
            lower, upper = computed[abs(2.0 * q - 1.0)]
            out["yhat_q%g" % q] = lower if q < 0.5 else upper
    return out
