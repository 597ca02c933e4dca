// zel_air_shader per call against two baselines measured in the same run:
// - trapezoid quadrature of the same ray (transmittance and single
//   scattering per light) with the fewest nodes that reach 1e-3 on the case
//   (found at set-up, against a fine quadrature; the shader's closed forms
//   are far inside that), plain or extrapolated, whichever is faster;
// - the floor of independent exp calls the closed forms need (and the
//   square root of the aerosol's phase), as std::exp calls and as the
//   shader's own four-lane exp.
// Eye rays with one or four lights; records molecules (0), aerosol (1) and
// aerosol with molecules_with_haze (2); finite and endless segments.
//
// Arguments of each case: lights, record, finite (0/1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "air/air_reference.h"
#include "air/air_shader.h"
#include "air/vector_exp.h"
#include "framework/binding.h"
#include "test_host/test_host.h"

namespace {

const double U = 2.0;
const miVector light_dirs[4] = {{0.3f, -0.8f, 0.4f}, {-0.5f, -0.3f, 0.2f}, {0.1f, -0.2f, -0.9f}, {0.7f, -0.6f, 0.0f}};
const miVector eye_dir = {0.4f, 0.15f, -0.8f};
const double eye_height = 50.0;     // metres above the ground
const double finite_length = 7000;  // metres, when the ray hits something
const double target = 1e-3;         // accuracy the quadrature must reach

struct Scene {
    air_params params{};
    std::vector<miTag> tags;
    testhost::State state;
    air_instance record{};
};

air_vector unit(const miVector &v)
{
    const double n = std::sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z);
    return {v.x / n, v.y / n, v.z / n};
}

void set_up(Scene &s, int lights, int record, bool finite)
{
    testhost::reset();
    DLL_SetModuleHandle(testhost::module_handle());
    s.tags.clear();
    for (int i = 0; i < lights; ++i) {
        testhost::add_light((miTag)(10 + i), light_dirs[i], {1.0f, 0.9f, 0.8f, 1.0f});
        s.tags.push_back((miTag)(10 + i));
    }
    air_params &p = s.params;
    p = air_params{};
    p.aerosol_on = record != 0;
    p.molecules_with_haze = record == 2;
    p.aerosol_distance = (float)(15000 * U);
    p.aerosol_height = (float)(1500 * U);
    p.aerosol_color = {0.8f, 1.0f, 1.2f, 1.0f};
    p.aerosol_peaking = 0.15f;
    p.scatter_exponent = 4.1f;
    p.sun_max = 1000.0f;
    p.sun_size = 1.0f;
    p.units_per_metre = (float)U;
    p.n_lights = lights;
    p.lights = s.tags.data();
    miBoolean request = miFALSE;
    zel_air_shader_init(nullptr, nullptr, &request);
    zel_air_shader_init(nullptr, &p, &request);
    air_setup(&p, &s.record);

    const air_vector d = unit(testhost::world_vector_to_internal(eye_dir));
    s.state->dir = {(float)d.x, (float)d.y, (float)d.z};
    s.state->org = testhost::world_point_to_internal({0.0f, (float)(U * eye_height), 0.0f});
    // The internal space is scaled by 2 against world space.
    s.state->dist = finite ? U * finite_length / 2.0 : 0.0;
}

