// The sea surface material through the test host: which rays it leaves
// alone or passes on, the water body and glitter terms, and which trace
// runs for each secondary ray, in which direction and volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "framework/constants.h"
#include "ocean/fresnel_table.h"
#include "ocean/rough_table.h"
#include "ocean/sun_glitter.h"
#include "ocean_material_fixture.h"

namespace {

V3 v3(miVector a) { return {a.x, a.y, a.z}; }

// n must have unit length; its sign does not matter, because it enters twice.
V3 mirror(V3 d, V3 n) { return d + (-2 * dot(d, n)) * n; }

// Refraction by the ratio eta = n_in / n_out, n facing the ray.
bool refract(V3 d, V3 n, double eta, V3 *t)
{
    // c is the cosine of incidence and k the squared cosine of refraction. A negative k means
    // total reflection: the function returns false and leaves *t as it was. With unit d and n the
    // refracted direction has unit length too.
    const double c = -dot(d, n), k = 1 - eta * eta * (1 - c * c);
    if (k < 0)
        return false;
    *t = eta * d + (eta * c - std::sqrt(k)) * n;
    return true;
}

// A traced direction as recorded by the host, back in world space.
V3 world_dir(const testhost::TraceCall &c) { return unit(v3(testhost::internal_vector_to_world(c.dir))); }

// The three volumes and the light have different tags, so a ray traced in the wrong volume cannot
// pass by chance.
const miTag AIR = 11, WATER = 22, OTHER = 33, SUN = 7;
const miColor REFLECTED{0.2f, 0.3f, 0.4f, 1.0f};
// The alpha of 0.25 matters: it sets how much water body light a ray traced through the water
// takes away. See the expected sum in SecondaryRays.
const miColor REFRACTED{0.5f, 0.6f, 0.7f, 0.25f};
const miColor ENVIRONMENT{0.05f, 0.06f, 0.07f, 1.0f};

double band(const miColor &c, int b) { return b == 0 ? c.r : b == 1 ? c.g : c.b; }

// The colour is written even when the trace reports failure, so a shader that used the result of a
// failed trace would give a wrong sum. The lambda holds copies and can outlive the call.
testhost::TraceFn answer(miColor c, bool ok = true)
{
    return [c, ok](miColor *result, miState *, const miVector *) {
        *result = c;
        return ok ? miTRUE : miFALSE;
    };
}

}  // namespace

// The usual order in a test is to set params, add lights, call init to build the record, aim, and
// then shade. The helpers signed_cosine, water_body and glitter read the last aim and the current
// record, so expected values belong after both.
class OceanShading : public OceanTest {
protected:
    testhost::State st;
    ocean_params params = sea_params();
    // Element 0 is a decoy. i_lights = 1 makes this instance's lights start at the second element.
    miTag light_tags[2] = {99, SUN};
    V3 dir{}, normal{};

    void SetUp() override
    {
        OceanTest::SetUp();
        params.lights = light_tags;
        params.i_lights = 1;
        params.n_lights = 0;
    }

    // First the module init, then the instance init that builds the record. The record is a
    // snapshot, so changes to set-up values in params count only if made before this. A failed
    // ASSERT in here leaves init but not the calling test.
    void init()
    {
        miBoolean request = miFALSE;
        zel_ocean_shader_init(st.get(), nullptr, &request);
        zel_ocean_shader_init(st.get(), &params, nullptr);
        ASSERT_NE(ocean_shared_record(), nullptr);
    }

    // Asked for anew on each use, because fresh_host frees the record and a kept pointer would
    // dangle.
    const ocean_record *rec() { return ocean_shared_record(); }

    // Back to a fresh host between the cases of one test; the record goes
    // first, since the host frees every block it handed out.
    void fresh_host()
    {
        // params and st are not reset here. A case must set again the switches it depends on, and
        // n_lights keeps its last value.
        zel_ocean_shader_exit(nullptr, nullptr);
        testhost::reset();
        DLL_SetModuleHandle(testhost::module_handle());
    }

    // A ray and the normal facing it, in world space; back: hit from below.
    void aim(V3 d, V3 n, bool back)
    {
        // The world-space copies are kept for the expected values, while the state gets internal
        // space as the shader sees it. Both vectors are normalised again after the change of
        // space, in case it scales them.
        dir = unit(d);
        normal = unit(n);
        // This resets the ray type and, below, the marker, so a test that wants another type has
        // to set it after aiming.
        st->type = miRAY_EYE;
        st->dir = mv(unit(v3(testhost::world_vector_to_internal(mv(dir)))));
        st->normal = mv(unit(v3(testhost::world_vector_to_internal(mv(normal)))));
        st->inv_normal = back ? miTRUE : miFALSE;
        // From above the ray is in air with water on the far side. From below it is in water, and
        // the refraction volume is a third tag, so that it can be told from both.
        st->volume = back ? WATER : AIR;
        st->refraction_volume = back ? OTHER : WATER;
        st->dist = 3.0;
        st->marker = 0;
    }
    void aim_front() { aim({0.3, -0.8, 0.1}, {0.05, 1, -0.03}, false); }
    void aim_back() { aim({0.2, 0.9, -0.1}, {0.05, -1, 0.03}, true); }

