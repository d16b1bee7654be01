// Time of one objective evaluation (core overload and split objective) against its floor, one
// streaming read of the changepoint and design matrices, at the sizes of a real fit.
//
// Each benchmark reports `floor_ratio`: the evaluation's time divided by the floor's, both measured
// in the same process on the same matrices.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "optimize/design.hpp"
#include "optimize/objective.hpp"
#include "optimize/split_objective.hpp"

namespace {

using morvane::Index;
using morvane::Matrix;
using morvane::Vector;

// A daily series of T observations with S changepoints and K = 2 * (weekly 3 + yearly n) columns.
struct Problem {
    Index T, S, K;
    Vector t, changepoints, days, y, cap, sigmas, s_m_additive, s_m_multiplicative, params;
    Matrix A, x;

    Problem(Index T_, Index S_, Index K_) : T(T_), S(S_), K(K_) {
        days = Vector::LinSpaced(T, 0.0, static_cast<double>(T - 1));
        t = days / days[T - 1];
        changepoints = Vector::LinSpaced(S, 0.8 / static_cast<double>(S), 0.8);
        y = (1.0 + t.array() + 0.1 * (days.array() * 0.9).sin()).matrix();
        cap = Vector::Constant(T, 3.0);
        const int yearly_order = static_cast<int>(K / 2 - 3);
        A = morvane::changepoint_matrix(t, changepoints);
        x = morvane::seasonality_matrix(days, {3, yearly_order}, {7.0, 365.25}, Matrix(0, 0),
                                        Matrix(0, 0));
        sigmas = Vector::Constant(K, 10.0);
        s_m_additive = Vector::Zero(K);
        s_m_multiplicative = Vector::Ones(K);
        params = Vector::Constant(S + K + 3, 0.01);
        params[0] = 1.0;
        params[1] = 0.5;
        params[S + K + 2] = -2.0;
    }
};

// One problem at a time, shared by the benchmarks of the same sizes (they are registered in order).
const Problem& problem(Index T, Index S, Index K) {
    static std::unique_ptr<Problem> current;
    if (!current || current->T != T || current->S != S || current->K != K) {
        current.reset();
        current = std::make_unique<Problem>(T, S, K);
    }
    return *current;
}

// The floor: one streaming read of every entry of A and x, the least any evaluation must do.
double floor_seconds(const Problem& p) {
    double best = INFINITY;
    for (int rep = 0; rep < 7; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        double sum = p.A.sum() + p.x.sum();
        benchmark::DoNotOptimize(sum);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

template <typename Evaluate>
void run(benchmark::State& state, const Problem& p, Evaluate evaluate) {
    const double floor = floor_seconds(p);
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(evaluate());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double per_evaluation = total / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = 1e3 * floor;
    state.counters["floor_ratio"] = per_evaluation / floor;
    state.counters["bytes"] = 8.0 * static_cast<double>(p.A.size() + p.x.size());
}

// Arguments: T, S, K, trend (0 linear, 1 logistic), multiplicative (0/1).
void BM_Objective(benchmark::State& state) {
    const Problem& p = problem(state.range(0), state.range(1), state.range(2));
    const int trend = static_cast<int>(state.range(3));
    const Vector& s_m = state.range(4) ? p.s_m_multiplicative : p.s_m_additive;
    Vector grad(p.params.size());
    run(state, p, [&] {
        double value = 0.0;
        morvane::minus_log_posterior_and_gradient(p.params, p.t, p.changepoints, p.A, p.x, p.y, 0.5,
                                                  5.0, 5.0, p.sigmas, s_m, p.cap, trend, 0.05, value,
                                                  grad, true);
        return value;
    });
}

void BM_SplitObjective(benchmark::State& state) {
    const Problem& p = problem(state.range(0), state.range(1), state.range(2));
    const Vector& s_m = state.range(4) ? p.s_m_multiplicative : p.s_m_additive;
    morvane::SplitObjective objective{p.t,     p.changepoints, p.A,   p.x,
                                      p.y,     0.5,            5.0,   5.0,
                                      p.sigmas, s_m,           p.cap, static_cast<int>(state.range(3)),
                                      0.05,    static_cast<int>(p.S), static_cast<int>(p.K), {}};
    const Vector z = morvane::split_params(p.params, static_cast<int>(p.S), static_cast<int>(p.K));
    Vector grad;
    run(state, p, [&] { return objective(z, grad); });
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const long T : {1000L, 10000L, 100000L, 1000000L}) {
        for (const long S : {25L, 100L}) {
            for (const long K : {26L, 60L}) {
                for (const long trend : {0L, 1L}) {
                    for (const long multiplicative : {0L, 1L}) {
                        b->Args({T, S, K, trend, multiplicative});
                    }
                }
            }
        }
    }
    b->ArgNames({"T", "S", "K", "logistic", "mult"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Objective)->Apply(sizes);
BENCHMARK(BM_SplitObjective)->Apply(sizes);

BENCHMARK_MAIN();