// What the shader computes for the case, by quadrature with `intervals`
// (plain trapezoid, or two step sizes extrapolated): transmittance, then
// per light the scattering of each species it includes.
std::vector<double> quadrature(const air_instance &r, int lights, int record, bool finite, int intervals,
                               bool extrapolate)
{
    const airref::Layer mol = {r.molecular_height, {r.molecular_depth[0], r.molecular_depth[1], r.molecular_depth[2]}};
    const airref::Layer haze = {r.aerosol_height, {r.aerosol_depth[0], r.aerosol_depth[1], r.aerosol_depth[2]}};
    const double dy = unit(eye_dir).y;
    double S = finite ? finite_length : 0.0;
    if (S <= 0.0)
        S = 60.0 * std::max(mol.h, haze.h) / dy;
    const auto one = [&](const airref::Layer &layer, double y0, double dy_, double s) {
        if (extrapolate)
            return airref::integrate(layer, y0, dy_, S, s, intervals);
        airref::Result res = airref::trapezoid(layer, y0, dy_, S, s, intervals);
        for (double &t : res.T)
            t = std::exp(-t);
        return res;
    };
    std::vector<double> out;
    for (int i = 0; i < lights; ++i) {
        const double sy = -unit(light_dirs[i]).y;
        if (record == 2) {
            const airref::Layer layers[2] = {mol, haze};
            const double s[2] = {sy + 0.0001, sy + 0.001};
            airref::Mixed m;
            if (extrapolate) {
                m = airref::integrate_mixed(layers, s, eye_height, dy, S, intervals);
            } else {
                m = airref::trapezoid_mixed(layers, s, eye_height, dy, S, intervals);
                for (double &t : m.T)
                    t = std::exp(-t);
            }
            for (int b = 0; b < 3; ++b) {
                if (i == 0)
                    out.push_back(m.T[b]);
                out.push_back(m.scatter[0][b]);
                out.push_back(m.scatter[1][b]);
            }
            continue;
        }
        const airref::Result res = one(record ? haze : mol, eye_height, dy, sy + (record ? 0.001 : 0.0001));
        for (int b = 0; b < 3; ++b) {
            if (i == 0)
                out.push_back(res.T[b]);
            out.push_back(res.scatter[b]);
        }
        if (record == 1 && !finite) {
            // The molecular column an aerosol record adds to endless upward views.
            const airref::Result column = one(mol, 0.0, dy + 0.01, sy + 0.01);
            for (int b = 0; b < 3; ++b)
                out.push_back(column.scatter[b]);
        }
    }
    return out;
}

double worst_error(const std::vector<double> &got, const std::vector<double> &ref)
{
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::fabs(got[i] - ref[i]) / std::fabs(ref[i]));
    return worst;
}

// Fewest intervals reaching the target on the case: doubling, then bisection.
int fewest_intervals(const air_instance &r, int lights, int record, bool finite, bool extrapolate, double *error)
{
    const std::vector<double> ref = quadrature(r, lights, record, finite, 20000, true);
    const auto good = [&](int n) {
        return worst_error(quadrature(r, lights, record, finite, n, extrapolate), ref) <= target;
    };
    int hi = 1;
    while (!good(hi) && hi < (1 << 20))
        hi *= 2;
    int lo = hi / 2;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        (good(mid) ? hi : lo) = mid;
    }
    *error = worst_error(quadrature(r, lights, record, finite, hi, extrapolate), ref);
    return hi;
}

// The CSV reporter wants one set of counters on every benchmark: 0 where
// a counter does not apply.
void counters(benchmark::State &st, double intervals, double error, double exps, double roots, double shader_ns = 0,
              double floor_ns = 0, double vector_floor_ns = 0)
{
    st.counters["intervals"] = intervals;
    st.counters["error"] = error;
    st.counters["exp"] = exps;
    st.counters["sqrt"] = roots;
    st.counters["shader_ns"] = shader_ns;
    st.counters["floor_ns"] = floor_ns;
    st.counters["ratio"] = floor_ns > 0 ? shader_ns / floor_ns : 0;
    st.counters["vector_floor_ns"] = vector_floor_ns;
    st.counters["vector_ratio"] = vector_floor_ns > 0 ? shader_ns / vector_floor_ns : 0;
}

void BM_air_shader(benchmark::State &st)
{
    Scene s;
    set_up(s, (int)st.range(0), (int)st.range(1), st.range(2) != 0);
    for (auto _ : st) {
        miColor c = {0.2f, 0.3f, 0.4f, 1.0f};
        zel_air_shader(&c, s.state.get(), &s.params);
        benchmark::DoNotOptimize(c);
    }
    counters(st, 0, 0, 0, 0);
    zel_air_shader_exit(nullptr, nullptr);
}

