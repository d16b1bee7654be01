// libFuzzer target: the native entry points on whatever a caller could hand them.
//
// The input bytes decide every size (observations, changepoints, seasonalities and their orders,
// data columns, the length of each vector, the shape of each matrix), which entries hold special
// values (NaN, infinities, zeros, the extremes of double), the trend kind and the scalar prior
// scales. Sizes agree with each other unless the input asks for a mismatch, so that short inputs
// reach the numerical code and the optimizers rather than stopping at the first check; bytes that
// run out read as zeros, which describe a small, valid problem.
//
// Each input runs seasonality_matrix, changepoint_matrix, validate_inputs (on matrices that now
// and then do not fit the vectors), the model-data builder under one of its rules, the core
// objective and Hessian on what it built (with params and gradients of whatever length, on a
// prefix of the rows, with other prior scales), the raw-input objective, optimize, newton, the
// second-order solver and its derivatives, the refits of windows of the rows over one design
// (any first row and length, inputs of any length, one or two threads), and the classical
// methods' smoothing recursions on the values (parameter vectors of one length or not, any
// starting states, an empty season now and then); the solvers with a small iteration cap passed at run
// time (SETTINGS below), so that an input whose fit never converges still takes milliseconds.
// The
// only exceptions allowed out of them are std::invalid_argument and std::bad_alloc; anything else
// terminates, and so does a result that breaks its own invariants. Out-of-bounds access, use after
// free, leaks and undefined behaviour are the sanitizers' to report.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "optimize/design.hpp"
#include "optimize/lbfgsb.hpp"
#include "optimize/model_data.hpp"
#include "optimize/newton.hpp"
#include "optimize/objective.hpp"
#include "optimize/objective_py.hpp"
#include "optimize/refits.hpp"
#include "optimize/second_order.hpp"
#include "optimize/settings.hpp"
#include "optimize/smoothing.hpp"
#include "optimize/validate.hpp"

namespace {

using morvane::Derivatives;
using morvane::Index;
using morvane::Matrix;
using morvane::MatrixView;
using morvane::ModelData;
using morvane::ModelInputs;
using morvane::OptimizeResult;
using morvane::SecondOrderResult;
using morvane::Vector;

// Every solver stops after this many iterations here.
constexpr int FUZZ_MAX_ITERATIONS = 50;

struct FuzzSettings {
    morvane::LbfgsbSettings lbfgsb;
    morvane::NewtonSettings newton;
    morvane::SecondOrderSettings second_order;

