/*
 * Chooses at run time which compiled copy of the core to use. It takes the AVX2 copy only when the
 * build has it, the CPU reports both AVX2 and FMA, and MORVANE_PORTABLE does not force the
 * portable copy.
 */
#include <cstdlib>
#include <cstring>

#include "entry_points.hpp"

namespace morvane {

EntryPoints select_entry_points() {
#if MORVANE_HAS_AVX2_CORE
    const char* portable = std::getenv("MORVANE_PORTABLE");
    const bool forced = portable != nullptr && std::strcmp(portable, "") != 0 &&
                        std::strcmp(portable, "0") != 0;
    // Called before the feature queries, which read the CPU data it sets up.
    __builtin_cpu_init();
    if (!forced && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return avx2_entry_points();
    }
#endif
    return portable_entry_points();
}

}  // namespace morvane