void quadrature_bench(benchmark::State &st, bool extrapolate)
{
    Scene s;
    const int lights = (int)st.range(0), record = (int)st.range(1);
    const bool finite = st.range(2) != 0;
    set_up(s, lights, record, finite);
    double error = 0.0;
    const int n = fewest_intervals(s.record, lights, record, finite, extrapolate, &error);
    for (auto _ : st) {
        std::vector<double> v = quadrature(s.record, lights, record, finite, n, extrapolate);
        benchmark::DoNotOptimize(v.data());
    }
    counters(st, n, error, 0, 0);
    zel_air_shader_exit(nullptr, nullptr);
}

void BM_trapezoid(benchmark::State &st) { quadrature_bench(st, false); }
void BM_trapezoid_extrapolated(benchmark::State &st) { quadrature_bench(st, true); }

// The independent exp calls the closed forms cannot do without: per ray the
// density at the origin, the path integral's exponential (finite segments)
// and the three band transmittances; per light and band the light's slant
// depth at the near end for each species scattered, and on finite segments
// at the far end too (on an endless rising ray the light left at the far
// end is the band's transmittance, which the ray has anyway); with the
// aerosol record's molecular column (endless rays) per ray its three
// far-end lights, per light and band its slant; per light the aerosol's
// phase, d^1.5 = d sqrt(d): one sqrt (a pow here would cost more than the
// phase needs).
struct Floor {
    int exps = 0, roots = 0;
    std::vector<double> x;
    Floor(int lights, int record, bool finite)
    {
        const bool column = record == 1 && !finite;
        exps = 1 + (finite ? 1 : 0) + 3 + (column ? 3 : 0) + lights * 3 * (column ? 2 : 1) * (finite ? 2 : 1);
        roots = record == 1 ? lights : 0;
        x.resize(exps + roots + 3);  // room for whole groups of four
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = -0.05 - 0.37 * (double)i / (double)x.size();
    }
    double operator()(double shift) const
    {
        double sum = 0.0;
        for (int i = 0; i < exps; ++i)
            sum += std::exp(x[i] + shift);
        for (int i = 0; i < roots; ++i)
            sum += std::sqrt(1.5 - x[exps + i] - shift);
        return sum;
    }
    // The same exps four at a time with the shader's own vector exp.
    double vector(double shift) const;
};

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
double
vector_floor(const Floor &f, double shift)
{
    double sum = 0.0;
    const double *x = f.x.data();
    for (int i = 0; i < f.exps; i += 4) {
        double y[4];
        air_exp4(x[i] + shift, x[i + 1] + shift, x[i + 2] + shift, x[i + 3] + shift, y);
        const int n = f.exps - i < 4 ? f.exps - i : 4;
        for (int l = 0; l < n; ++l)
            sum += y[l];
    }
    for (int i = 0; i < f.roots; ++i)
        sum += std::sqrt(1.5 - x[f.exps + i] - shift);
    return sum;
}

double Floor::vector(double shift) const { return vector_floor(*this, shift); }

void BM_exp_floor(benchmark::State &st)
{
    const Floor floor((int)st.range(0), (int)st.range(1), st.range(2) != 0);
    double shift = 0.0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(floor(shift));
        shift = shift == 0.0 ? 1e-9 : 0.0;
    }
    counters(st, 0, 0, floor.exps, floor.roots);
}