    // One light starting at i_lights = 1 selects SUN. travel is the direction the light moves in,
    // so a sun in the sky has a negative y.
    void add_sun(V3 travel, miColor colour)
    {
        testhost::add_light(SUN, mv(travel), colour);
        params.n_lights = 1;
    }

    miColor shade(miBoolean *returned = nullptr)
    {
        // The result starts at values that are easy to recognise, so the tests can tell what the
        // shader left alone. Its alpha of 0.75 is expected to survive shading.
        miColor result{0.5f, 0.5f, 0.5f, 0.75f};
        const miBoolean ok = zel_ocean_shader(&result, st.get(), &params);
        if (returned)
            *returned = ok;
        return result;
    }

    // The normal faces the ray, so the plain dot product is negative on both sides. Flipping it
    // from below gives the sign the Fresnel table uses: straight down onto level water is -1,
    // straight up from below is +1.
    double signed_cosine() { return st->inv_normal ? -dot(normal, dir) : dot(normal, dir); }
    void fresnel(double f[3]) { fresnel_lookup(signed_cosine(), f, rec()); }

    // The water body's light from one light of world travel `l`.
    void water_body(V3 l, miColor colour, double u[3])
    {
        // l must have unit length, as -l.y then is the sine of the light's elevation, the share
        // falling on a level sea. Light travelling upwards adds nothing.
        for (int b = 0; b < 3; ++b)
            u[b] = l.y < 0 ? rec()->water_leaving[b] * ZEL_LIGHT_SCALE * band(colour, b) * -l.y : 0.0;
    }

    void glitter(V3 l, double g[3])
    {
        // This calls the real sun_glitter, so tests built on it check how the shader scales,
        // limits and adds glitter, not the glitter formula itself. The result is for a unit light,
        // before the factor 15 and the light's colour.
        const miVector n = mv(normal), d = mv(dir), lw = mv(unit(l));
        float out[3];
        sun_glitter(out, &n, &d, &lw, st->inv_normal ? -1 : 1, rec());
        for (int b = 0; b < 3; ++b)
            g[b] = out[b];
    }

    std::vector<std::string> kinds()
    {
        std::vector<std::string> out;
        for (const auto &c : testhost::trace_calls())
            out.push_back(c.kind);
        return out;
    }
};

// The tolerance is absolute near zero and relative for large values: with 1e-4 an expected 8.5 may
// be off by 0.00095. The arguments are evaluated more than once, so pass plain variables.
#define EXPECT_BANDS(result, expected, tol)                                             \
    do {                                                                                \
        EXPECT_NEAR((result).r, (expected)[0], (tol) * (1 + std::fabs((expected)[0]))); \
        EXPECT_NEAR((result).g, (expected)[1], (tol) * (1 + std::fabs((expected)[1]))); \
        EXPECT_NEAR((result).b, (expected)[2], (tol) * (1 + std::fabs((expected)[2]))); \
    } while (0)

TEST_F(OceanShading, LightAndShadowRaysAreLeftAlone)
{
    // There is a sun to shade with, so an unchanged result shows that the shader stopped because
    // of the ray type.
    add_sun({0.2, -1, 0}, {1, 1, 1, 1});
    init();
    for (miRay_type type : {miRAY_LIGHT, miRAY_SHADOW}) {
        aim_front();
        st->type = type;
        miBoolean ok = miFALSE;
        const miColor c = shade(&ok);
        EXPECT_EQ(ok, miTRUE);
        EXPECT_EQ(c.r, 0.5f);
        EXPECT_EQ(c.g, 0.5f);
        EXPECT_EQ(c.b, 0.5f);
        EXPECT_EQ(c.a, 0.75f);
        // The marker has to stay unset, or rays whose parent is this state would be taken for rays
        // spawned at an ocean hit.
        EXPECT_EQ(st->marker, 0);
        EXPECT_TRUE(testhost::trace_calls().empty());
    }
}

