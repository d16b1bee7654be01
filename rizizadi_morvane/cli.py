"""Command line: read a CSV of dates and values, fit, write the forecast (and a plot).

Usage::

    python3 -m rizizadi_morvane series.csv --date-column date --value-column value \\
        --periods 104 --freq 7D --output forecast.csv --plot forecast.png

With ``--id-column`` the CSV is a long table of many series, one model is fitted per series
(:func:`rizizadi_morvane.batch.fit_predict_many`) and all forecasts go to one table::

    python3 -m rizizadi_morvane sales.csv --id-column store --periods 28 --workers 2 \\
        --output forecasts.csv --fits-output fits.csv
"""
from __future__ import annotations

import argparse
import logging
import sys

import pandas as pd

from . import plotting
from .batch import BatchInterrupted, fit_predict_many
from .fit import fit
from .model import make_future_dates
from .spec import ModelSpec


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
    parser.add_argument("--freq", help="pandas frequency of the future dates (default: D; with --id-column, "
                                       "the series' own spacing)")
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
    batch = parser.add_argument_group(
        "many series", "With --id-column the CSV holds many series, told apart by that column; each is "
        "fitted on its own and the forecasts of all are written to one table (--output).")
    batch.add_argument("--id-column", help="column naming the series; switches to batch mode")
    batch.add_argument("--workers", type=int, help="threads fitting series at once (default: one per core)")
    batch.add_argument("--scheduler", metavar="ADDRESS",
                       help="fit on the Dask cluster whose scheduler is at ADDRESS (tcp://host:8786)")
    batch.add_argument("--partition-size", type=int, help="series per task on a Dask cluster")
    batch.add_argument("--connect-timeout", type=float, default=10.0, metavar="SECONDS",
                       help="how long to wait for the scheduler at --scheduler and for a worker, at the "
                            "start and whenever the cluster has none mid-batch (default: 10)")
    batch.add_argument("--include-history", action="store_true",
                       help="also forecast each series' history dates")
    batch.add_argument("--fits-output", help="CSV of one row per series: ok, error, optimizer, status, ...")
    batch.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser


def _model_options(args):
    return dict(
        growth=args.growth, n_changepoints=args.n_changepoints,
        changepoint_range=args.changepoint_range, changepoint_prior_scale=args.changepoint_prior_scale,
        yearly_seasonality=args.yearly, weekly_seasonality=args.weekly, daily_seasonality=args.daily,
        seasonality_mode=args.seasonality_mode, seasonality_prior_scale=args.seasonality_prior_scale,
        interval_width=args.interval_width, uncertainty_samples=args.uncertainty_samples, seed=args.seed,
        date_column=args.date_column, value_column=args.value_column, cap_column=args.cap_column)


def _read(path):
    try:
        return pd.read_csv(path)
    except (OSError, pd.errors.ParserError, pd.errors.EmptyDataError) as error:
        raise ValueError("cannot read %s: %s" % (path, error)) from None


def run(args):
    """Fit and forecast as the parsed `args` say; return the summary text."""
    for option, value in (("--workers", args.workers), ("--scheduler", args.scheduler),
                          ("--partition-size", args.partition_size), ("--include-history", args.include_history),
                          ("--fits-output", args.fits_output), ("--no-progress", args.no_progress)):
        if value:
            raise ValueError("%s is for many series; give --id-column too" % option)
    spec = ModelSpec(**_model_options(args))
    fitted = fit(spec, _read(args.csv))
    freq = args.freq or "D"
    future = fitted.carry_capacity_forward(make_future_dates(fitted, args.periods, freq, include_history=True))
    forecast = fitted.predict(future)
    history = fitted.history
    forecast = forecast.merge(history[[args.date_column, args.value_column]], on=args.date_column, how="left")
    lines = ["input: %s" % args.csv, fitted.summary(),
             "forecast: %d dates after %s at frequency %s" % (args.periods,
                                                              history[args.date_column].iloc[-1].date(), freq)]
    if args.output:
        forecast.to_csv(args.output, index=False)
        lines.append("wrote %s (%d rows)" % (args.output, len(forecast)))
    for path, draw in ((args.plot, plotting.plot_forecast), (args.components_plot, plotting.plot_components)):
        if path:
            figure = draw(fitted, forecast)
            figure.savefig(path, dpi=100)
            lines.append("wrote %s" % path)
    return "\n".join(lines)


def run_batch(args):
    """Fit and forecast every series of a long table (``--id-column``).

    When the Dask cluster is lost mid-batch, the finished series are still written to
    --output and --fits-output (the unfinished ones in the latter with ``ok`` False and the
    error), the lines saying so are printed, and :class:`BatchInterrupted` is raised again for
    :func:`main` to report in one line.

    Returns
    -------
    (str, int)
        The summary text, and the exit status: 0 when at least one series was forecast, 1 when
        none could be.
    """
    for option, value in (("--plot", args.plot), ("--components-plot", args.components_plot)):
        if value:
            raise ValueError("%s draws one series; it is not available with --id-column" % option)
    table = _read(args.csv)
    # Dask logs the faults it meets (a lost worker's data, a scheduler that went) on standard
    # error; the batch recovers from them or says in one line that it could not.
    logging.disable(logging.ERROR)
    try:
        result = fit_predict_many(
            table, args.id_column, ModelSpec(**_model_options(args)), periods=args.periods, freq=args.freq,
            include_history=args.include_history, workers=args.workers, progress=not args.no_progress,
            scheduler=args.scheduler, partition_size=args.partition_size, connect_timeout=args.connect_timeout)
    except BatchInterrupted as interrupted:
        written = _write_batch(args, interrupted.result)
        if written:
            print("\n".join(written))
        raise
    finally:
        logging.disable(logging.NOTSET)
    lines = ["input: %s (%d rows, %d series)" % (args.csv, len(table), result.n_series),
             result.summary(),
             "forecast: %d dates after each series' history at frequency %s" % (args.periods, result.freq)]
    lines += _write_batch(args, result)
    return "\n".join(lines), 0 if result.n_failed < result.n_series else 1


def _write_batch(args, result):
    """Write the forecast and per-series tables asked for; one line per file written."""
    lines = []
    for path, frame, what in ((args.output, result.forecast, "forecast"),
                              (args.fits_output, result.fits, "per-series fits")):
        if path:
            frame.to_csv(path, index=False)
            lines.append("wrote %s (%s, %d rows)" % (path, what, len(frame)))
    return lines


def main(argv=None):
    """Entry point; returns the process exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.id_column is not None:
            text, status = run_batch(args)
        else:
            text, status = run(args), 0
        print(text)
    except (ValueError, TypeError, ImportError, ConnectionError, BatchInterrupted) as error:
        # A user's mistake, an unreachable cluster or one lost mid-batch: one clear line, no
        # traceback.
        print("error: %s" % error, file=sys.stderr)
        return 2
    return status
