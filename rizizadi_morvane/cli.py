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
import os
import re
import sys
import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple

import pandas as pd

from . import axis, checks, frequency, logs, persistence, plotting, tables
from .batch import BatchInterrupted, fit_predict_many
from .classical import METHOD_NAMES
from .fitting import fit_definition
from .levels import requested_levels
from .definition import (BUILT_IN_SEASONALITIES, GROWTHS, INTERVAL_METHODS, OPTIMIZERS, OPTION_DEFAULTS,
                         OPTION_NAMES, SETTINGS, ModelDefinition)
from .residuals import KINDS
from .transforms import TRANSFORMS
from .notices import ConvergenceWarning, DateFormatWarning, EventWarning, FrequencyWarning

# The warnings the command line passes on to the user.
PACKAGE_WARNINGS = (ConvergenceWarning, EventWarning, FrequencyWarning, DateFormatWarning)
# A column that names the series of a long table: strings, of at most this many distinct values
# (and fewer than half the rows).
ID_COLUMN_VALUES = 100


def _season(text):
    lowered = text.lower()
    if lowered in ("auto", "true", "false"):
        return {"auto": "auto", "true": True, "false": False}[lowered]
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected auto, true, false or an order, not %r" % text) from None


# The command line's word for residual_ar=None.
NO_RESIDUAL_AR = "none"


def _frequency(text):
    """--freq as the option takes it: a number (the step of a numeric index) or a pandas
    frequency's name, checked by the model definition."""
    try:
        return float(text)
    except ValueError:
        return text


class _Given(argparse.Action):
    """Store an option's value and record that the command gave it (the attribute
    ``given_options`` of the parsed arguments): an option left out keeps its default, which the
    data may choose instead (``settings='chosen'``), while one given equal to it is kept."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        setattr(namespace, "given_options", set(getattr(namespace, "given_options", ())) | {self.dest})


def _add_option(parser: argparse.ArgumentParser, flag: str, option: str, help: str = "", **settings: Any) -> None:
    """Add the flag of the model's option `option` (its `dest`): its default is the
    definition's (:data:`.definition.OPTION_DEFAULTS`), said in its help."""
    default = OPTION_DEFAULTS[option]
    if option == "residual_ar" and default is None:
        default = NO_RESIDUAL_AR
    if settings.get("action") != "store_true":
        settings["action"] = _Given
        settings["default"] = default
        said = "default: %s" % ("none" if default is None else default)
        help = "%s (%s)" % (help, said) if help else said
    parser.add_argument(flag, dest=option, help=help or None, **settings)