// The renderer calls the shader makes on an eye ray with one light (its
// direction and origin to world space, the light's description and its
// direction to world space), through the library's bindings, answered by
// the test host (bench/air_zelray_calls.cpp: the same answered by zelray).
void BM_renderer_calls(benchmark::State &st)
{
    Scene s;
    set_up(s, 1, 0, false);
    miState *state = s.state.get();
    for (auto _ : st) {
        miVector w, o, org, ldir, wl;
        void *light = nullptr;
        mi_vector_to_world(state, &w, &state->dir);
        mi_point_to_world(state, &o, &state->org);
        mi_light_info(s.params.lights[0], &org, &ldir, &light);
        mi_vector_to_world(state, &wl, &ldir);
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(o);
        benchmark::DoNotOptimize(wl);
        benchmark::DoNotOptimize(light);
    }
    counters(st, 0, 0, 0, 0);
    zel_air_shader_exit(nullptr, nullptr);
}

// The shader and its floor in rounds: a short batch of each back to back
// (which goes first alternates), keeping each one's fastest batch. Batches
// are far shorter than the scheduler's slice, so the fastest of each ran
// undisturbed, and both see the same moments of the machine's other work.
void BM_shader_against_floor(benchmark::State &st)
{
    Scene s;
    set_up(s, (int)st.range(0), (int)st.range(1), st.range(2) != 0);
    const Floor floor((int)st.range(0), (int)st.range(1), st.range(2) != 0);
    constexpr int kCalls = 50;
    using clock = std::chrono::steady_clock;
    const auto shader_batch = [&] {
        const auto start = clock::now();
        for (int i = 0; i < kCalls; ++i) {
            miColor c = {0.2f, 0.3f, 0.4f, 1.0f};
            zel_air_shader(&c, s.state.get(), &s.params);
            benchmark::DoNotOptimize(c);
        }
        return std::chrono::duration<double, std::nano>(clock::now() - start).count() / kCalls;
    };
    const auto floor_batch = [&] {
        const auto start = clock::now();
        double shift = 0.0;
        for (int i = 0; i < kCalls; ++i) {
            benchmark::DoNotOptimize(floor(shift));
            shift = shift == 0.0 ? 1e-9 : 0.0;
        }
        return std::chrono::duration<double, std::nano>(clock::now() - start).count() / kCalls;
    };
    const auto vector_floor_batch = [&] {
        const auto start = clock::now();
        double shift = 0.0;
        for (int i = 0; i < kCalls; ++i) {
            benchmark::DoNotOptimize(floor.vector(shift));
            shift = shift == 0.0 ? 1e-9 : 0.0;
        }
        return std::chrono::duration<double, std::nano>(clock::now() - start).count() / kCalls;
    };
    double best_shader = 1e300, best_floor = 1e300, best_vector_floor = 1e300;
    bool shader_first = true;
    for (auto _ : st) {
        if (shader_first) {
            best_shader = std::min(best_shader, shader_batch());
            best_floor = std::min(best_floor, floor_batch());
        } else {
            best_floor = std::min(best_floor, floor_batch());
            best_shader = std::min(best_shader, shader_batch());
        }
        best_vector_floor = std::min(best_vector_floor, vector_floor_batch());
        shader_first = !shader_first;
    }
    counters(st, 0, 0, floor.exps, floor.roots, best_shader, best_floor, best_vector_floor);
    zel_air_shader_exit(nullptr, nullptr);
}

void cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"lights", "record", "finite"});
    for (int lights : {1, 4})
        for (int record : {0, 1, 2})
            for (int finite : {0, 1})
                b->Args({lights, record, finite});
}

void floor_cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"lights", "record", "finite"});
    for (int lights : {1, 4})
        for (int record : {0, 1})
            for (int finite : {0, 1})
                b->Args({lights, record, finite});
}

}  // namespace

BENCHMARK(BM_air_shader)->Apply(cases);
BENCHMARK(BM_exp_floor)->Apply(floor_cases);
BENCHMARK(BM_renderer_calls);
BENCHMARK(BM_shader_against_floor)->Apply(floor_cases)->Iterations(2000);
BENCHMARK(BM_trapezoid)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_trapezoid_extrapolated)->Apply(cases)->Unit(benchmark::kMicrosecond);
