"""Public holidays of a country, read from the `holidays` package (an optional dependency).

The package is imported on first use, so that a model without country holidays never needs it.
:func:`check_country` refuses an unknown country or subdivision when the model is defined;
:func:`holiday_days` gives, for a range of years, the days of each holiday by its name. A day
with two holidays counts for both; the names are the package's own, in the country's default
language, with a day taken off in place of one on a weekend named apart ("... (observed)").
"""
from __future__ import annotations

import functools
from typing import Dict, List, Optional, Tuple

import numpy as np

INSTALL_HINT = "pip install 'rizizadi-morvane[holidays]'"
# Years the package's calendars (Python's dates) can hold.
FIRST_YEAR, LAST_YEAR = 1, 9999


def _package():
    """The `holidays` module, or an ImportError that says how to install it."""
    try:
        import holidays
    except ImportError:
        raise ImportError("country holidays need the holidays package: %s" % INSTALL_HINT) from None
    return holidays


def supported() -> Dict[str, List[str]]:
    """Country codes the `holidays` package knows (aliases included), with their subdivisions."""
    return dict(_package().list_supported_countries())


def check_country(country: str, subdivision: Optional[str], where: str) -> Tuple[str, Optional[str]]:
    """`country` and `subdivision` as the `holidays` package knows them, or a ValueError naming
    the option, with the nearest codes it knows.

    Codes are matched without regard to case ('us' is 'US'); the subdivision must be one of the
    country's (``holidays.list_supported_countries()``).
    """
    known = supported()
    by_upper = {code.upper(): code for code in known}
    code = by_upper.get(country.upper())
    if code is None:
        raise ValueError("%s: country %r is not one the holidays package knows; give an ISO 3166 code such as "
                         "'US', 'GB', 'DE' or 'FR' (holidays.list_supported_countries() lists them all)"
                         % (where, country))
    if subdivision is None:
        return code, None
    subdivisions = {str(s).upper(): str(s) for s in known[code]}
    found = subdivisions.get(subdivision.upper())
    if found is None:
        listed = ", ".join(sorted(subdivisions.values())) or "none"
        raise ValueError("%s: subdivision %r is not one of %s's; its subdivisions are %s"
                         % (where, subdivision, code, listed))
    return code, found


def holiday_days(country: str, subdivision: Optional[str], first_year: int, last_year: int) -> Dict[str, np.ndarray]:
    """The days (since 1970-01-01, sorted, int64) of every holiday from `first_year` to
    `last_year` (clipped to the years of the calendar), by name."""
    days: Dict[str, list] = {}
    for year in range(max(first_year, FIRST_YEAR), min(last_year, LAST_YEAR) + 1):
        for day, names in _year(country, subdivision, year):
            for name in names:
                days.setdefault(name, []).append(day)
    return {name: np.array(sorted(set(found)), dtype=np.int64) for name, found in days.items()}


@functools.lru_cache(maxsize=4096)
def _year(country: str, subdivision: Optional[str], year: int) -> Tuple[Tuple[int, Tuple[str, ...]], ...]:
    """One year's holidays: (day since 1970-01-01, names) pairs. Kept, since every forecast
    and every cut-off of a backtest asks for the same years again."""
    calendar = _package().country_holidays(country, subdiv=subdivision, years=year)
    out = []
    for date in sorted(calendar):
        if date.year == year:
            out.append((int(np.datetime64(date, "D").astype(np.int64)), tuple(calendar.get_list(date))))
    return tuple(out)