class _Parser(argparse.ArgumentParser):
    """An argument parser whose mistakes are one line on standard error and exit status 2."""

    def error(self, message):
        self.exit(2, "error: %s (see --help)\n" % message)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of ``python3 -m rizizadi_morvane``."""
    parser = _Parser(
        prog="python3 -m rizizadi_morvane",
        description="Fit a forecasting model to a CSV of dates and values and write the forecast.")
    parser.add_argument("csv", nargs="?", help="input CSV file (not with --model)")
    parser.add_argument("--encoding", default="utf-8", help="text encoding of the CSV file (default: utf-8)")
    parser.add_argument("--periods", type=int, default=30, help="number of future dates (default: 30)")
    _add_option(parser, "--freq", "freq", type=_frequency,
                help="the series' frequency (a pandas frequency such as D, B or MS, or the step of a numeric "
                     "index): the spacing its seasonalities, seasonal lag and future dates follow; with --model, "
                     "the future dates' (default: the history's own, by the calendar: monthly at month ends goes "
                     "on at month ends; irregular dates at their median step; with --id-column, the series' own "
                     "spacing)")
    _add_option(parser, "--season-length", "season_length", type=int, metavar="OBSERVATIONS",
                help="the season in observations where the calendar does not say it (a numeric index, irregular "
                     "dates): the seasonal lag, and a seasonality of that many observations")
    parser.add_argument("--dayfirst", action="store_true",
                        help="read dates such as 01/05/2020 day first (1 May), not month first")
    parser.add_argument("--output", help="forecast CSV to write (default: print nothing but the summary)")
    parser.add_argument("--save-model", metavar="PATH", help="write the fitted model to PATH (JSON; see --model)")
    parser.add_argument("--model", metavar="PATH",
                        help="forecast from a model saved with --save-model instead of fitting a CSV "
                             "(the model's own options apply)")
    parser.add_argument("--plot", help="PNG file for the forecast plot (needs matplotlib)")
    parser.add_argument("--components-plot", help="PNG file for the components plot (needs matplotlib)")
    _add_option(parser, "--date-column", "date_column", help="name of the date column")
    _add_option(parser, "--value-column", "value_column", help="name of the value column")
    _add_option(parser, "--growth", "growth", choices=GROWTHS)
    _add_option(parser, "--cap-column", "cap_column", help="capacity column for logistic growth")
    _add_option(parser, "--n-changepoints", "n_changepoints", type=int)
    _add_option(parser, "--changepoint-range", "changepoint_range", type=float)
    _add_option(parser, "--changepoint-prior-scale", "changepoint_prior_scale", type=float)
    _add_option(parser, "--seasonality-mode", "seasonality_mode", choices=checks.MODES)
    _add_option(parser, "--seasonality-prior-scale", "seasonality_prior_scale", type=float)
    for name in BUILT_IN_SEASONALITIES:
        _add_option(parser, "--%s" % name, "%s_seasonality" % name, type=_season, metavar="auto|true|false|ORDER",
                  help="%s seasonality" % name)
    _add_option(parser, "--interval-width", "interval_width", type=float)
    _add_option(parser, "--uncertainty-samples", "uncertainty_samples", type=int)
    _add_option(parser, "--seed", "seed", type=int,
                help="seed of the interval simulation, none for a new draw each run")
    _add_option(parser, "--transform", "transform", choices=TRANSFORMS, help="fit on the log or Box-Cox scale")
    _add_option(parser, "--damping", "damping", type=float,
                help="damp the slope beyond the history by this factor per step")
    _add_option(parser, "--residual-ar", "residual_ar", choices=KINDS + (NO_RESIDUAL_AR,),
              help="continue the residuals beyond the history: their autoregression, or a smoothed level "
                   "(%s: not at all)" % NO_RESIDUAL_AR)
    _add_option(parser, "--interval-method", "interval_method", choices=INTERVAL_METHODS,
              help="intervals calibrated on the model's backtest (auto: where the history allows a cut-off), "
                   "or from simulated paths")
    parser.add_argument("--levels", type=float, nargs="+", metavar="PERCENT",
                        help="further intervals, in percent (say 80 95): columns yhat_lower_80, yhat_upper_80, ...")
    parser.add_argument("--quantiles", type=float, nargs="+", metavar="P",
                        help="quantiles of the forecast (say 0.1 0.5 0.9): columns yhat_q0.1, ...")
    _add_option(parser, "--positive", "positive", action="store_true",
                help="keep the forecasts of a positive series positive")
    _add_option(parser, "--auto", "auto", action="store_true",
              help="automatic mode: combine a few candidate models by their backtest errors")
    _add_option(parser, "--backtest-horizon", "backtest_horizon", type=int, metavar="STEPS",
              help="horizon the automatic mode and calibrated intervals backtest (default: two seasonal cycles, at "
                   "most a third of the history)")
    _add_option(parser, "--settings", "settings", choices=SETTINGS,
                help="chosen: the options left out (seasonality mode, changepoint range and prior scale, damping, "
                     "residual_ar) are chosen per series by the data; fixed: the model exactly as given")
    _add_option(parser, "--optimizer", "optimizer", choices=OPTIMIZERS,
              help="second_order (exact Newton) or lbfgs (L-BFGS-B and Newton)")
    parser.add_argument("--country-holidays", metavar="COUNTRY",
                        help="add the public holidays of this country (an ISO code such as US; needs the "
                             "holidays package: pip install 'rizizadi-morvane[holidays]')")
    parser.add_argument("--holidays-subdivision", metavar="CODE",
                        help="with --country-holidays, add those of this state or region too (such as CA)")
    parser.add_argument("--verbose", action="store_true",
                        help="report each optimizer run and the fit's outcome on standard error")
    batch = parser.add_argument_group(
        "many series", "With --id-column the CSV holds many series, told apart by that column; each is "
        "fitted on its own and the forecasts of all are written to one table (--output).")
    batch.add_argument("--id-column", help="column naming the series; switches to batch mode")
    batch.add_argument("--workers", type=int,
                       help="series fitted at once, each by a worker process; 1 fits them one after another "
                            "in this process (default: one per core)")
    batch.add_argument("--scheduler", metavar="ADDRESS",
                       help="fit on the Dask cluster whose scheduler is at ADDRESS (tcp://host:8786)")
    batch.add_argument("--partition-size", type=int,
                       help="series per task of the worker processes or on a Dask cluster")
    batch.add_argument("--connect-timeout", type=float, default=10.0, metavar="SECONDS",
                       help="how long to wait for the scheduler at --scheduler and for a worker, at the "
                            "start and whenever the cluster has none mid-batch (default: 10)")
    batch.add_argument("--include-history", action="store_true",
                       help="also forecast each series' history dates")
    batch.add_argument("--fits-output", help="CSV of one row per series: ok, error, optimizer, status, ...")
    batch.add_argument("--fallback", choices=METHOD_NAMES,
                       help="forecast a series whose model fails by this classical method (its row of "
                            "--fits-output keeps the error and names the method)")
    batch.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser


def _definition(args: argparse.Namespace) -> ModelDefinition:
    """The model the options describe, with the country holidays asked for: the options the
    command gave (a flag given equal to its default counts as given), the others left at their
    defaults."""
    given = getattr(args, "given_options", set())
    options = {option: value for option, value in model_options(args).items()
               if option in given or value != OPTION_DEFAULTS[option]}
    definition = ModelDefinition(**options)
    if args.holidays_subdivision is not None and args.country_holidays is None:
        raise ValueError("--holidays-subdivision %s needs --country-holidays, the country it belongs to"
                         % args.holidays_subdivision)
    if args.country_holidays is not None:
        definition = definition.add_country_holidays(args.country_holidays, args.holidays_subdivision)
    return definition


def model_options(args: argparse.Namespace) -> Dict[str, Any]:
    """The options of the model that the parsed `args` give, by the definition's names."""
    options = {option: value for option, value in vars(args).items() if option in OPTION_NAMES}
    if options["residual_ar"] == NO_RESIDUAL_AR:
        options["residual_ar"] = None
    return options


