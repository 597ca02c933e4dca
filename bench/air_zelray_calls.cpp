// The renderer calls the air shader makes on an eye ray with one light,
// answered by zelray's services module as in a render: its direction and
// origin to world space, the light's description and its direction to world
// space, through the library's bindings. The light query goes to a backend
// that looks the light up the way zelray's tracer does (tag table, kind,
// parameter block by index); bench/air_bench's BM_renderer_calls is the same
// against the test host the air benchmarks run on.
#include <benchmark/benchmark.h>

#include <vector>

#include "framework/binding.h"
#include "framework/host_interface.h"
#include "host/services.h"

namespace {

struct Lights final : zelray::Backend {
    struct Tag {
        bool light;
        std::size_t index;
    };
    std::vector<Tag> tags;
    std::vector<zelray::Vec3> directions;
    std::vector<miColor> blocks;
    zelray::Affine identity;

    miBoolean trace_eye(miColor *, miState *, const miVector &, const miVector &) override { return miFALSE; }
    miBoolean trace_reflection(miColor *, miState *, const miVector &) override { return miFALSE; }
    miBoolean trace_refraction(miColor *, miState *, const miVector &) override { return miFALSE; }
    miBoolean trace_environment(miColor *, miState *, const miVector &) override { return miFALSE; }
    miBoolean trace_transparent(miColor *, miState *) override { return miFALSE; }
    miBoolean trace_light(miColor *, miVector *, miScalar *, miState *, miTag) override { return miFALSE; }
    miBoolean light_info(miTag light, miVector *org, miVector *dir, void **params) override
    {
        if (light == 0 || light > tags.size() || !tags[light - 1].light)
            return miFALSE;
        if (org)
            *org = miVector{0, 0, 0};
        if (dir)
            *dir = directions[tags[light - 1].index].mi();
        if (params)
            *params = &blocks[tags[light - 1].index];
        return miTRUE;
    }
    const zelray::Affine *object_to_world(miTag) const override { return nullptr; }
    const zelray::Affine *world_to_object(miTag) const override { return nullptr; }
    const zelray::Affine &camera_to_world() const override { return identity; }
    const zelray::Affine &world_to_camera() const override { return identity; }
    int threads() const override { return 1; }
};

void BM_zelray_renderer_calls(benchmark::State &st)
{
    Lights lights;
    lights.tags = {{false, 0}, {true, 0}};
    lights.directions = {zelray::normalize(zelray::Vec3(0.3, -0.8, 0.4))};
    lights.blocks = {miColor{1.0f, 0.9f, 0.8f, 1.0f}};
    zelray::set_backend(&lights);
    DLL_SetModuleHandle(zelray::module_handle());
    miState state{};
    state.type = miRAY_EYE;
    state.dir = {0.4f, 0.15f, -0.8f};
    state.org = {0.0f, 100.0f, 0.0f};
    const miTag light = 2;
    for (auto _ : st) {
        miVector w, o, org, ldir, wl;
        void *block = nullptr;
        mi_vector_to_world(&state, &w, &state.dir);
        mi_point_to_world(&state, &o, &state.org);
        mi_light_info(light, &org, &ldir, &block);
        mi_vector_to_world(&state, &wl, &ldir);
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(o);
        benchmark::DoNotOptimize(wl);
        benchmark::DoNotOptimize(block);
    }
    zelray::set_backend(nullptr);
}

}  // namespace

BENCHMARK(BM_zelray_renderer_calls);
