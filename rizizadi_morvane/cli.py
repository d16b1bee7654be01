"""Command line: read a CSV of dates and values, fit, write the forecast (and a plot).

Usage::

    python3 -m rizizadi_morvane series.csv --date-column date --value-column value \\
        --periods 104 --freq 7D --output forecast.csv --plot forecast.png
"""
from __future__ import annotations

import argparse
import sys

import pandas as pd

from .model import Forecaster, make_future_dates


def _season(text):
    lowered = text.lower()
    if lowered in ("auto", "true", "false"):
        return {"auto": "auto", "true": True, "false": False}[lowered]
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected auto, true, false or an order, not %r" % text) from None


def build_parser():
    """The argument parser of ``python3 -m rizizadi_morvane``."""
    parser = argparse.ArgumentParser(
        prog="python3 -m rizizadi_morvane",
        description="Fit a forecasting model to a CSV of dates and values and write the forecast.")
    parser.add_argument("csv", help="input CSV file")
    parser.add_argument("--date-column", default="ds", help="name of the date column (default: ds)")
    parser.add_argument("--value-column", default="y", help="name of the value column (default: y)")
    parser.add_argument("--periods", type=int, default=30, help="number of future dates (default: 30)")
    parser.add_argument("--freq", default="D", help="pandas frequency of the future dates (default: D)")
    parser.add_argument("--output", help="forecast CSV to write (default: print nothing but the summary)")
    parser.add_argument("--plot", help="PNG file for the forecast plot (needs matplotlib)")
    parser.add_argument("--components-plot", help="PNG file for the components plot (needs matplotlib)")
    parser.add_argument("--growth", choices=("linear", "logistic", "flat"), default="linear")
    parser.add_argument("--cap-column", default="cap", help="capacity column for logistic growth")
    parser.add_argument("--n-changepoints", type=int, default=25)
    parser.add_argument("--changepoint-range", type=float, default=0.8)
    parser.add_argument("--changepoint-prior-scale", type=float, default=0.05)
    parser.add_argument("--seasonality-mode", choices=("additive", "multiplicative"), default="additive")
    parser.add_argument("--seasonality-prior-scale", type=float, default=10.0)
    for name in ("yearly", "weekly", "daily"):
        parser.add_argument("--%s" % name, type=_season, default="auto", metavar="auto|true|false|ORDER",
                            help="%s seasonality (default: auto)" % name)
    parser.add_argument("--interval-width", type=float, default=0.8)
    parser.add_argument("--uncertainty-samples", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=0, help="seed of the interval simulation (default: 0)")
    return parser


def run(args):
    """Fit and forecast as the parsed `args` say; return the summary text."""
    try:
        table = pd.read_csv(args.csv)
    except (OSError, pd.errors.ParserError, pd.errors.EmptyDataError) as error:
        raise ValueError("cannot read %s: %s" % (args.csv, error)) from None
    model = Forecaster(
        growth=args.growth, n_changepoints=args.n_changepoints,
        changepoint_range=args.changepoint_range, changepoint_prior_scale=args.changepoint_prior_scale,
        yearly_seasonality=args.yearly, weekly_seasonality=args.weekly, daily_seasonality=args.daily,
        seasonality_mode=args.seasonality_mode, seasonality_prior_scale=args.seasonality_prior_scale,
        interval_width=args.interval_width, uncertainty_samples=args.uncertainty_samples, seed=args.seed,
        date_column=args.date_column, value_column=args.value_column, cap_column=args.cap_column)
    model.fit(table)
    future = make_future_dates(model, args.periods, args.freq, include_history=True)
    if args.growth == "logistic":
        # The capacity is carried forward from the last history row.
        future[args.cap_column] = model.history_[args.cap_column].iloc[-1]
        future.loc[: len(model.history_) - 1, args.cap_column] = model.history_[args.cap_column].to_numpy()
    forecast = model.predict(future)
    forecast = forecast.merge(model.history_[[args.date_column, args.value_column]],
                              on=args.date_column, how="left")
    lines = ["input: %s" % args.csv, model.summary(),
             "forecast: %d dates after %s at frequency %s" % (args.periods,
                                                              model.history_[args.date_column].iloc[-1].date(),
                                                              args.freq)]
    if args.output:
        forecast.to_csv(args.output, index=False)
        lines.append("wrote %s (%d rows)" % (args.output, len(forecast)))
    for path, draw in ((args.plot, model.plot), (args.components_plot, model.plot_components)):
        if path:
            figure = draw(forecast)
            figure.savefig(path, dpi=100)
            lines.append("wrote %s" % path)
    return "\n".join(lines)


def main(argv=None):
    """Entry point; returns the process exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        print(run(args))
    except (ValueError, TypeError, ImportError) as error:
        # A user's mistake: one clear line, no traceback.
        print("error: %s" % error, file=sys.stderr)
        return 2
    return 0
