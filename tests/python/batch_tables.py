"""Small long tables of several series, and the one-by-one fits the batch must reproduce."""
import numpy as np
import pandas as pd

from rizizadi_morvane import Forecaster, carry_capacity_forward


def daily_series(name, n_days, seed, start="2021-01-01", freq="D"):
    """One series: a trend, a weekly pattern and noise, different for every seed."""
    rng = np.random.default_rng(seed)
    dates = pd.date_range(start, periods=n_days, freq=freq)
    days = np.arange(n_days, dtype=float)
    y = (rng.uniform(10, 50) + rng.normal(0, 0.05) * days
         + rng.uniform(0.5, 2.0) * np.sin(2 * np.pi * days / 7 + rng.uniform(0, 6))
         + rng.normal(0, 0.3, n_days))
    return pd.DataFrame({"store": name, "ds": dates, "y": y})


def long_table(series, shuffle_seed=None):
    """Stack series given as (name, n_days, seed); optionally shuffle the rows."""
    table = pd.concat([daily_series(*one) for one in series], ignore_index=True)
    if shuffle_seed is not None:
        table = table.sample(frac=1.0, random_state=shuffle_seed).reset_index(drop=True)
    return table


def one_by_one(table, id_column, options, periods, freq, include_history=False, calls=(),
               future=None, cap_forward=False):
    """What a user fitting the series one at a time gets: a list of (id, forecast, model)."""
    out = []
    for series_id in pd.unique(table[id_column]):
        model = Forecaster(**options)
        for method, args, kwargs in calls:
            getattr(model, method)(*args, **kwargs)
        model.fit(table[table[id_column] == series_id])
        if future is not None:
            dates = future[future[id_column] == series_id]
            if include_history:
                dates = pd.concat([model.history_, dates], ignore_index=True, sort=False)
        else:
            dates = model.make_future_dates(periods, freq, include_history=include_history)
            if cap_forward:
                dates = carry_capacity_forward(model, dates)
        forecast = model.predict(dates)
        forecast.insert(0, id_column, series_id)
        out.append((series_id, forecast, model))
    return out