    FuzzSettings() {
        lbfgsb.max_iterations = FUZZ_MAX_ITERATIONS;
        newton.max_iterations = FUZZ_MAX_ITERATIONS;
        second_order.max_iterations = FUZZ_MAX_ITERATIONS;
    }
};

const FuzzSettings SETTINGS;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// Values that stress the arithmetic: non-finite, signed zeros, the extremes of double, and values
// whose exp overflows or underflows.
constexpr double SPECIAL_VALUES[] = {
    NAN_VALUE, -NAN_VALUE, INF, -INF, 0.0, -0.0,
    std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
    std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
    1e300, -1e300, 1e-300, 710.0, -750.0, 1e8, -1e8, 1.0, -1.0, 0.5};
constexpr int N_SPECIAL = static_cast<int>(sizeof(SPECIAL_VALUES) / sizeof(SPECIAL_VALUES[0]));

// Fourier orders beyond the valid 1 ... 4: zero, negative, and so large that the design matrix
// would exceed its 32-bit column count (refused before anything is allocated). Orders that are
// valid but merely huge are left out: they ask, legitimately, for gigabytes.
constexpr int SPECIAL_ORDERS[] = {0, -1, INT_MIN, INT_MAX, (INT_MAX / 2) + 1};
constexpr int N_SPECIAL_ORDERS = static_cast<int>(sizeof(SPECIAL_ORDERS) / sizeof(SPECIAL_ORDERS[0]));

constexpr int SPECIAL_TRENDS[] = {-1, 3, INT_MIN, INT_MAX};

constexpr Index MAX_OBSERVATIONS = 40;
constexpr Index MAX_CHANGEPOINTS = 5;
constexpr Index MAX_SEASONALITIES = 3;
constexpr Index MAX_DATA_COLUMNS = 3;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The input's bytes, read front to back; past the end every byte reads as 0.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t next() { return position_ < size_ ? data_[position_++] : 0; }

    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w = (w << 8) | next();
        }
        return w;
    }

    // An integer in [lo, hi] (hi - lo below 2^32), lo when the bytes have run out.
    template <typename Int>
    Int in_range(Int lo, Int hi) {
        const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
        const std::uint64_t raw = span <= 256 ? next() : word();
        return static_cast<Int>(lo + static_cast<Int>(raw % span));
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data, size) { state_ = data_.word(); }

    // Mostly `expected`; now and then a length that disagrees with it.
    Index size_near(Index expected) {
        const auto choice = data_.next();
        if (choice < 224) {
            return expected;
        }
        switch (choice % 5) {
            case 0: return 0;
            case 1: return expected > 0 ? expected - 1 : 1;
            case 2: return expected + 1;
            case 3: return expected + 2;
            default: return 1;
        }
    }

    Index count(Index max) { return data_.in_range<Index>(0, max); }

    // One value in [lo, hi], or now and then a special value.
    double scalar(double lo, double hi) {
        const auto choice = data_.next();
        if (choice >= 256 - N_SPECIAL) {
            return SPECIAL_VALUES[choice - (256 - N_SPECIAL)];
        }
        return uniform(lo, hi);
    }

    // `size` values in [lo, hi] (increasing if `sorted`), with up to three entries replaced by
    // special values.
    Vector vector(Index size, double lo, double hi, bool sorted = false) {
        Vector v(size);
        for (Index i = 0; i < size; ++i) {
            v[i] = uniform(lo, hi);
        }
        if (sorted) {
            std::sort(v.data(), v.data() + v.size());
        }
        const int n_special = data_.in_range<int>(0, 3);
        for (int s = 0; s < n_special && size > 0; ++s) {
            const Index at = data_.in_range<Index>(0, size - 1);
            v[at] = SPECIAL_VALUES[data_.in_range<int>(0, N_SPECIAL - 1)];
        }
        return v;
    }

    // `size` entries, each one of `choices`, with up to two entries replaced by special values.
    Vector pick(Index size, std::initializer_list<double> choices) {
        Vector v(size);
        const auto n = static_cast<std::uint64_t>(choices.size());
        for (Index i = 0; i < size; ++i) {
            v[i] = choices.begin()[next() % n];
        }
        const int n_special = data_.in_range<int>(0, 2);
        for (int s = 0; s < n_special && size > 0; ++s) {
            const Index at = data_.in_range<Index>(0, size - 1);
            v[at] = SPECIAL_VALUES[data_.in_range<int>(0, N_SPECIAL - 1)];
        }
        return v;
    }

    Matrix matrix(Index rows, Index cols, double lo, double hi) {
        Matrix m(rows, cols);
        for (Index c = 0; c < cols; ++c) {
            m.col(c) = vector(rows, lo, hi);
        }
        return m;
    }

    int order() {
        const auto choice = data_.next();
        if (choice >= 256 - N_SPECIAL_ORDERS) {
            return SPECIAL_ORDERS[choice - (256 - N_SPECIAL_ORDERS)];
        }
        return 1 + choice % 4;
    }

    int trend() {
        const auto choice = data_.next();
        return choice >= 252 ? SPECIAL_TRENDS[choice - 252] : choice % 3;
    }

    std::uint8_t byte() { return data_.next(); }
    bool flag() { return (data_.next() & 1) != 0; }

private:
    // splitmix64: the ordinary values come from a generator seeded by the input, so that a few
    // bytes describe a whole data set.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    double uniform(double lo, double hi) {
        const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;
        return lo + (hi - lo) * unit;
    }

    Bytes data_;
    std::uint64_t state_ = 0;
};

