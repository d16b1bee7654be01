// The native core's entry points as the Python modules call them, and the choice, when a module is
// imported, of the instruction set they run with.
//
// The modules carry the core twice: compiled for any x86-64 CPU, and compiled with AVX2 and FMA
// (when the compiler can; see CMakeLists.txt). Each copy is merged into one object whose symbols
// are all local but its accessor below, so that neither copy's inline functions (Eigen's kernels
// among them) can stand in for the other's at link time. A module asks select_entry_points() for
// one copy when it is imported and registers that copy's functions.
#pragma once

#include <utility>
#include <vector>

#include "model_data.hpp"
#include "refits.hpp"
#include "result.hpp"
#include "second_order.hpp"
#include "smoothing.hpp"
#include "types.hpp"

namespace morvane {

/// The functions a Python module registers, from one compiled copy of the core. Each takes the
/// model's inputs as one record of views (ModelInputs) and `params`, with the solvers' default
/// settings.
struct EntryPoints {
    const char* instruction_set;  ///< "avx2" (with FMA) or "portable"
    OptimizeResult (*optimize)(const ModelInputs&, Vector params, bool verbose);
    OptimizeResult (*newton)(const ModelInputs&, Vector params, bool verbose);
    std::pair<double, Vector> (*minus_log_posterior_and_gradient)(const ModelInputs&,
                                                                  const VectorView& params,
                                                                  bool include_l1_prior);
    SecondOrderResult (*second_order_fit)(const ModelInputs&, Vector params, bool verbose);
    Derivatives (*second_order_derivatives)(const ModelInputs&, const Vector& params);
    PosteriorApproximation (*second_order_posterior)(const ModelInputs&, const Vector& params);
    /// The refits of one prepared series' windows (refits.hpp), with the given options.
    std::vector<RefitOutcome> (*refit_windows)(const DesignInputs&, const std::vector<WindowFit>&,
                                               const RefitOptions&);
    /// The smoothing recursions of the classical methods (smoothing.hpp).
    SmoothingResult (*exponential_smoothing)(const VectorView& z, const VectorView& alpha,
                                             const VectorView& beta, const VectorView& phi,
                                             double level0, double slope0, bool with_slope);
    SeasonalSmoothingResult (*holt_winters_smoothing)(const VectorView& y, const VectorView& alpha,
                                                      const VectorView& beta, const VectorView& phi,
                                                      const VectorView& gamma, double level0,
                                                      double slope0, const VectorView& indices,
                                                      bool multiplicative);
};

/// The core compiled for any x86-64 CPU.
EntryPoints portable_entry_points();

/// The core compiled with AVX2 and FMA; only in builds that have it (MORVANE_HAS_AVX2_CORE).
EntryPoints avx2_entry_points();

/// The copy this process runs: the AVX2 one where the build has it and the CPU has AVX2 and FMA,
/// unless the environment variable MORVANE_PORTABLE is set (to anything but "" or "0").
EntryPoints select_entry_points();

}  // namespace morvane
