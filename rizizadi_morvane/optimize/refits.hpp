// Refits of one prepared series at many windows and settings: what choosing a model's settings or
// weights costs. The design matrix of the series is built once (make_design); each window (a run
// of its rows, with its own times, values, changepoints and prior settings, as a fit of those rows
// alone has them) is a record over that matrix (with_window), and the windows are fitted in a
// native loop, on up to a given number of threads, each by the optimizer policy of the package's
// fits: the second-order solver, then, when it ends without a verified optimum, `optimize` from its
// point, then `newton`; the run with the lowest objective is kept.
//
// Each window starts from its own given point (the fit of the whole history, say), so its result
// does not depend on the other windows, on the number of threads or on the order they run in.
#pragma once

#include <string>
#include <vector>

#include "model_data.hpp"
#include "settings.hpp"
#include "types.hpp"

namespace morvane {

/// The ingredients of a prepared series' design matrix, as views of the caller's arrays.
struct DesignInputs {
    VectorView t_seasonality;                        ///< seasonal times of every row, T entries
    const std::vector<int>& fourier_orders;          ///< order of each seasonality
    const std::vector<double>& seasonality_periods;  ///< period of each seasonality
    MatrixView seasonality_conditions;               ///< T x (seasonalities), or empty
    MatrixView data_columns;                         ///< T x (data columns), or empty
};

/// make_design of the ingredients.
Design make_design(const DesignInputs& inputs);

/// One refit: a window and the point its fit starts from ([k, m, delta(S), beta(K), zeta] of the
/// window's S changepoints and the design's K columns).
struct WindowFit {
    WindowInputs window;
    VectorView start;
};

/// Which optimizers a refit runs, as the package's `optimizer` option names them.
enum class RefitPolicy {
    /// The second-order solver; when it ends with a status other than 0, `optimize` from its
    /// point, then, when that ends so too, `newton`.
    SECOND_ORDER,
    /// `newton` alone below `newton_below` rows; else `optimize`, then `newton` when it ends with
    /// a status other than 0.
    LBFGS,
};

/// The optimizers a RefitOutcome names.
enum RefitOptimizer : int { SECOND_ORDER_RUN = 0, OPTIMIZE_RUN = 1, NEWTON_RUN = 2 };

/// How the refits run.
struct RefitOptions {
    RefitPolicy policy = RefitPolicy::SECOND_ORDER;
    /// Under RefitPolicy::LBFGS, windows of fewer rows are fitted by `newton` alone. Not negative.
    Index newton_below = 100;
    /// Threads that fit windows at the same time (at most one per window). At least 1.
    int threads = 1;
    LbfgsbSettings lbfgsb;
    NewtonSettings newton;
    SecondOrderSettings second_order;
};

/// The kept run of one window's refit.
struct RefitOutcome {
    Vector params;               ///< its end point
    double objective = 0.0;      ///< minus log posterior there, Laplace term included (inf if not finite)
    int status = 0;              ///< its optimizer's status (0 converged)
    std::string status_message;  ///< human-readable form of status
    int n_iterations = 0;        ///< its optimizer's iterations
    int optimizer = SECOND_ORDER_RUN;  ///< RefitOptimizer of the kept run
    int runs = 0;                ///< optimizer runs made, the kept one among them
};

/// Throws std::invalid_argument naming the first field of `options` that breaks its rule (the
/// solvers' settings by check_settings).
void check_refit_options(const RefitOptions& options);

/// Fits every window of `design` from its start, after checking the options and then every window
/// in order (with_window's checks against the start's length; a message is prefixed with
/// "windows[i]: "), before any fit. One outcome per window, in order.
std::vector<RefitOutcome> refit_windows(const Design& design, const std::vector<WindowFit>& windows,
                                        const RefitOptions& options = {});

/// The same on a design built from its ingredients (make_design's checks first).
std::vector<RefitOutcome> refit_windows(const DesignInputs& design, const std::vector<WindowFit>& windows,
                                        const RefitOptions& options = {});

}  // namespace morvane