// A matrix handed over as a view whose columns lie further apart than its rows, as a slice of a
// larger Fortran-ordered array is. The padding rows hold NaN.
struct StridedMatrix {
    Matrix storage;
    Index rows;
    Index cols;
    MatrixView view() const { return storage.topRows(rows); }
};

StridedMatrix strided(const Matrix& m, bool pad) {
    const Index padding = pad ? 3 : 0;
    StridedMatrix s{Matrix::Constant(m.rows() + padding, m.cols(), NAN_VALUE), m.rows(), m.cols()};
    s.storage.topRows(m.rows()) = m;
    return s;
}

// A problem as a caller might pass it: every argument of the three exported functions.
struct Problem {
    Vector params;
    Vector t;
    Vector changepoints_t;
    Vector t_seasonality;
    Vector y_scaled;
    double sigma_obs_prior_scale;
    double sigma_k;
    double sigma_m;
    Vector sigmas;
    Vector s_m;
    Vector cap_scaled;
    int trend_indicator;
    double changepoint_prior_scale;
    std::vector<int> fourier_orders;
    std::vector<double> seasonality_periods;
    StridedMatrix conditions;
    StridedMatrix data_columns;
    bool include_l1_prior;
};

Problem make_problem(Input& in) {
    Problem p;
    const Index T = in.count(MAX_OBSERVATIONS) + 1;
    const Index S = in.count(MAX_CHANGEPOINTS);
    const Index n_seasonalities = in.count(MAX_SEASONALITIES);
    for (Index i = 0; i < n_seasonalities; ++i) {
        p.fourier_orders.push_back(in.order());
    }
    // Now and then one period fewer or more than there are orders.
    const Index n_periods = in.size_near(n_seasonalities);
    for (Index i = 0; i < n_periods; ++i) {
        p.seasonality_periods.push_back(in.scalar(0.5, 400.0));
    }
    Index K = 0;
    for (const int order : p.fourier_orders) {
        K += order >= 1 && order <= 4 ? 2 * Index{order} : 0;
    }

    p.t = in.vector(in.size_near(T), 0.0, 1.0, true);
    p.changepoints_t = in.vector(S, 0.0, 1.0);
    p.t_seasonality = in.vector(in.size_near(T), -50.0, 500.0);
    p.y_scaled = in.vector(in.size_near(T), -1.0, 2.0);

    // Conditions: none, one column per seasonality, or a shape that fits neither.
    switch (in.byte() % 8) {
        case 0:
        case 1:
            p.conditions = strided(Matrix(0, 0), false);
            break;
        case 6:
            p.conditions = strided(Matrix(in.size_near(T), in.size_near(n_seasonalities)), false);
            p.conditions.storage.setConstant(1.0);
            break;
        default: {
            Matrix c(T, n_seasonalities);
            for (Index col = 0; col < c.cols(); ++col) {
                c.col(col) = in.pick(T, {0.0, 1.0, 0.5});
            }
            p.conditions = strided(c, in.flag());
        }
    }
    const Index n_data = in.count(MAX_DATA_COLUMNS);
    const Index data_rows = n_data > 0 ? in.size_near(T) : in.size_near(0);
    p.data_columns = strided(in.matrix(data_rows, n_data, -1.0, 1.0), in.flag());
    if (n_data > 0 && data_rows == T) {
        K += n_data;
    }

    p.sigma_obs_prior_scale = in.scalar(0.1, 5.0);
    p.sigma_k = in.scalar(0.5, 10.0);
    p.sigma_m = in.scalar(0.5, 10.0);
    p.changepoint_prior_scale = in.scalar(0.01, 1.0);
    p.sigmas = in.vector(in.size_near(K), 0.5, 10.0);
    switch (in.byte() % 4) {
        case 0: p.s_m = Vector(0); break;
        case 1: p.s_m = Vector::Zero(in.size_near(K)); break;
        case 2: p.s_m = Vector::Ones(in.size_near(K)); break;
        default: p.s_m = in.pick(in.size_near(K), {0.0, 1.0}); break;
    }
    p.trend_indicator = in.trend();
    p.cap_scaled = in.vector(p.trend_indicator == morvane::LOGISTIC_TREND ? in.size_near(T) : in.count(2),
                             1.0, 3.0);

    // [k, m, delta(S), beta(K), zeta], of the right length unless the input says otherwise.
    const Index n_params = in.size_near(S + K + 3);
    p.params = in.vector(n_params, -1.0, 1.0);
    if (n_params == S + K + 3) {
        p.params[n_params - 1] = in.scalar(-3.0, 0.5);  // zeta
    }
    p.include_l1_prior = in.flag();
    return p;
}

