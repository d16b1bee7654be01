"""Checks of the arguments a user passes: one helper per kind of argument, one message style.

Every helper takes the value and the option's name as the user knows it, returns the value in
its normal form, and otherwise raises with the message "{option} must be {rule}, not {value!r}":
TypeError when the value is not of the right kind at all (a string where a number goes),
ValueError when it is of the right kind but breaks the rule.
"""
from __future__ import annotations

import numbers
from typing import Any, Iterable, NoReturn, Optional, Union

import numpy as np

MODES = ("additive", "multiplicative")


def _refuse(error: type, option: str, rule: str, value: Any) -> NoReturn:
    raise error("%s must be %s, not %r" % (option, rule, value))


def count(value: Any, option: str, minimum: Optional[int] = 0, maximum: Optional[int] = None) -> int:
    """An integer within [minimum, maximum] (None: no bound on that side); booleans are refused."""
    if maximum is None:
        rule = "an integer" if minimum is None else "an integer of at least %d" % minimum
    elif minimum is None:
        rule = "an integer of at most %d" % maximum
    else:
        rule = "an integer from %d to %d" % (minimum, maximum)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        # A number of the wrong kind (2.5, True) breaks the rule; anything else is the wrong type.
        _refuse(ValueError if isinstance(value, numbers.Number) else TypeError, option, rule, value)
    if (minimum is not None and value < minimum) or (maximum is not None and value > maximum):
        _refuse(ValueError, option, rule, value)
    return int(value)


def optional_count(value: Any, option: str, minimum: int = 0) -> Optional[int]:
    """None, or a count as :func:`count` checks it."""
    return None if value is None else count(value, option, minimum)


def number(value: Any, option: str, rule: str = "a finite number") -> float:
    """A finite real number (not a boolean)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        _refuse(TypeError, option, rule, value)
    result = float(value)
    if not np.isfinite(result):
        _refuse(ValueError, option, rule, value)
    return result


def positive(value: Any, option: str) -> float:
    """A finite number above 0."""
    rule = "a positive finite number"
    result = number(value, option, rule)
    if result <= 0:
        _refuse(ValueError, option, rule, value)
    return result


def fraction(value: Any, option: str, include_one: bool = False, include_zero: bool = False) -> float:
    """A number in (0, 1); 1 too with `include_one`, 0 too with `include_zero`."""
    rule = "a number in %s0, 1%s" % ("[" if include_zero else "(", "]" if include_one else ")")
    result = number(value, option, rule)
    if not (0.0 < result < 1.0 or (include_one and result == 1.0) or (include_zero and result == 0.0)):
        _refuse(ValueError, option, rule, value)
    return result


def choice(value: Any, option: str, allowed: Iterable[str]) -> str:
    """One of the strings in `allowed`."""
    allowed = tuple(allowed)
    if not isinstance(value, str) or value not in allowed:
        _refuse(ValueError, option, "one of %s" % ", ".join(map(repr, allowed)), value)
    return value


def mode(value: Any, option: str) -> Optional[str]:
    """'additive' or 'multiplicative', or None for the model's default."""
    return None if value is None else choice(value, option, MODES)


def prior_scale(value: Any, option: str) -> Optional[float]:
    """A positive prior scale, or None for the model's default."""
    return None if value is None else positive(value, option)


def seasonality_setting(value: Any, option: str) -> Union[str, bool, int]:
    """'auto', True, False or a positive Fourier order (an int)."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, str) and value == "auto":
        return value
    if isinstance(value, numbers.Integral) and value >= 1:
        return int(value)
    _refuse(ValueError, option, "'auto', True, False or a positive Fourier order", value)


def name(value: Any, option: str) -> str:
    """A non-empty string."""
    if not isinstance(value, str) or not value:
        _refuse(TypeError, option, "a non-empty string", value)
    return value


def seed(value: Any, option: str = "seed") -> Optional[int]:
    """None or a non-negative integer, as numpy's generators take it."""
    return None if value is None else count(value, option)


def frequency(value: Any, option: str = "freq") -> Union[None, str, float]:
    """None; a positive number (the step of a numeric index); or a pandas frequency that steps
    forward in time ('D', 'B', 'W-SUN', 'MS', 'h', or an offset such as ``pd.offsets.BDay()``),
    kept as its name so that a model holding it can be saved and compared."""
    if value is None:
        return None
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        return positive(value, option)
    from . import axis  # pandas' offsets: only a frequency given needs them

    if not isinstance(value, str) and hasattr(value, "freqstr"):
        text = value.freqstr
        if _same_offset(text, value):
            value = text
        else:
            _refuse(ValueError, option, "a pandas frequency that its name gives back ('D', 'B', 'MS', ...)", value)
    if not isinstance(value, str):
        _refuse(TypeError, option, "a pandas frequency (such as 'D', 'B', 'W', 'MS' or 'h') or a positive step", value)
    axis.to_offset(value, option)
    return value


def _same_offset(text: str, offset: Any) -> bool:
    from pandas.tseries.frequencies import to_offset

    try:
        return to_offset(text) == offset
    except (TypeError, ValueError):
        return False


def boolean(value: Any, option: str) -> bool:
    """True or False."""
    if not isinstance(value, (bool, np.bool_)):
        _refuse(TypeError, option, "True or False", value)
    return bool(value)
