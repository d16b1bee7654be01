"""The checks :func:`~rizizadi_morvane.fit_predict_many` makes of its arguments and tables
before any series is fitted: each refuses what it finds wrong with a message that names the
argument or column."""
from __future__ import annotations

from typing import Any, Optional

import pandas as pd

from .. import checks, tables
from ..classical import METHOD_NAMES
from ..definition import FORECAST_COLUMNS, ModelDefinition


def check_fallback(fallback: Optional[str]) -> Optional[str]:
    """`fallback` when it is None or the name of a classical method."""
    if fallback is not None:
        checks.choice(fallback, "fallback", METHOD_NAMES)
    return fallback


def check_table(table: Any, id_column: str, definition: ModelDefinition) -> pd.DataFrame:
    """`table` when it is a DataFrame with rows and the id, date and value columns, its id
    column being none of the others nor a column of the forecast."""
    table = tables.require_frame(table, "table")
    tables.require_column(table, id_column, "the series ids")
    tables.require_column(table, definition.date_column, "the dates")
    tables.require_column(table, definition.value_column, "the values")
    if id_column in (definition.date_column, definition.value_column):
        raise ValueError("id_column %r is also the date or value column" % id_column)
    taken = set(FORECAST_COLUMNS) | {c.name for c in definition.components}
    if id_column in taken:
        raise ValueError("id_column %r is also the name of a column of the forecast; rename the id column "
                         "of the table" % (id_column,))
    if len(table) == 0:
        raise ValueError("the table has no rows")
    return table


def check_dates_asked(periods: Any, freq: Any, future: Optional[pd.DataFrame],
                      definition: ModelDefinition) -> Optional[int]:
    """The number of dates to forecast after each history (None with a future table): one of
    `periods` and `future` is given, `freq` only with `periods`, and a future table whenever the
    model reads columns at the dates it predicts."""
    if (periods is None) == (future is None):
        raise ValueError("give either periods (dates after each series' history) or future "
                         "(a table of the dates to predict), not %s"
                         % ("both" if future is not None else "neither"))
    if periods is not None:
        periods = checks.count(periods, "periods")
    if future is not None and freq is not None:
        raise ValueError("freq goes with periods; a future table gives the dates themselves")
    if future is None and definition.future_columns:
        raise ValueError("the model reads the columns %s at the dates it predicts; pass their "
                         "values in a future table (future=)" % ", ".join(map(repr, definition.future_columns)))
    return periods


def check_future(future: Any, id_column: str, definition: ModelDefinition) -> pd.DataFrame:
    """`future` when it is a DataFrame with the id and date columns."""
    future = tables.require_frame(future, "future")
    tables.require_column(future, id_column, "the series ids of the future table")
    tables.require_column(future, definition.date_column, "the dates of the future table")
    return future