void print_vector(const char* name, const Vector& v) {
    std::fprintf(stderr, "%s (%ld):", name, static_cast<long>(v.size()));
    for (Index i = 0; i < v.size(); ++i) {
        std::fprintf(stderr, " %.17g", v[i]);
    }
    std::fprintf(stderr, "\n");
}

void print_matrix(const char* name, const StridedMatrix& m) {
    std::fprintf(stderr, "%s (%ldx%ld, column by column):\n", name, static_cast<long>(m.rows),
                 static_cast<long>(m.cols));
    for (Index c = 0; c < m.cols; ++c) {
        print_vector("  column", m.storage.col(c).head(m.rows));
    }
}

// With MORVANE_FUZZ_DESCRIBE set, each input's problem is written to stderr: the way to turn a
// reported input into a regression test.
void describe(const Problem& p) {
    print_vector("params", p.params);
    print_vector("t", p.t);
    print_vector("changepoints_t", p.changepoints_t);
    print_vector("t_seasonality", p.t_seasonality);
    print_vector("y_scaled", p.y_scaled);
    std::fprintf(stderr, "sigma_obs_prior_scale %.17g sigma_k %.17g sigma_m %.17g\n",
                 p.sigma_obs_prior_scale, p.sigma_k, p.sigma_m);
    print_vector("sigmas", p.sigmas);
    print_vector("s_m", p.s_m);
    print_vector("cap_scaled", p.cap_scaled);
    std::fprintf(stderr, "trend_indicator %d changepoint_prior_scale %.17g include_l1_prior %d\n",
                 p.trend_indicator, p.changepoint_prior_scale, p.include_l1_prior ? 1 : 0);
    std::fprintf(stderr, "fourier_orders:");
    for (const int order : p.fourier_orders) {
        std::fprintf(stderr, " %d", order);
    }
    std::fprintf(stderr, "\n");
    print_vector("seasonality_periods",
                 Eigen::Map<const Vector>(p.seasonality_periods.data(),
                                          static_cast<Index>(p.seasonality_periods.size())));
    print_matrix("seasonality_conditions", p.conditions);
    print_matrix("data_columns", p.data_columns);
}

void print_result(const char* name, const OptimizeResult& result) {
    std::fprintf(stderr, "%s: status %d (%s), %d iterations, %zu trace entries\n", name,
                 result.status, result.status_message.c_str(), result.n_iterations,
                 result.loss_trace.size());
    print_vector("  params", result.params);
}

const bool DESCRIBE = std::getenv("MORVANE_FUZZ_DESCRIBE") != nullptr;

