"""Plots of a forecast and of its components (matplotlib, an optional dependency)."""
from __future__ import annotations


def _pyplot():
    # Imported on first use so that the package works without matplotlib; without a display
    # matplotlib falls back to a file-only backend by itself.
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plotting needs matplotlib: pip install 'rizizadi-morvane[plot]'") from None
    return plt


def plot_forecast(fitted, forecast, ax=None):
    """Observed values, the fitted and forecast line, and the prediction interval.

    Parameters
    ----------
    fitted : FittedModel
        The fitted model (its history gives the observed points).
    forecast : pandas.DataFrame
        The output of `model.predict`.
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; a new figure is made when omitted.

    Returns
    -------
    matplotlib.figure.Figure
    """
    plt = _pyplot()
    if ax is None:
        fig, ax = plt.subplots(figsize=(10, 5))
    else:
        fig = ax.get_figure()
    definition = fitted.definition
    ds = definition.date_column
    history = fitted.history
    ax.plot(history[ds], history[definition.value_column], ".", color="black", markersize=2, label="observed")
    ax.plot(forecast[ds], forecast["yhat"], color="#0072B2", linewidth=1, label="fit and forecast")
    if "yhat_lower" in forecast.columns:  # a point forecast has no interval
        ax.fill_between(forecast[ds], forecast["yhat_lower"], forecast["yhat_upper"], color="#0072B2",
                        alpha=0.25, linewidth=0, label="%d%% interval" % round(100 * definition.interval_width))
    last = history[ds].iloc[-1]
    ax.axvline(last, color="grey", linestyle="--", linewidth=0.8)
    ax.set_xlabel(ds)
    ax.set_ylabel(definition.value_column)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")
    fig.tight_layout()
    return fig


def plot_components(fitted, forecast):
    """One panel for the trend, one per seasonality (over one period) and one per other component.

    Parameters
    ----------
    fitted : FittedModel
    forecast : pandas.DataFrame
        The output of `predict`.

    Returns
    -------
    matplotlib.figure.Figure
    """
    plt = _pyplot()
    ds = fitted.definition.date_column
    seasons = fitted.seasonalities
    names = ["trend"] + list(fitted.component_names())
    fig, axes = plt.subplots(len(names), 1, figsize=(9, 2.6 * len(names)), squeeze=False)
    for ax, name in zip(axes[:, 0], names):
        if name in seasons:
            profile = fitted.seasonality_profile(name)
            ax.plot(profile["days"], profile["value"], color="#0072B2")
            ax.set_xlabel("days into the period (phase from 1970-01-01)")
        else:
            ax.plot(forecast[ds], forecast[name], color="#0072B2")
            if name == "trend" and "trend_lower" in forecast.columns:
                ax.fill_between(forecast[ds], forecast["trend_lower"], forecast["trend_upper"],
                                color="#0072B2", alpha=0.25, linewidth=0)
            ax.set_xlabel(ds)
        mode = "additive" if name == "trend" else fitted.component_mode(name)
        ax.set_ylabel(name if mode == "additive" else "%s (fraction)" % name)
        ax.grid(True, alpha=0.3)
    fig.tight_layout()
    return fig
