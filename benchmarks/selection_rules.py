"""The choice rules the selection study measures (default_selection_study.py evaluate), by name.

Structures are named 'mode/setting' as in ``default_selection_study.structures``; extrapolations
'phi<damping>/<residual continuation>' as in ``selection_prototype.variant_names``.
"""
from __future__ import annotations

from default_selection_study import (by_backtest, by_evidence, evidence_then_backtest, fixed, kept_positive, styles,
                                     per_frequency)

MODES_05 = ["add/cps0.05", "mult/cps0.05", "log/cps0.05"]
MODES_X_SCALES = ["%s/cps%g" % (mode, scale) for mode in ("add", "mult", "log") for scale in (0.005, 0.05, 0.5)]
EVERYTHING = MODES_X_SCALES + ["mult/cr0.95/cps0.05", "mult/cr0.95/cps0.5", "mult/flat", "mult/sps0.5"]
DAMPED = ["phi1/seasonal", "phi0.95/seasonal", "phi0.9/seasonal", "phi0.8/seasonal", "phi0/seasonal"]

RULES = {
    "current default (add, cps 0.05, undamped)": fixed("add/cps0.05", "phi1/seasonal"),
    "fixed: add, damped 0.9": fixed("add/cps0.05", "phi0.9/seasonal"),
    "fixed: mult, damped 0.9": fixed("mult/cps0.05", "phi0.9/seasonal"),
    "fixed: log, damped 0.9": fixed("log/cps0.05", "phi0.9/seasonal"),
    "fixed: log, damped 0.8": fixed("log/cps0.05", "phi0.8/seasonal"),
    "evidence (hold) of 3 modes, damped 0.9": by_evidence(MODES_05, "phi0.9/seasonal", "hold"),
    "evidence (integrate) of 3 modes, damped 0.9": by_evidence(MODES_05, "phi0.9/seasonal", "integrate"),
    "evidence (hold) of 3 modes x 3 cps, damped 0.9": by_evidence(MODES_X_SCALES, "phi0.9/seasonal", "hold"),
    "evidence (integrate) of 3 modes x 3 cps, damped 0.9": by_evidence(MODES_X_SCALES, "phi0.9/seasonal",
                                                                      "integrate"),
    "evidence (integrate) of all 13, damped 0.9": by_evidence(EVERYTHING, "phi0.9/seasonal", "integrate"),
    "backtest (6 cut-offs) of 3 modes x 5 dampings": by_backtest(MODES_05, DAMPED, None),
    "backtest (3 cut-offs) of 3 modes x 5 dampings": by_backtest(MODES_05, DAMPED, 3),
    "evidence 3x3, then damping by backtest (6)": evidence_then_backtest(MODES_X_SCALES, DAMPED, "integrate", None),
    "evidence 3x3, then damping by backtest (3)": evidence_then_backtest(MODES_X_SCALES, DAMPED, "integrate", 3),
}

# Fixed rules by the seasonal period, and a damping that mixes the trend as fitted with a damped
# one (the mean of the two extrapolations of the same fit).
MIX = ("phi1/seasonal", "phi0.8/seasonal")
RULES.update({
    "fixed: mult, cr 0.95, undamped": fixed("mult/cr0.95/cps0.05", "phi1/seasonal"),
    "fixed: mult, cr 0.95, damped 0.9": fixed("mult/cr0.95/cps0.05", "phi0.9/seasonal"),
    "fixed: mult, cr 0.95, mean of undamped and 0.8": fixed("mult/cr0.95/cps0.05", MIX),
    "fixed: mult, cps 0.5, damped 0.8": fixed("mult/cps0.5", "phi0.8/seasonal"),
    "per period: Y undamped, Q/M damped 0.9 (mult, cr 0.95)": per_frequency({
        1: ("add/cr0.95/cps0.05", "phi1/seasonal"), 4: ("mult/cr0.95/cps0.05", "phi0.9/seasonal"),
        12: ("mult/cr0.95/cps0.05", "phi0.9/seasonal")}),
    "evidence of add/mult (cps 0.05), damped 0.9": by_evidence(["add/cps0.05", "mult/cps0.05"], "phi0.9/seasonal"),
    "evidence of mult x 3 cps, damped 0.9": by_evidence(["mult/cps0.005", "mult/cps0.05", "mult/cps0.5"],
                                                        "phi0.9/seasonal"),
    "evidence of add/mult x 3 cps, damped 0.9": by_evidence(
        ["%s/cps%g" % (m, c) for m in ("add", "mult") for c in (0.005, 0.05, 0.5)], "phi0.9/seasonal"),
    "backtest (6) of mult cr0.95 x 5 dampings": by_backtest(["mult/cr0.95/cps0.05"], DAMPED, None),
    "backtest (6) of mult cr0.95 cps 0.05/0.5 x 5 dampings": by_backtest(
        ["mult/cr0.95/cps0.05", "mult/cr0.95/cps0.5"], DAMPED, None),
})