// Runs `call`; only the two exceptions that bad input or a failed allocation may raise get out of
// the entry points, and they end the step. Returns whether the call returned normally.
template <typename Call>
bool allowed(Call&& call) {
    try {
        std::forward<Call>(call)();
        return true;
    } catch (const std::invalid_argument&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

void check_result(const OptimizeResult& result, const Problem& p, bool newton) {
    constexpr int MAX_ITERATIONS = FUZZ_MAX_ITERATIONS;
    if (DESCRIBE) {
        print_result(newton ? "newton" : "optimize", result);
    }
    if (result.params.size() != p.params.size()) {
        broken("an optimizer returned params of another length than it was given");
    }
    if (newton ? result.status != 0 && result.status != -2 : result.status < 0 || result.status > 2) {
        broken("an optimizer returned a status it does not document");
    }
    if (result.n_iterations < 0 || result.n_iterations > MAX_ITERATIONS) {
        broken("an optimizer counted iterations outside 0 ... MAX_ITERATIONS");
    }
    // The trace falls strictly (a NaN can only be its first and only entry).
    for (std::size_t i = 1; i < result.loss_trace.size(); ++i) {
        if (!(result.loss_trace[i] < result.loss_trace[i - 1])) {
            broken("an optimizer's loss trace does not fall strictly");
        }
    }
    if (newton && result.loss_trace.size() != static_cast<std::size_t>(result.n_iterations) + 1 &&
        result.loss_trace.size() != static_cast<std::size_t>(result.n_iterations) + 2) {
        broken("newton's loss trace is not one entry per accepted step plus the start");
    }
}
void check_second_order(const SecondOrderResult& result, const Problem& p) {
    if (DESCRIBE) {
        std::fprintf(stderr, "second_order: status %d (%s), %d iterations, objective %.17g, optimality %.17g\n",
                     result.status, result.status_message.c_str(), result.n_iterations,
                     result.objective, result.optimality);
        print_vector("  params", result.params);
    }
    if (result.params.size() != p.params.size()) {
        broken("the second-order solver returned params of another length than it was given");
    }
    if (result.status < 0 || result.status > 2) {
        broken("the second-order solver returned a status it does not document");
    }
    if (result.n_iterations < 0 || result.n_iterations > FUZZ_MAX_ITERATIONS) {
        broken("the second-order solver counted iterations outside 0 ... MAX_ITERATIONS");
    }
    // Status 0 is a verified optimum: a finite objective and a decrement below the tolerance.
    if (result.status == 0 &&
        !(std::isfinite(result.objective) &&
          result.optimality <= SETTINGS.second_order.decrement_tolerance *
                                   std::max(1.0, std::abs(result.objective)))) {
        broken("the second-order solver reported status 0 without a verified optimum");
    }
}

// Up to three windows of the problem's rows over one design, each a run of rows (in range or not)
// with the problem's inputs cut to it (or to a length that disagrees), fitted on one or two threads
// under either policy.
void check_refits(Input& in, const Problem& p, const MatrixView& conditions, const MatrixView& data_columns) {
    const Index n_windows = in.count(3);
    const Index T = p.t_seasonality.size();
    std::deque<Vector> storage;  // the windows view its entries, which never move
    const auto cut = [&](const Vector& v, Index first, Index rows) -> const Vector& {
        const Index from = std::clamp<Index>(first, 0, v.size());
        storage.push_back(v.segment(from, std::clamp<Index>(in.size_near(rows), 0, v.size() - from)));
        return storage.back();
    };
    std::vector<morvane::WindowFit> windows;
    for (Index w = 0; w < n_windows; ++w) {
        const Index first = in.count(3) - (in.flag() && in.flag() ? 1 : 0);
        const Index rows = in.size_near(std::max<Index>(T - first, 0)) - in.count(3);
        const Vector& t = cut(p.t, first, rows);
        const Vector& y = cut(p.y_scaled, first, rows);
        const Vector& cap = cut(p.cap_scaled, first, rows);
        storage.push_back(in.vector(in.size_near(p.sigmas.size()), 0.5, 10.0));
        const Vector& sigmas = storage.back();
        // The problem's params, of the length it has or one that disagrees (padded with zeros).
        const Index n_start = in.size_near(p.params.size());
        storage.push_back(Vector::Zero(n_start));
        storage.back().head(std::min(n_start, p.params.size())) = p.params.head(std::min(n_start, p.params.size()));
        const Vector& start = storage.back();
        windows.push_back(morvane::WindowFit{
            morvane::WindowInputs{first, rows, t, p.changepoints_t, y, p.sigma_obs_prior_scale, p.sigma_k,
                                  p.sigma_m, sigmas, p.s_m, cap, p.trend_indicator,
                                  in.scalar(0.01, 1.0)},
            start});
    }
    morvane::RefitOptions options;
    options.lbfgsb = SETTINGS.lbfgsb;
    options.newton = SETTINGS.newton;
    options.second_order = SETTINGS.second_order;
    options.threads = 1 + static_cast<int>(in.count(1));
    options.policy = in.flag() ? morvane::RefitPolicy::LBFGS : morvane::RefitPolicy::SECOND_ORDER;
    options.newton_below = in.count(60);
    allowed([&] {
        const morvane::DesignInputs design{p.t_seasonality, p.fourier_orders, p.seasonality_periods, conditions,
                                           data_columns};
        const std::vector<morvane::RefitOutcome> outcomes = morvane::refit_windows(design, windows, options);
        if (outcomes.size() != windows.size()) {
            broken("refit_windows returned another number of outcomes than windows");
        }
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const morvane::RefitOutcome& outcome = outcomes[i];
            if (outcome.params.size() != windows[i].start.size()) {
                broken("a refit returned params of another length than its start");
            }
            if (outcome.runs < 1 || outcome.runs > 3 || outcome.optimizer < 0 || outcome.optimizer > 2) {
                broken("a refit reported runs or an optimizer it does not document");
            }
            if (!(outcome.objective == outcome.objective)) {
                broken("a refit reported a NaN objective (not finite must read as inf)");
            }
        }
    });
}

// The smoothing recursions on the problem's values: a few combinations (now and then none, or
// parameter vectors of other lengths), parameters and starting states with special values, up to
// 13 seasonal states (now and then none). Every result has one row per combination.
void check_smoothing(Input& in, const Problem& p) {
    const Index k = in.size_near(1 + in.count(5));
    const Vector alpha = in.vector(k, 0.0, 1.0);
    const Vector beta = in.vector(in.size_near(k), 0.0, 1.0);
    const Vector phi = in.vector(in.size_near(k), 0.5, 1.0);
    const Vector gamma = in.vector(in.size_near(k), 0.0, 1.0);
    const Vector indices = in.vector(in.size_near(1 + in.count(12)), 0.5, 1.5);
    const double level0 = in.scalar(-2.0, 2.0);
    const double slope0 = in.scalar(-1.0, 1.0);
    const bool with_slope = in.flag();
    const bool multiplicative = in.flag();
    const Index n = p.y_scaled.size();
    allowed([&] {
        const morvane::SmoothingResult out =
            morvane::exponential_smoothing(p.y_scaled, alpha, beta, phi, level0, slope0, with_slope);
        if (out.errors.rows() != k || out.errors.cols() != n || out.levels.size() != k || out.slopes.size() != k) {
            broken("exponential_smoothing returned arrays of other sizes than combinations x values");
        }
    });
    allowed([&] {
        const morvane::SeasonalSmoothingResult out = morvane::holt_winters_smoothing(
            p.y_scaled, alpha, beta, phi, gamma, level0, slope0, indices, multiplicative);
        if (out.errors.rows() != k || out.errors.cols() != n || out.path.rows() != k || out.path.cols() != n ||
            out.levels.size() != k || out.slopes.size() != k || out.seasons.rows() != k ||
            out.seasons.cols() != indices.size()) {
            broken("holt_winters_smoothing returned arrays of other sizes than its inputs give");
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const Problem p = make_problem(in);
    if (DESCRIBE) {
        describe(p);
    }
    const MatrixView conditions = p.conditions.view();
    const MatrixView data_columns = p.data_columns.view();
    const auto which = in.byte();

    Matrix x;
    const bool have_x = allowed([&] {
        x = morvane::seasonality_matrix(p.t_seasonality, p.fourier_orders, p.seasonality_periods,
                                        conditions, data_columns);
    });
    if (have_x && x.rows() != p.t_seasonality.size()) {
        broken("seasonality_matrix returned a matrix with another row count than t_seasonality");
    }
    Matrix A = morvane::changepoint_matrix(p.t, p.changepoints_t);
    if (A.rows() != p.t.size() || A.cols() != p.changepoints_t.size()) {
        broken("changepoint_matrix returned a matrix of the wrong shape");
    }
    // validate_inputs takes its matrices ready built; now and then they do not fit the vectors.
    if (!have_x || (which & 1) != 0) {
        x = in.matrix(in.size_near(p.t.size()), in.count(4), -1.0, 1.0);
    }
    if ((which & 2) != 0) {
        A = in.matrix(in.size_near(p.t.size()), in.size_near(p.changepoints_t.size()), 0.0, 1.0);
    }

    allowed([&] {
        morvane::validate_inputs(p.t, p.changepoints_t, A, x, p.y_scaled, p.sigma_obs_prior_scale,
                                 p.sigma_k, p.sigma_m, p.sigmas, p.s_m, p.changepoint_prior_scale);
    });
    const ModelInputs inputs{p.t,
                             p.changepoints_t,
                             p.t_seasonality,
                             p.y_scaled,
                             p.sigma_obs_prior_scale,
                             p.sigma_k,
                             p.sigma_m,
                             p.sigmas,
                             p.s_m,
                             p.cap_scaled,
                             p.trend_indicator,
                             p.changepoint_prior_scale,
                             p.fourier_orders,
                             p.seasonality_periods,
                             conditions,
                             data_columns};
    const morvane::ParamsRule rules[] = {morvane::ParamsRule::EXACT,
                                         morvane::ParamsRule::CHANGEPOINTS_FIRST,
                                         morvane::ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS};
    const morvane::ParamsRule rule = rules[in.byte() % 3];
    allowed([&] {
        const ModelData model = morvane::make_model_data(inputs, p.params.size(), rule);
        if (model.n_params() != p.params.size() || model.A.rows() != model.T || model.x.rows() != model.T) {
            broken("the model data do not fit the params they were checked against");
        }
        // The core on what was built: params and gradients of any length, the Hessian now and
        // then, a prefix of the rows (any count, in range or not) and other prior scales.
        const bool with_hessian = in.flag();
        Vector grad(in.size_near(p.params.size()));
        const auto evaluate = [&](const ModelData& on) {
            double value = 0.0;
            Matrix hessian;
            allowed([&] {
                morvane::evaluate_objective(on, p.params, p.include_l1_prior, value, grad,
                                            with_hessian ? &hessian : nullptr);
                if (with_hessian && (hessian.rows() != p.params.size() || hessian.cols() != p.params.size())) {
                    broken("the Hessian has another size than params");
                }
            });
        };
        evaluate(model);
        allowed([&] { evaluate(morvane::with_rows(model, in.size_near(model.T) - in.count(2))); });
        allowed([&] {
            evaluate(morvane::with_priors(model, in.vector(in.size_near(model.K), 0.5, 10.0),
                                          in.scalar(0.01, 1.0)));
        });
    });
    allowed([&] {
        const auto result =
            morvane::minus_log_posterior_and_gradient_py(inputs, p.params, p.include_l1_prior);
        if (result.second.size() != p.params.size()) {
            broken("the gradient has another length than params");
        }
    });

    // The optimizers are the slow part: each input runs one of them, or both.
    const int optimizers = (which >> 2) % 3;
    if (optimizers != 2) {
        allowed([&] {
            check_result(morvane::optimize(inputs, p.params, false, SETTINGS.lbfgsb), p, false);
        });
    }
    if (optimizers != 1) {
        allowed([&] {
            check_result(morvane::newton(inputs, p.params, false, SETTINGS.newton), p, true);
        });
    }
    if ((which & 16) != 0) {
        allowed([&] {
            check_second_order(
                morvane::second_order_fit(inputs, p.params, false, SETTINGS.second_order), p);
        });
    } else {
        allowed([&] {
            const Derivatives at = morvane::second_order_derivatives(inputs, p.params);
            if (at.gradient.size() != p.params.size() || at.hessian.rows() != p.params.size() ||
                at.hessian.cols() != p.params.size()) {
                broken("the second-order derivatives have another size than params");
            }
        });
    }
    check_refits(in, p, conditions, data_columns);
    check_smoothing(in, p);
    return 0;
}
