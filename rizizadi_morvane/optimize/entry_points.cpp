// One compiled copy of the core's entry points. Built once per instruction set, with
// MORVANE_ENTRY_POINTS naming the accessor it defines (portable_entry_points or avx2_entry_points);
// in the merged object of its copy, that accessor is the only symbol left global.
#include "entry_points.hpp"

#include "lbfgsb.hpp"
#include "newton.hpp"
#include "objective_py.hpp"

namespace morvane {

__attribute__((visibility("default"))) EntryPoints MORVANE_ENTRY_POINTS() {
    return EntryPoints{MORVANE_INSTRUCTION_SET, &optimize, &newton,
                       &minus_log_posterior_and_gradient_py, &second_order_fit,
                       &second_order_derivatives};
}

}  // namespace morvane
