"""The warnings the package gives, and where they point.

A warning is about the caller's call: a fit that did not converge, a frequency that does not
match the history, a component the history cannot inform. :func:`warn` therefore attributes it
to the first frame outside this package, whatever path the call took through it (a model's
`fit`, the automatic mode, a backtest), so that Python shows the user's own line.
"""
from __future__ import annotations

import os
import sys
import warnings

PACKAGE = os.path.dirname(os.path.abspath(__file__))


class ConvergenceWarning(UserWarning):
    """A fit ended without meeting a convergence test (its status is not 0)."""


class FrequencyWarning(UserWarning):
    """The spacing of the dates: a frequency asked for spaces the forecast dates otherwise than
    the history's dates, or the history's dates are irregularly spaced."""


class DateFormatWarning(UserWarning):
    """Dates written as text read two ways (01/05/2020: 5 January or 1 May), and were read month
    first."""


class EventWarning(UserWarning):
    """An event has no day within the history: its effect cannot be learned and is 0."""


class BacktestWarning(UserWarning):
    """Series of a backtest of many could not be backtested: they are left out of its table."""


def warn(message: str, category: type) -> None:
    """``warnings.warn(message, category)`` attributed to the caller outside the package."""
    warnings.warn(message, category, stacklevel=_outside_level())


def _outside_level() -> int:
    """The stack level, counted from :func:`warn`'s caller's caller, of the first frame whose
    code lies outside the package."""
    frame = sys._getframe(2)  # the caller of warn()
    level = 2
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(PACKAGE + os.sep):
        frame = frame.f_back
        level += 1
    return level
