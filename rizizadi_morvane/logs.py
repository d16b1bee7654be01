"""The package's messages: reports and progress through :mod:`logging`, never printed.

Every module logs to a child of the logger ``rizizadi_morvane`` (``logging.getLogger(__name__)``):
each optimizer run and each fit, each cut-off of a backtest, each series of a batch, at DEBUG;
a fit asked to be `verbose` logs its report at INFO. The package logger has only a
:class:`logging.NullHandler`, so an application decides what is shown, as for any library
(``logging.basicConfig(level=logging.INFO)`` shows the INFO messages, ``logging.getLogger(
"rizizadi_morvane").setLevel(logging.DEBUG)`` with a handler shows all).

So that ``fit(df, verbose=True)`` is seen without any set-up, :func:`shown` puts a handler on
standard error for the call when logging would not show the package's INFO messages, and takes
it away afterwards.
"""
from __future__ import annotations

import contextlib
import logging
import sys
import threading
from typing import Iterator, Optional

PACKAGE_LOGGER = logging.getLogger("rizizadi_morvane")
PACKAGE_LOGGER.addHandler(logging.NullHandler())

# The format of the messages that :func:`shown` puts on standard error.
FORMAT = "%(name)s: %(message)s"


def level(verbose: bool) -> int:
    """The level of a fit's report: INFO when it was asked to be verbose, DEBUG otherwise."""
    return logging.INFO if verbose else logging.DEBUG


def shows(wanted: int = logging.INFO, logger: logging.Logger = PACKAGE_LOGGER) -> bool:
    """Whether a message of level `wanted` to `logger` reaches a handler that emits it (not
    the NullHandler, nor logging's last resort, which only takes warnings)."""
    if not logger.isEnabledFor(wanted):
        return False
    current: Optional[logging.Logger] = logger
    while current is not None:
        if any(not isinstance(h, logging.NullHandler) and h.level <= wanted for h in current.handlers):
            return True
        if not current.propagate:
            return False
        current = current.parent
    return False


class _Shown:
    """The handler that :func:`shown` adds, and the package logger's settings it replaced,
    counted over the calls (in any thread) that are under way."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = 0
        self.handler = None
        self.saved = None

    def enter(self) -> None:
        with self.lock:
            self.calls += 1
            if self.calls > 1:
                return
            self.handler = logging.StreamHandler(sys.stderr)
            self.handler.setFormatter(logging.Formatter(FORMAT))
            self.handler.setLevel(logging.INFO)
            self.saved = (PACKAGE_LOGGER.level, PACKAGE_LOGGER.propagate)
            if not PACKAGE_LOGGER.isEnabledFor(logging.INFO):
                # The handlers above were set for a higher level: they are not to receive the
                # INFO messages that the lower level now lets through.
                PACKAGE_LOGGER.setLevel(logging.INFO)
                PACKAGE_LOGGER.propagate = False
            PACKAGE_LOGGER.addHandler(self.handler)

    def leave(self) -> None:
        with self.lock:
            self.calls -= 1
            if self.calls > 0:
                return
            PACKAGE_LOGGER.removeHandler(self.handler)
            PACKAGE_LOGGER.setLevel(self.saved[0])
            PACKAGE_LOGGER.propagate = self.saved[1]
            self.handler = self.saved = None


_SHOWN = _Shown()


@contextlib.contextmanager
def shown(verbose: bool) -> Iterator[None]:
    """While in the block, with `verbose`, the package's INFO messages reach standard error,
    unless logging is set up to show them already (then nothing changes)."""
    if not verbose or (_SHOWN.calls == 0 and shows(logging.INFO)):
        yield
        return
    _SHOWN.enter()
    try:
        yield
    finally:
        _SHOWN.leave()