def _read(path, encoding):
    try:
        return pd.read_csv(path, encoding=encoding)
    except UnicodeDecodeError as error:
        raise ValueError("cannot read %s: it is not %s text (byte 0x%02x at position %d); give its "
                         "encoding with --encoding (for example latin-1)"
                         % (path, encoding, error.object[error.start], error.start)) from None
    except LookupError:
        raise ValueError("--encoding %r is not an encoding Python knows" % (encoding,)) from None
    except (OSError, pd.errors.ParserError, pd.errors.EmptyDataError) as error:
        raise ValueError("cannot read %s: %s" % (path, getattr(error, "strerror", None) or error)) from None


def _check_writable(path, option):
    """Refuse, before any work, an output path that cannot be written."""
    if not path:
        return
    target = os.path.abspath(path)
    folder = os.path.dirname(target)
    if os.path.isdir(target):
        raise ValueError("%s %s is a directory; give a file name" % (option, path))
    if not os.path.isdir(folder):
        raise ValueError("%s %s: the directory %s does not exist" % (option, path, folder))
    if not os.access(folder, os.W_OK) or (os.path.exists(target) and not os.access(target, os.W_OK)):
        raise ValueError("%s %s: permission denied" % (option, path))


def _write(path, option, write):
    """Write an output, turning a failure into one line that names the option and the file."""
    try:
        write(path)
    except OSError as error:
        raise ValueError("%s %s: cannot write it: %s" % (option, path, error.strerror or error)) from None
    except ValueError as error:  # matplotlib refuses a file name whose ending it cannot write
        raise ValueError("%s %s: %s" % (option, path, error)) from None


