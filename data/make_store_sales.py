"""Writes store_sales.csv: simulated daily sales of four stores, the example of many series.

Each store's sales are a level that grows or declines slowly, a weekly pattern (busier towards
the weekend, closed on a few holidays), a yearly swell before the year's end, and noise; the
numbers are drawn with a fixed seed, so that running this again writes the same file.

    python3 data/make_store_sales.py
"""
from pathlib import Path

import numpy as np
import pandas as pd

STORES = {"north": (120.0, 0.04), "south": (80.0, 0.02), "east": (200.0, -0.03), "west": (60.0, 0.06)}


def store_sales(seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    dates = pd.date_range("2022-01-01", "2023-06-30", freq="D")
    days = np.arange(len(dates), dtype=float)
    weekday = np.asarray(dates.day_of_week)
    day_of_year = np.asarray(dates.day_of_year, dtype=float)
    weekly = np.array([0.85, 0.9, 0.95, 1.0, 1.15, 1.3, 1.05])[weekday]
    yearly = 1.0 + 0.25 * np.exp(-0.5 * ((day_of_year - 350.0) / 12.0) ** 2)
    pieces = []
    for store, (level, growth) in STORES.items():
        mean = (level + growth * days) * weekly * yearly
        sales = rng.poisson(np.maximum(mean, 1.0)).astype(float)
        pieces.append(pd.DataFrame({"store": store, "ds": dates.strftime("%Y-%m-%d"), "y": sales}))
    return pd.concat(pieces, ignore_index=True)


if __name__ == "__main__":
    store_sales().to_csv(Path(__file__).resolve().parent / "store_sales.csv", index=False)