PER_PERIOD = per_frequency({1: ("add/cr0.95/cps0.05", "phi1/seasonal"), 4: ("mult/cr0.95/cps0.05", "phi0.9/seasonal"),
                            12: ("mult/cr0.95/cps0.05", "phi0.9/seasonal")})
BACKTEST_DAMPING = by_backtest(["mult/cr0.95/cps0.05"], DAMPED, None)
RULES.update({
    "per period, kept positive by the level": kept_positive(PER_PERIOD),
    "per period, kept positive by log damped 0.8": kept_positive(PER_PERIOD, "phi0.8/seasonal", "log/cps0.05"),
    "backtest (6) of mult cr0.95 x 5 dampings, kept positive by the level": kept_positive(BACKTEST_DAMPING),
    "current default, kept positive by the level": kept_positive(fixed("add/cps0.05", "phi1/seasonal")),
})

# Styles: a structure with the extrapolation that suits it. 'trend': changepoints over the first
# 95%, prior scale 0.05, the trend carried on (damped 0.9 with a season); 'level': the same with
# a prior scale of 0.5 (the trend follows the latest level) and its last level carried.
TREND_Y = ("add/cr0.95/cps0.05", "phi1/seasonal")
FLEX_Y = ("add/cps0.5", "phi1/seasonal")
LEVEL_Y = ("add/cr0.95/cps0.5", "phi0/seasonal")
TREND_S = ("mult/cr0.95/cps0.05", "phi0.9/seasonal")
LEVEL_S = ("mult/cr0.95/cps0.5", "phi0/seasonal")
RULES.update({
    "fixed styles: Y trend, Q/M level": styles({1: [TREND_Y], 4: [LEVEL_S], 12: [LEVEL_S]}),
    "evidence between trend and level styles (Y: cps 0.05 or 0.5 carried)": styles(
        {1: [TREND_Y, FLEX_Y], 4: [TREND_S, LEVEL_S], 12: [TREND_S, LEVEL_S]}),
    "evidence (hold) between trend and level styles": styles(
        {1: [TREND_Y, FLEX_Y], 4: [TREND_S, LEVEL_S], 12: [TREND_S, LEVEL_S]}, kind="hold"),
    "backtest (6) between trend and level styles": styles(
        {1: [TREND_Y, FLEX_Y], 4: [TREND_S, LEVEL_S], 12: [TREND_S, LEVEL_S]}, how="backtest"),
    "backtest (3) between trend and level styles": styles(
        {1: [TREND_Y, FLEX_Y], 4: [TREND_S, LEVEL_S], 12: [TREND_S, LEVEL_S]}, how="backtest", cutoffs=3),
    "backtest (6) among Y trend/flexible/level, Q/M trend/level": styles(
        {1: [TREND_Y, FLEX_Y, LEVEL_Y], 4: [TREND_S, LEVEL_S], 12: [TREND_S, LEVEL_S]}, how="backtest"),
    "fixed styles: Y trend, Q/M level, evidence for Y": styles({1: [TREND_Y, FLEX_Y], 4: [LEVEL_S], 12: [LEVEL_S]}),
})

# Shrinkage towards the fixed styles: another style only when its backtest error is clearly
# smaller; and towards a damping of 0.9 after the evidence's structure.
RULES.update({
    "backtest (6) between styles, 20% margin towards the fixed style": styles(
        {1: [TREND_Y, FLEX_Y], 4: [LEVEL_S, TREND_S], 12: [LEVEL_S, TREND_S]}, how="backtest", margin=0.2),
    "backtest (6) between styles, 40% margin towards the fixed style": styles(
        {1: [TREND_Y, FLEX_Y], 4: [LEVEL_S, TREND_S], 12: [LEVEL_S, TREND_S]}, how="backtest", margin=0.4),
    "evidence 3x3, then damping by backtest (6), 20% margin towards 0.9": evidence_then_backtest(
        MODES_X_SCALES, DAMPED, "integrate", None, margin=0.2, default="phi0.9/seasonal"),
})