def _read_table(args: argparse.Namespace) -> pd.DataFrame:
    """The CSV, its dates read day first with --dayfirst."""
    table = _read(args.csv, args.encoding)
    if args.dayfirst:
        tables.require_column(table, args.date_column, "the dates")
        try:
            table[args.date_column] = pd.to_datetime(table[args.date_column], dayfirst=True)
        except (TypeError, ValueError) as error:
            raise ValueError("--dayfirst: column %r holds a value that is not a date: %s"
                             % (args.date_column, error)) from None
    return table


def _given_with_a_saved_model(args: argparse.Namespace, flags: Dict[str, str]) -> List[str]:
    """The flags of model options given beside --model, which forecasts with the saved
    model's own options (all but --freq, which spaces its future dates)."""
    named = [flags[option] for option, value in model_options(args).items()
             if option != "freq" and value != OPTION_DEFAULTS[option]]
    return named + [flag for flag, value in (("--country-holidays", args.country_holidays),
                                             ("--holidays-subdivision", args.holidays_subdivision)) if value]


def _fit(definition: ModelDefinition, table: pd.DataFrame, verbose: bool) -> Any:
    """The fitted model; a table whose dates repeat, beside a column that looks like it names
    several series, gets the hint to fit each on its own (--id-column)."""
    try:
        return fit_definition(definition, table, verbose=verbose)
    except ValueError as error:
        names = _series_column(table, definition)
        if names is None:
            raise
        raise ValueError("%s; the column %r looks like it names several series: give --id-column %s to fit each "
                         "on its own" % (error, names, names)) from None


