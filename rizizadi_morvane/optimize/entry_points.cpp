// One compiled copy of the core's entry points. Built once per instruction set, with
// MORVANE_ENTRY_POINTS naming the accessor it defines (portable_entry_points or avx2_entry_points);
// in the merged object of its copy, that accessor is the only symbol left global.
#include "entry_points.hpp"

#include "lbfgsb.hpp"
#include "newton.hpp"
#include "objective_py.hpp"
#include "refits.hpp"
#include "second_order.hpp"
#include "smoothing.hpp"

namespace morvane {

__attribute__((visibility("default"))) EntryPoints MORVANE_ENTRY_POINTS() {
    // The solvers with their default settings; the lambdas convert to plain function pointers.
    return EntryPoints{
        MORVANE_INSTRUCTION_SET,
        [](const ModelInputs& inputs, Vector params, bool verbose) {
            return optimize(inputs, std::move(params), verbose);
        },
        [](const ModelInputs& inputs, Vector params, bool verbose) {
            return newton(inputs, std::move(params), verbose);
        },
        &minus_log_posterior_and_gradient_py,
        [](const ModelInputs& inputs, Vector params, bool verbose) {
            return second_order_fit(inputs, std::move(params), verbose);
        },
        [](const ModelInputs& inputs, const Vector& params) {
            return second_order_derivatives(inputs, params);
        },
        [](const ModelInputs& inputs, const Vector& params) {
            return second_order_posterior(inputs, params);
        },
        [](const DesignInputs& design, const std::vector<WindowFit>& windows,
           const RefitOptions& options) { return refit_windows(design, windows, options); },
        &exponential_smoothing,
        &holt_winters_smoothing};
}

}  // namespace morvane
