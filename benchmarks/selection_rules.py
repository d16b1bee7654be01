"""The choice rules the selection study measures (default_selection_study.py evaluate), by name.

Structures are named 'mode/setting' as in ``default_selection_study.structures``; extrapolations
'phi<damping>/<residual continuation>' as in ``selection_prototype.variant_names``.
"""
from __future__ import annotations

from default_selection_study import by_backtest, by_evidence, evidence_then_backtest, fixed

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
