// The ocean shaders with every parameter a scene may leave out left out:
// blocks built from the declarations file alone must set up and shade to
// finite numbers, and the parameters that have no usable zero say so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ocean/grid_file_writer.h"
#include "ocean/ocean_displacer.h"
#include "ocean_material_fixture.h"


using DeclaredDefaults = OceanTest;

TEST_F(DeclaredDefaults, OceanShaderSetsUpFromDeclaredDefaultsAlone)
{
    auto block = declared_block("zel_ocean_shader");
    ASSERT_EQ(block.size(), sizeof(ocean_params));
    ocean_params p;
    std::memcpy(&p, block.data(), sizeof p);
    ocean_record r{};
    ASSERT_EQ(ocean_setup(&p, &r), 1) << "a parameter left out is refused";
    EXPECT_TRUE(testhost::texts("error").empty());
    EXPECT_TRUE(std::isfinite(r.sigma_subgrid) && r.sigma_subgrid > 0);
    EXPECT_TRUE(std::isfinite(r.sigma_resolved) && r.sigma_resolved > 0);
    EXPECT_EQ(r.glitter_max, 1.0f);
    for (int b = 0; b < 3; ++b) {
        EXPECT_TRUE(std::isfinite(r.water_leaving[b])) << b;
        EXPECT_GT(r.ior[b], 1.0f) << b;
    }
}

TEST_F(DeclaredDefaults, DisplacerWithoutAScaleDisplacesOneGridUnitPerSceneUnit)
{
    auto block = declared_block("zel_ocean_displacer");
    ASSERT_EQ(block.size(), sizeof(ocean_displacer_params));
    ocean_displacer_params p;
    std::memcpy(&p, block.data(), sizeof p);
    EXPECT_EQ(p.scale, 1.0f);

    gridfile::Content c;
    c.nx = 2;
    c.ny = 2;
    c.samples = {1, 2, 3, 4};
    write_temp_file("defaults.0001.ktg", gridfile::encode(c, gridfile::Variant::native));
    const std::string base = temp_path("defaults");
    p.base_name = base.c_str();
    miBoolean request = miFALSE;
    zel_ocean_displacer_init(nullptr, nullptr, &request);
    testhost::State s;
    s.camera.frame = 1;
    zel_ocean_displacer_init(s.get(), &p, nullptr);
    // Grid x = world x, grid y = -world z: the sample at (1, 0), then (1, 1).
    const struct {
        float wx, wz, expected;
    } cases[] = {{1, 0, 2}, {1, -1, 4}, {0.5f, 0, 1.5f}};
    for (const auto &k : cases) {
        testhost::State at;
        at->point = testhost::world_point_to_internal({k.wx, 0, k.wz});
        float area[4] = {0, 0, 0, 0};
        zel_ocean_displacer(area, at.get(), &p);
        EXPECT_NEAR(area[0], k.expected, 1e-5) << k.wx << " " << k.wz;
    }
    zel_ocean_displacer_exit(nullptr, nullptr);
}