TEST_F(OceanShading, RaySpawnedAtAnOceanHitPassesThrough)
{
    // A reflected or refracted ray passes on when its parent carries the ocean marker, which keeps
    // one wave from shading another. The transparent trace is tried first and the environment
    // after it fails; the shader returns false when both fail. The last three rows each break one
    // condition and must shade as usual.
    const struct {
        const char *what;
        miRay_type type;
        bool has_parent;
        int parent_marker;
        bool transparent_ok, environment_ok;
        bool passes;
        miBoolean returned;
    } cases[] = {
        {"reflection grazing a wave", miRAY_REFLECT, true, OCEAN_MARKER, true, false, true, miTRUE},
        {"transparent trace fails", miRAY_REFLECT, true, OCEAN_MARKER, false, true, true, miTRUE},
        {"both fail", miRAY_REFRACT, true, OCEAN_MARKER, false, false, true, miFALSE},
        {"eye ray", miRAY_EYE, true, OCEAN_MARKER, true, true, false, miTRUE},
        {"parent was no ocean hit", miRAY_REFLECT, true, 5, true, true, false, miTRUE},
        {"no parent", miRAY_REFLECT, false, 0, true, true, false, miTRUE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_host();
        init();
        testhost::script_trace("transparent", answer({0.9f, 0.8f, 0.7f, 0.6f}, c.transparent_ok));
        testhost::script_trace("environment", answer(ENVIRONMENT, c.environment_ok));
        testhost::State parent;
        parent->marker = c.parent_marker;
        aim_front();
        st->type = c.type;
        st->parent = c.has_parent ? parent.get() : nullptr;
        miBoolean ok = miFALSE;
        const miColor result = shade(&ok);
        EXPECT_EQ(ok, c.returned);
        // The marker is set on the passing state as well, so a ray it spawns can recognise its
        // parent in turn.
        EXPECT_EQ(st->marker, OCEAN_MARKER);
        const auto transparent = testhost::trace_calls("transparent");
        if (!c.passes) {
            EXPECT_TRUE(transparent.empty());
            continue;
        }
        ASSERT_EQ(transparent.size(), 1u);
        // aim_front left WATER as the refraction volume. The passing ray does not enter the water,
        // so the shader must replace it with the current volume before tracing, and the state
        // keeps that value.
        EXPECT_EQ(transparent[0].refraction_volume, AIR);
        EXPECT_EQ(st->refraction_volume, AIR);
        const auto env = testhost::trace_calls("environment");
        EXPECT_EQ(env.size(), c.transparent_ok ? 0u : 1u);
        if (!env.empty()) {
            // The environment has to be asked along the unchanged ray, not along a mirrored or
            // refracted one.
            EXPECT_NEAR(dot(world_dir(env[0]), dir), 1.0, 1e-6);
        }
        EXPECT_EQ(kinds().size(), transparent.size() + env.size());
        const miColor expected = c.transparent_ok ? miColor{0.9f, 0.8f, 0.7f, 0.6f} : ENVIRONMENT;
        // The colour is compared only when the shader reports success; after two failed traces no
        // value is promised.
        if (c.returned) {
            EXPECT_EQ(result.r, expected.r);
            EXPECT_EQ(result.a, expected.a);
        }
    }
}

TEST_F(OceanShading, WithoutLightsOnlySecondaryTermsRemain)
{
    // With tracing off the record's direction code is TRACE_UP, so there is one environment
    // lookup, for the ray that leaves upwards. From above that is the reflection with weight F,
    // from below the transmission with weight 1 - F.
    params.trace = miFALSE;
    for (bool back : {false, true}) {
        fresh_host();
        init();
        testhost::script_trace("environment", answer(ENVIRONMENT));
        back ? aim_back() : aim_front();
        const miColor result = shade();
        double f[3], expected[3];
        fresnel(f);
        for (int b = 0; b < 3; ++b)
            expected[b] = (back ? 1 - f[b] : f[b]) * band(ENVIRONMENT, b);
        EXPECT_BANDS(result, expected, 1e-5);
        // The environment's alpha is 1, so a shader that copied it would fail here.
        EXPECT_EQ(result.a, 0.75f) << "alpha is not the material's";
        EXPECT_EQ(kinds(), std::vector<std::string>{"environment"});
    }
}

TEST_F(OceanShading, WaterBodyLightWithGlitterOff)
{
    params.glitter = miFALSE;
    params.trace_both = miFALSE;  // tracing on, no direction: nothing traced
    const struct {
        const char *what;
        V3 travel;
        miColor colour;
        bool back;
    } cases[] = {
        {"sun from above, front", {0.3, -0.7, 0.2}, {1.0f, 0.9f, 0.8f, 1}, false},
        {"sun from above, back", {0.3, -0.7, 0.2}, {1.0f, 0.9f, 0.8f, 1}, true},
        {"light from below the horizon", {0.3, 0.2, 0.0}, {1, 1, 1, 1}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_host();
        add_sun(c.travel, c.colour);
        init();
        c.back ? aim_back() : aim_front();
        const miColor result = shade();
        double u[3], f[3], expected[3];
        water_body(unit(c.travel), c.colour, u);
        fresnel(f);
        // The light comes up from inside the water. A viewer above gets the part that passes the
        // surface, 1 - F, and a viewer below the part that the surface throws back down, F.
        for (int b = 0; b < 3; ++b)
            expected[b] = u[b] * (c.back ? f[b] : 1 - f[b]);
        EXPECT_BANDS(result, expected, 1e-5);
        // For a sun above the horizon the result must be more than zero, or two black colours
        // would pass the comparison.
        if (c.travel.y < 0) {
            EXPECT_GT(result.b, 0.0f);
        }
        EXPECT_TRUE(testhost::trace_calls().empty());
    }
}

TEST_F(OceanShading, LightsComeFromTheirOwnListElements)
{
    // Element 0 of the array is not a light of this instance.
    testhost::add_light(99, mv({0, -1, 0}), {50, 50, 50, 1});
    // The decoy's colour of 50 would swamp the sun's light if the shader began at element 0 or
    // read one element too many.
    add_sun({0.3, -0.7, 0.2}, {1, 1, 1, 1});
    params.glitter = miFALSE;
    params.trace_both = miFALSE;
    init();
    aim_front();
    const miColor result = shade();
    double u[3], f[3];
    water_body(unit({0.3, -0.7, 0.2}), {1, 1, 1, 1}, u);
    fresnel(f);
    EXPECT_NEAR(result.g, u[1] * (1 - f[1]), 1e-6);
}

TEST_F(OceanShading, ShadowedLightsAreTracedWithGlitterShadows)
{
    params.glitter_shadows = miTRUE;
    params.trace_both = miFALSE;
    // With its own white colour the water body has the same factor of 0.05 in the three bands, so
    // differences in its light come from the traced colour alone.
    params.water_type = 0;
    params.water_color = {1, 1, 1, 1};
    // Mirrored at a level surface, the view ray of aim_front runs exactly against this direction,
    // so the glitter is strong.
    const V3 travel = unit({-0.3, -0.8, -0.1});
    add_sun(travel, {1, 1, 1, 1});
    init();
    aim_front();
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        const miColor traced = blocked ? miColor{0, 0, 0, 0} : miColor{0.4f, 0.2f, 0.1f, 1};
        // The scripted trace stands for what is left of the sun after shadowing. Its colour must
        // replace the light's own white in both the glitter and the water body, and a blocked
        // light must add nothing.
        testhost::script_trace_light([&](miColor *c, miVector *d, miScalar *, miState *, miTag) {
            *c = traced;
            *d = testhost::world_vector_to_internal(mv(-1 * travel));  // towards the light
            return blocked ? miFALSE : miTRUE;
        });
        const miColor result = shade();
        double u[3], f[3], g[3], expected[3];
        water_body(travel, traced, u);
        fresnel(f);
        glitter(travel, g);
        double peak = 0;
        // The limit works on the brightest band and scales the three bands by the same factor,
        // which keeps the hue. Below a peak of 1 nothing is scaled. The water body is added
        // afterwards and is not limited.
        for (int b = 0; b < 3; ++b)
            peak = std::max(peak, g[b] * 15 * band(traced, b));
        for (int b = 0; b < 3; ++b)
            expected[b] = g[b] * 15 * band(traced, b) / std::max(1.0, peak) + u[b] * (1 - f[b]);
        EXPECT_BANDS(result, expected, 1e-4);
        // The traced red is four times the blue. Cutting each band off at 1 by itself would wash
        // that out, while a common factor keeps red well ahead.
        if (!blocked) {
            EXPECT_GT(result.r, 2 * result.b);
        }
        EXPECT_EQ(testhost::trace_calls("light").back().light, SUN);
    }
}

TEST_F(OceanShading, GlitterSumsKeepTheirHue)
{
    params.water_type = 6;  // a black water body
    params.trace_both = miFALSE;
    const V3 travel = unit({0.4, -0.6, 0.1});
    // Glitter of a unit light at the mirror view.
    add_sun(travel, {1, 1, 1, 1});
    init();
    // With a level normal this view mirrors straight back towards the sun, so the glitter is well
    // above zero and can be divided by.
    aim({-travel.x, travel.y, -travel.z}, {0, 1, 0}, false);
    double g[3];
    glitter(travel, g);
    ASSERT_GT(g[0], 0.0);

    // Strengths are given after the factor 15. One light of 2.0 has the bands (2, 1, 0.5), and the
    // limit of 1 halves them to (1, 0.5, 0.25). Two lights of 0.6 each stay below 1 but sum to
    // 1.2, so those rows show that the limit applies to the sum.
    const struct {
        const char *what;
        double strength;  // of the brightest band's glitter, per light
        int lights;
        float glitter_max;
        double expected[3];
    } cases[] = {
        {"sums (2, 1, 0.5)", 2.0, 1, 0.0f, {1.0, 0.5, 0.25}},
        {"two lights over 1 together", 0.6, 2, 0.0f, {1.0, 0.5, 0.25}},
        {"at most 1 passes", 0.8, 1, 0.0f, {0.8, 0.4, 0.2}},
        {"a lifted limit passes 8.5", 8.5, 1, 10.0f, {8.5, 4.25, 2.125}},
        {"a lifted limit still holds", 8.5, 1, 4.0f, {4.0, 2.0, 1.0}},
        {"two lights over a lifted limit", 3.0, 2, 5.0f, {5.0, 2.5, 1.25}},
        {"a lowered limit", 0.8, 1, 0.5f, {0.5, 0.25, 0.125}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_host();
        // Set before init, because the limit is taken into the record there.
        params.glitter_max = c.glitter_max;
        // This is the light colour that makes the brightest band come out at c.strength, since the
        // shader multiplies it by 15 * g[0]. Green gets a half and blue a quarter, to give the sum
        // a hue that can be checked.
        const double k = c.strength / (15 * g[0]);
        const miColor colour{(float)k, (float)(k / 2), (float)(k / 4), 1};
        testhost::add_light(SUN, mv(travel), colour);
        testhost::add_light(99, mv(travel), colour);
        // Starting at element 0 takes in both tags of the list; starting at 1 leaves out the light
        // with tag 99.
        params.i_lights = c.lights == 2 ? 0 : 1;
        params.n_lights = c.lights;
        init();
        aim({-travel.x, travel.y, -travel.z}, {0, 1, 0}, false);
        const miColor result = shade();
        EXPECT_BANDS(result, c.expected, 1e-4);
    }
}

TEST_F(OceanShading, TracingWithNoDirectionGivesGlitterAndWaterBody)
{
    params.trace_both = miFALSE;
    const V3 travel = unit({-0.3, -0.8, -0.1});
    add_sun(travel, {1, 1, 1, 1});
    init();
    for (bool back : {false, true}) {
        SCOPED_TRACE(back);
        back ? aim_back() : aim_front();
        // The usual view from below is replaced by a steeper one near the refracted sun, where the
        // glitter is above zero, as is checked further down.
        if (back)
            aim({0.1, 0.95, 0.05}, {0.02, -1, 0.01}, true);
        const miColor result = shade();
        double u[3], f[3], g[3], expected[3];
        water_body(travel, {1, 1, 1, 1}, u);
        fresnel(f);
        glitter(travel, g);
        // 1/15 in the list puts a floor of 1 under the peak, so dividing by it does nothing until
        // the brightest band passes the limit.
        const double peak = 15 * std::max({g[0], g[1], g[2], 1.0 / 15});
        for (int b = 0; b < 3; ++b)
            expected[b] = g[b] * 15 / peak + u[b] * (back ? f[b] : 1 - f[b]);
        EXPECT_GT(g[1], 0.0);
        EXPECT_BANDS(result, expected, 1e-4);
    }
    EXPECT_TRUE(testhost::trace_calls().empty());
}

TEST_F(OceanShading, BeyondTheCriticalAngleFromBelowTheWaterBodyIsReflected)
{
    params.trace = miFALSE;
    const V3 travel = unit({-0.3, -0.8, -0.1});
    add_sun(travel, {1, 1, 1, 1});
    init();
    testhost::script_trace("environment", answer(ENVIRONMENT));
    // The cosine is 0.5 / sqrt(0.9), about 0.527 or 58 degrees, beyond the critical 48.6. F is
    // therefore 1 and the water body comes back in full.
    aim({0.8, 0.5, 0.1}, {0, -1, 0}, true);
    const miColor result = shade();
    double u[3], g[3], expected[3];
    water_body(travel, {1, 1, 1, 1}, u);
    glitter(travel, g);
    for (int b = 0; b < 3; ++b)
        expected[b] = g[b] * 15 + u[b];
    EXPECT_BANDS(result, expected, 1e-5);
    EXPECT_GT(result.b, 0.0f);
    // Tracing is off, which would normally mean an environment lookup for the transmitted ray.
    // Beyond the critical angle there is no such ray, so the scripted answer must not be fetched.
    EXPECT_TRUE(testhost::trace_calls().empty());
}

TEST_F(OceanShading, FromBelowTheShaderDeliversTheTransmittedSunlight)
{
    // A level sea seen from below, every view direction shaded through the
    // shader entry with a lifted glitter limit and a black water body: the
    // brightest view is the refracted sun, and radiance x cos summed over
    // the views is the sunlight a flat surface lets through, 15 x colour x
    // (1 - F) x sin(elevation).
    params.water_type = 6;
    params.trace_both = miFALSE;
    // The default limit of 1 would cut the sun's peak and with it the sum of light.
    params.glitter_max = 1e6f;
    const double elevation = 55 * ZEL_PI / 180;
    const V3 travel = unit({-std::cos(elevation) * 0.8, -std::sin(elevation), std::cos(elevation) * 0.6});
    const miColor colour{0.8f, 0.9f, 1.0f, 1};
    add_sun(travel, colour);
    init();
    const double n = rec()->ior[1];
    V3 refracted{};
    // The flat-surface direction of the sunlight in the water, used as the centre of the scan and
    // as the place where the brightest view should be.
    ASSERT_TRUE(refract(travel, {0, 1, 0}, 1 / n, &refracted));

    // The scan covers a square of 0.5 by 0.5 in the horizontal components of the direction in
    // steps of 0.0025, about 200 by 200 views. The square stays inside the unit circle, so the
    // root for the y component is real.
    const double reach = 0.25, step = 0.0025;
    double flux = 0, best = 0;
    V3 brightest{};
    for (double ox = refracted.x - reach; ox < refracted.x + reach; ox += step) {
        for (double oz = refracted.z - reach; oz < refracted.z + reach; oz += step) {
            const double cx = ox + step / 2, cz = oz + step / 2;
            const V3 o{cx, -std::sqrt(1 - cx * cx - cz * cz), cz};  // the light's way to the viewer
            aim(-1 * o, {0, -1, 0}, true);
            const miColor c = shade();
            // A cell in x and z is already the solid angle times the cosine to the vertical, so
            // the step squared needs no further cosine factor.
            flux += c.g * step * step;  // radiance x cos x solid angle
            if (c.g > best) {
                best = c.g;
                brightest = o;
            }
        }
    }
    const double mu = std::sin(elevation);
    // The expected light is worked out apart from the Fresnel table. For 55 degrees mu is about
    // 0.819, cos_t 0.903 and F 0.0225, so green should sum to about 15 * 0.9 * 0.9775 * 0.819 =
    // 10.8.
    const double cos_t = std::sqrt(1 - (1 - mu * mu) / (n * n));
    const double rs = (mu - n * cos_t) / (mu + n * cos_t), rp = (cos_t - n * mu) / (cos_t + n * mu);
    const double expected = 15 * colour.g * (1 - 0.5 * (rs * rs + rp * rp)) * mu;
    EXPECT_NEAR(flux / expected, 1.0, 0.05) << flux << " " << expected;
    // The min guards acos against a dot product that rounding has pushed above 1, which would give
    // NaN.
    EXPECT_LT(std::acos(std::min(1.0, dot(brightest, refracted))) * 180 / ZEL_PI, 1.0);
    EXPECT_GT(best, 100.0) << "the refracted sun is far above the old limit of 1";
    EXPECT_TRUE(testhost::trace_calls().empty());
}

TEST_F(OceanShading, RoughTableServesOnlyHitsFromAbove)
{
    params.trace = miFALSE;
    params.rough_table = miTRUE;
    init();
    // A white environment of 1 turns the result into the reflectance itself, so it can be compared
    // with the table directly.
    testhost::script_trace("environment", answer({1, 1, 1, 1}));
    // A tilted patch seen at a low angle, where roughness matters.
    aim({0.97, -0.12, 0.1}, {-0.1, 1, 0.05}, false);
    miColor result = shade();
    double rough[3], smooth[3];
    // The lookup takes the cosine to the wave normal, the cosine to the vertical and the squared
    // slope of the normal, here 0.01 + 0.0025 = 0.0125. signed_cosine is negative from above,
    // hence the minus.
    rough_lookup(-signed_cosine(), -dir.y, (normal.x * normal.x + normal.z * normal.z) / (normal.y * normal.y), rough,
                 rec());
    fresnel(smooth);
    EXPECT_BANDS(result, rough, 1e-4);
    // If the rough and smooth values were nearly equal here, the comparison above would pass with
    // either table.
    EXPECT_GT(std::fabs(rough[0] - smooth[0]), 0.01) << "the case does not tell the tables apart";

    // The table switch is still on, but from below the smooth reflectance must be used.
    aim_back();
    result = shade();
    fresnel(smooth);
    const double transmitted[3] = {1 - smooth[0], 1 - smooth[1], 1 - smooth[2]};
    EXPECT_BANDS(result, transmitted, 1e-5);
}

TEST_F(OceanShading, SecondaryRays)
{
    enum Dir { MIRROR, REFRACT };
    struct Call {
        const char *kind;
        miTag volume;
        Dir dir;
    };
    // The kind of trace follows the direction, not the physics: rays going up use the reflection
    // trace in the state's volume, rays going down the refraction trace in its refraction volume.
    // From below, the mirrored ray therefore appears as "refraction" and the transmitted one as
    // "reflection". A failed trace is followed by an environment lookup along the same direction
    // in the same volume.
    const struct {
        const char *what;
        bool back;
        bool up, down, both;
        bool reflection_ok, refraction_ok;
        std::vector<Call> calls;
        // result = water body + sum of weight x colour, per secondary term
        std::vector<std::pair<bool, miColor>> terms;  // (weight is F, colour)
        bool through_water[2];                        // term goes through the water
    } cases[] = {
        {"reflection above",
         false,
         true,
         false,
         false,
         true,
         true,
         {{"reflection", AIR, MIRROR}},
         {{true, REFLECTED}},
         {false, false}},
        {"refraction into the water",
         false,
         false,
         true,
         false,
         true,
         true,
         {{"refraction", WATER, REFRACT}},
         {{false, REFRACTED}},
         {true, false}},
        {"both from above",
         false,
         false,
         false,
         true,
         true,
         true,
         {{"reflection", AIR, MIRROR}, {"refraction", WATER, REFRACT}},
         {{true, REFLECTED}, {false, REFRACTED}},
         {false, true}},
        {"both from above, traces fail",
         false,
         false,
         false,
         true,
         false,
         false,
         {{"reflection", AIR, MIRROR},
          {"environment", AIR, MIRROR},
          {"refraction", WATER, REFRACT},
          {"environment", WATER, REFRACT}},
         {{true, ENVIRONMENT}, {false, ENVIRONMENT}},
         {false, false}},
        {"reflection below",
         true,
         false,
         true,
         false,
         true,
         true,
         {{"refraction", OTHER, MIRROR}},
         {{true, REFRACTED}},
         {true, false}},
        {"transmission into the air",
         true,
         true,
         false,
         false,
         true,
         true,
         {{"reflection", WATER, REFRACT}},
         {{false, REFLECTED}},
         {false, false}},
        {"both from below",
         true,
         false,
         false,
         true,
         true,
         true,
         {{"refraction", OTHER, MIRROR}, {"reflection", WATER, REFRACT}},
         {{true, REFRACTED}, {false, REFLECTED}},
         {true, false}},
        {"both from below, traces fail",
         true,
         false,
         false,
         true,
         false,
         false,
         {{"refraction", OTHER, MIRROR},
          {"environment", OTHER, MIRROR},
          {"reflection", WATER, REFRACT},
          {"environment", WATER, REFRACT}},
         {{true, ENVIRONMENT}, {false, ENVIRONMENT}},
         {false, false}},
    };
    const V3 travel = unit({-0.3, -0.8, -0.1});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_host();
        // Without glitter the result is just the water body plus the secondary terms, which the
        // sum at the end rebuilds.
        params.glitter = miFALSE;
        params.trace_up = c.up;
        params.trace_down = c.down;
        params.trace_both = c.both;
        add_sun(travel, {1, 1, 1, 1});
        init();
        testhost::script_trace("reflection", answer(REFLECTED, c.reflection_ok));
        testhost::script_trace("refraction", answer(REFRACTED, c.refraction_ok));
        testhost::script_trace("environment", answer(ENVIRONMENT));
        c.back ? aim_back() : aim_front();
        const miTag volume = st->volume, refraction_volume = st->refraction_volume;
        miBoolean ok = miFALSE;
        const miColor result = shade(&ok);
        EXPECT_EQ(ok, miTRUE);
        // The shader may switch volumes for its traces, but both must be restored before it
        // returns.
        EXPECT_EQ(st->volume, volume);
        EXPECT_EQ(st->refraction_volume, refraction_volume);

        const double n_mean = 1.333f;
        V3 mirrored = mirror(dir, normal), refracted{};
        // The ratio is the index on the ray's side over the one beyond: n from below, 1/n from
        // above. The ASSERT makes sure the chosen view is not totally reflected.
        ASSERT_TRUE(refract(dir, normal, c.back ? n_mean : 1 / n_mean, &refracted));
        const auto &calls = testhost::trace_calls();
        ASSERT_EQ(calls.size(), c.calls.size());
        // The order counts as well: the mirrored ray is traced before the refracted one, and each
        // fallback comes right after its failed trace.
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].kind, c.calls[i].kind) << i;
            EXPECT_EQ(calls[i].volume, c.calls[i].volume) << i;
            const V3 expected = unit(c.calls[i].dir == MIRROR ? mirrored : refracted);
            EXPECT_NEAR(dot(world_dir(calls[i]), expected), 1.0, 1e-6) << i;
        }

        double u[3], f[3], expected[3];
        water_body(travel, {1, 1, 1, 1}, u);
        fresnel(f);
        for (int b = 0; b < 3; ++b) {
            expected[b] = u[b] * (c.back ? f[b] : 1 - f[b]);
            for (size_t t = 0; t < c.terms.size(); ++t) {
                const double w = c.terms[t].first ? f[b] : 1 - f[b];
                const miColor &col = c.terms[t].second;
                // A colour traced through the water covers the water body light by its alpha. With
                // REFRACTED and its alpha of 0.25, the weight w ends up on the traced colour plus
                // 0.75 * u. Environment light fetched after a failed trace takes nothing away, so
                // its flag is false.
                expected[b] += w * (band(col, b) - (c.through_water[t] ? u[b] * col.a : 0.0));
            }
        }
        EXPECT_BANDS(result, expected, 1e-5);
    }
}