def _series_column(table: pd.DataFrame, definition: ModelDefinition) -> Optional[str]:
    """The first column of few distinct strings in a table whose dates repeat, or None."""
    dates = table.get(definition.date_column)
    if dates is None or not dates.duplicated().any():
        return None
    for column in table.columns:
        values = table[column]
        if column in (definition.date_column, definition.value_column) or isinstance(values, pd.DataFrame) \
                or not (values.dtype == object or pd.api.types.is_string_dtype(values.dtype)):
            continue
        distinct = values.nunique()
        if 2 <= distinct <= min(ID_COLUMN_VALUES, len(values) // 2) and values.map(type).eq(str).all():
            return str(column)
    return None


def run(args: argparse.Namespace) -> str:
    """Fit and forecast as the parsed `args` say; return the summary text."""
    for option, value in (("--workers", args.workers), ("--scheduler", args.scheduler),
                          ("--partition-size", args.partition_size), ("--include-history", args.include_history),
                          ("--fits-output", args.fits_output), ("--no-progress", args.no_progress),
                          ("--fallback", args.fallback)):
        if value:
            raise ValueError("%s is for many series; give --id-column too" % option)
    if (args.csv is None) == (args.model is None):
        raise ValueError("give a CSV file to fit, or --model with a saved model, but not both")
    if args.model is None:
        definition = _definition(args)
    else:
        fitted = persistence.load(args.model)
        definition = fitted.definition
        ignored = _given_with_a_saved_model(args, _flags(build_parser()))
        if ignored:
            print("warning: --model forecasts with the saved model's own options; %s %s ignored"
                  % (", ".join(ignored), "is" if len(ignored) == 1 else "are"), file=sys.stderr)
    requested_levels(definition.interval_width, args.levels, args.quantiles)
    outputs = (("--output", args.output), ("--plot", args.plot), ("--components-plot", args.components_plot))
    for option, path in outputs + (("--save-model", args.save_model),):
        _check_writable(path, option)
    if args.model is None:
        table = _read_table(args)
        with logs.shown(args.verbose):
            fitted = _fit(definition, table, args.verbose)
    if args.save_model:
        _write(args.save_model, "--save-model", lambda path: persistence.save(fitted, path))
    history = fitted.history
    index = history[definition.date_column]
    # A model fitted here holds --freq as its own; a saved one takes it for its future dates.
    freq = args.freq if args.model is not None else None
    future = fitted.carry_capacity_forward(frequency.future_dates(fitted, args.periods, freq, include_history=True,
                                                        option="--freq"))
    freq = freq if freq is not None else definition.freq
    origin = "as given" if freq is not None else "the history's own"
    if freq is None:
        freq = frequency.continuing(index)
    forecast = fitted.predict(future, levels=args.levels, quantiles=args.quantiles)
    forecast = forecast.merge(history[[definition.date_column, definition.value_column]],
                              on=definition.date_column, how="left")
    lines = ["input: %s" % (args.csv or "model %s" % args.model), fitted.summary(),
             "forecast: %d dates after %s at frequency %s (%s)"
             % (args.periods, axis.display(index.iloc[-1]), frequency.name(freq), origin)]
    if args.save_model:
        lines.append("wrote %s (the fitted model)" % args.save_model)
    if args.output:
        _write(args.output, "--output", lambda path: forecast.to_csv(path, index=False))
        lines.append("wrote %s (%d rows)" % (args.output, len(forecast)))
    for (option, path), draw in zip(outputs[1:], (plotting.plot_forecast, plotting.plot_components)):
        if path:
            figure = draw(fitted, forecast)
            _write(path, option, lambda target: figure.savefig(target, dpi=100))
            lines.append("wrote %s" % path)
    return "\n".join(lines)


def run_batch(args: argparse.Namespace) -> Tuple[str, int]:
    """Fit and forecast every series of a long table (``--id-column``).

    When the Dask cluster is lost mid-batch, the finished series are still written to
    --output and --fits-output (the unfinished ones in the latter with ``ok`` False and the
    error), the lines saying so are printed, and :class:`BatchInterrupted` is raised again for
    :func:`main` to report in one line.

    Returns
    -------
    (str, int)
        The summary text, and the exit status: 0 when at least one series was forecast (by its
        model or by the fallback), 1 when none could be.
    """
    for option, value in (("--plot", args.plot), ("--components-plot", args.components_plot)):
        if value:
            raise ValueError("%s draws one series; it is not available with --id-column" % option)
    for option, value in (("--save-model", args.save_model), ("--model", args.model)):
        if value:
            raise ValueError("%s is for one series; it is not available with --id-column" % option)
    if args.csv is None:
        raise ValueError("give the CSV file of the series")
    for option, value in (("--levels", args.levels), ("--quantiles", args.quantiles)):
        if value:
            raise ValueError("%s is for one series; with --id-column the forecast has the interval of "
                             "--interval-width" % option)
    if args.verbose:
        raise ValueError("--verbose reports the fit of one series; it is not available with --id-column (see "
                         "--fits-output for how each series' fit ended)")
    definition = _definition(args)
    for option, path in (("--output", args.output), ("--fits-output", args.fits_output)):
        _check_writable(path, option)
    table = _read_table(args)
    # Dask logs the faults it meets (a lost worker's data, a scheduler that went) on standard
    # error; the batch recovers from them or says in one line that it could not.
    logging.disable(logging.ERROR)
    try:
        result = fit_predict_many(
            table, args.id_column, definition, periods=args.periods,
            freq=args.freq,
            include_history=args.include_history, workers=args.workers, progress=not args.no_progress,
            scheduler=args.scheduler, partition_size=args.partition_size, connect_timeout=args.connect_timeout,
            fallback=args.fallback)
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
    forecast = result.n_series - result.n_failed + result.n_fallback
    return "\n".join(lines), 0 if forecast else 1


def _write_batch(args, result):
    """Write the forecast and per-series tables asked for; one line per file written."""
    lines = []
    for option, path, frame, what in (("--output", args.output, result.forecast, "forecast"),
                                      ("--fits-output", args.fits_output, result.fits, "per-series fits")):
        if path:
            _write(path, option, lambda target: frame.to_csv(target, index=False))
            lines.append("wrote %s (%s, %d rows)" % (path, what, len(frame)))
    return lines


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point; returns the process exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if args.id_column is not None:
                text, status = run_batch(args)
            else:
                text, status = run(args), 0
            _check_written(args, status)
        except (ValueError, TypeError, ImportError, ConnectionError, MemoryError, OSError, BatchInterrupted) as error:
            # A user's mistake, an unreachable cluster or one lost mid-batch: one clear line, no
            # traceback (and no warning of the run it ended), in the command line's words.
            print("error: %s" % as_flags(_one_line(error), _flags(parser)), file=sys.stderr)
            return 2
    _report(caught, _flags(parser))
    print(text)
    return status


def _flags(parser: argparse.ArgumentParser) -> Dict[str, str]:
    """Each option's flag, by the name the library gives it ('date_column': '--date-column')."""
    return {action.dest: action.option_strings[0] for action in parser._actions
            if action.option_strings and action.dest != "help"}


def as_flags(message: str, flags: Dict[str, str]) -> str:
    """A message of the library in the command line's words: an option written as the library
    takes it ('date_column', 'positive=True', "transform='log'") becomes its flag ('--date-column',
    '--positive', '--transform log'). A name counts as an option where it is followed by '=', where
    it starts the message, where 'option' precedes it, and, for a name with an underscore, where
    what follows it is what follows an option in a message (a value, 'must', 'is', a colon, ...),
    so that a column that shares an option's name ('residual_ar') keeps its own."""
    def with_value(match):
        flag, value = flags[match.group(1)], match.group(3)
        return flag if value in ("", "True") else "%s %s" % (flag, value)

    names = "|".join(sorted(map(re.escape, flags), key=len, reverse=True))
    underscored = "|".join(sorted((re.escape(n) for n in flags if "_" in n), key=len, reverse=True))
    message = re.sub(r"(?<![\w-])(%s)=(['\"]?)([^\s,;)'\"]*)\2" % names, with_value, message)
    message = re.sub(r"(?<![\w-])(%s)(?=\s*(?:[,:'\"\d]|(?:must|is|needs|and)\b))" % underscored,
                     lambda match: flags[match.group(1)], message)
    message = re.sub(r"(?<=option )(%s)\b" % names, lambda match: flags[match.group(1)], message)
    return re.sub(r"^(%s)(?= )" % names, lambda match: flags[match.group(1)], message)


def _report(caught, flags: Dict[str, str]):
    """The package's own warnings, one line each on standard error, in the command line's words;
    those of its dependencies (pandas' notices of future changes, say) are left out: they are
    about the package's code, not about the user's input."""
    seen = set()
    for record in caught:
        if issubclass(record.category, PACKAGE_WARNINGS) and str(record.message) not in seen:
            seen.add(str(record.message))
            print("warning: %s" % as_flags(_one_line(record.message), flags), file=sys.stderr)


def _one_line(message) -> str:
    return " ".join(str(message).split())


def _check_written(args, status):
    """Refuse to report success without every file asked for."""
    if status != 0:
        return
    for option in ("output", "plot", "components_plot", "fits_output", "save_model"):
        path = getattr(args, option, None)
        if path and not os.path.isfile(path):
            raise OSError("--%s %s was not written" % (option.replace("_", "-"), path))