TEST_F(OceanShading, TracedDirectionsStayOnTheirSide)
{
    // Normals tilted so far that the renderer's mirror or refraction
    // direction crosses the mean sea plane.
    enum Dir { MIRROR, REFRACT };
    // In the first row the ray (0, -1, 0) meets a normal along (1, 0.3, 0). The plain mirror
    // direction is about (0.55, -0.83, 0), which would send a reflection down into the sea; the
    // traced one must be (0.55, 0.83, 0).
    const struct {
        const char *what;
        V3 d, n;
        bool back;
        bool trace, up, down;
        const char *kind;
        Dir dir;
        bool expect_up;
    } cases[] = {
        {"reflection from above", {0, -1, 0}, {1, 0.3, 0}, false, true, true, false, "reflection", MIRROR, true},
        {"environment reflection from above",
         {0, -1, 0},
         {1, 0.3, 0},
         false,
         false,
         false,
         false,
         "environment",
         MIRROR,
         true},
        {"refraction from above", {1, 0.2, 0}, {-1, 0.1, 0}, false, true, false, true, "refraction", REFRACT, false},
        {"reflection from below", {0, 1, 0}, {-1, -0.3, 0}, true, true, false, true, "refraction", MIRROR, false},
        {"transmission from below", {1, -0.2, 0}, {-1, -0.1, 0}, true, true, true, false, "reflection", REFRACT, true},
        {"environment transmission from below",
         {1, -0.2, 0},
         {-1, -0.1, 0},
         true,
         false,
         false,
         false,
         "environment",
         REFRACT,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_host();
        params.glitter = miFALSE;
        params.trace = c.trace;
        params.trace_up = c.up;
        params.trace_down = c.down;
        // trace_both overrides the single directions, so it has to be off for the rows to get just
        // one ray.
        params.trace_both = miFALSE;
        init();
        aim(c.d, c.n, c.back);
        shade();
        V3 raw = mirror(dir, normal);
        if (c.dir == REFRACT) {
            ASSERT_TRUE(refract(dir, normal, c.back ? 1.333f : 1 / 1.333f, &raw));
        }
        raw = unit(raw);
        // This checks the row and not the shader: a plain direction already on the right side
        // would leave nothing to correct.
        ASSERT_NE(raw.y > 0, c.expect_up) << "the case must cross the plane";
        const auto calls = testhost::trace_calls(c.kind);
        ASSERT_EQ(calls.size(), 1u);
        const V3 got = world_dir(calls[0]);
        EXPECT_NEAR(got.x, raw.x, 1e-5);
        // Only the height changes sign. x and z are kept, so the direction is mirrored at the mean
        // sea plane and not clamped onto it.
        EXPECT_NEAR(got.y, -raw.y, 1e-5);
        EXPECT_NEAR(got.z, raw.z, 1e-5);
    }
}

TEST_F(OceanShading, KeepOnSide)
{
    // The up vector is tilted so that simply flipping y gives a wrong answer; the mirroring has to
    // follow up itself.
    const miVector up = mv(unit({0.1, 1, -0.2}));
    const struct {
        V3 dir;
        int side;
        int kept;
    } cases[] = {
        {{0.5, 0.5, 0.1}, 1, 1},  {{0.5, -0.5, 0.1}, 1, 0}, {{0.5, -0.5, 0.1}, -1, 1},
        {{0.5, 0.5, 0.1}, -1, 0}, {{1, 0.1, 0.5}, 1, 1},    {{0, -1, 0}, 1, 0},
    };
    for (const auto &c : cases) {
        const miVector original = mv(c.dir);
        miVector d = original;
        // The function returns 1 when the direction was already on the asked side and 0 when it
        // had to be mirrored. For (0.5, -0.5, 0.1) the part along up is negative, so side 1
        // mirrors it and side -1 keeps it.
        EXPECT_EQ(keep_on_side(&d, &up, c.side), c.kept);
        const V3 u = v3(up), before = v3(original), after = v3(d);
        if (c.kept) {
            // Compared exactly, because a direction that is kept must not be recomputed or
            // normalised.
            EXPECT_EQ(d.x, original.x);
            EXPECT_EQ(d.y, original.y);
            EXPECT_EQ(d.z, original.z);
        } else {
            // The mirror image: same length, the component along up reversed.
            EXPECT_NEAR(dot(after, u), -dot(before, u), 1e-6);
            // The inputs are not unit vectors, so this also shows that mirroring does not
            // normalise them.
            EXPECT_NEAR(dot(after, after), dot(before, before), 1e-6);
        }
        EXPECT_GE(c.side * dot(after, u), 0.0);
    }
}
