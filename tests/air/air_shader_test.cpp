// The atmosphere shader end to end through its exported entry points and
// the test host, whose internal space is rotated, scaled and moved against
// world space.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framework/constants.h"
#include "air/air_reference.h"
#include "air/air_shader.h"
#include "air/phase_functions.h"
#include "support/host_test.h"

namespace {

const double pi = ZEL_PI;
// The reciprocal of 6.76e-5 steradian. The disc tests multiply a light's colour by it to get the
// brightness of the disc before the air dims it.
const double sun_radiance = 14792.899408284024;  // a light's colour spread over the sun's solid angle

miVector v3(double x, double y, double z) { return miVector{(float)x, (float)y, (float)z}; }

// Works in double so that expected values do not inherit float rounding. The vector must not be
// zero: the division has no guard.
air_vector unit(const miVector &v)
{
    const double n = std::sqrt((double)v.x * v.x + (double)v.y * v.y + (double)v.z * v.z);
    return {v.x / n, v.y / n, v.z / n};
}

// A direction `degrees` away from `d`, turned about an axis normal to it.
miVector turned(const miVector &dir, double degrees)
{
    const air_vector d = unit(dir);
    // (d.y, -d.x, 0) is normal to d but shrinks to nothing as d nears the z axis, so beyond |d.z|
    // = 0.9 the axis is taken in the y-z plane instead.
    air_vector axis = unit(v3(d.y, -d.x, 0.0));
    if (std::fabs(d.z) > 0.9)
        axis = unit(v3(0.0, d.z, -d.y));
    // The axis crossed with d: a unit vector normal to both, so d cos a + c sin a stays of unit
    // length and lies exactly `degrees` from d.
    const air_vector c = {axis.y * d.z - axis.z * d.y, axis.z * d.x - axis.x * d.z, axis.x * d.y - axis.y * d.x};
    const double a = degrees * pi / 180.0;
    return v3(d.x * std::cos(a) + c.x * std::sin(a), d.y * std::cos(a) + c.y * std::sin(a),
              d.z * std::cos(a) + c.z * std::sin(a));
}

// Lengths are given in metres and scaled to world units here, so two blocks with different
// units_per_metre describe the same air: a 1500 m haze height and 15000 m distance. ground_height
// is in metres already and is not scaled. The large sun_max keeps the clamp out of the way, since
// an undimmed white disc is about 14793.
air_params sky_params(bool aerosol, double units_per_metre = 2.0)
{
    air_params p{};
    p.spare_a = 0x7777;
    p.aerosol_on = aerosol;
    p.aerosol_distance = (float)(15000.0 * units_per_metre);
    p.aerosol_height = (float)(1500.0 * units_per_metre);
    p.aerosol_color = {0.8f, 1.0f, 1.2f, 1.0f};
    p.aerosol_peaking = 0.15f;
    p.scatter_exponent = 4.1f;
    p.sun_max = 1e9f;
    // Set-up stores ten times the square, 10 x 0.1 = 1, and at a stored size of 1 the disc covers
    // the sun's real solid angle.
    p.sun_size = (float)std::sqrt(0.1);  // the sun's own solid angle
    p.ground_height = 10.0f;
    p.units_per_metre = (float)units_per_metre;
    p.instance_index = 99;  // the init overwrites whatever the scene left
    return p;
}

// No test describes `unknown` to the host, so looking it up has to fail; the other two are tags
// that tests pass to add_light.
const miTag sun = 7, moon = 8, unknown = 99;

struct Ray {
    miVector org;   // world
    miVector dir;   // world, any length
    double length;  // world units; 0: nothing hit
    miRay_type type = miRAY_EYE;
};

}  // namespace

// Drives the shader through its life cycle: begin() for the shader-wide init, add() for each
// instance, any number of shade() and sunlight() calls, then an exit with null parameters. The
// init writes instance_index into the caller's block, so the same block, or a copy made after
// add(), must be used for shading.
class AirShader : public HostTest {
protected:
    // Parameter blocks hold raw pointers into these vectors. Adding to the end of a deque leaves
    // its existing elements where they are, so earlier blocks stay valid.
    std::deque<std::vector<miTag>> light_lists;  // every list given out stays alive

    // Many tests have already called the exit themselves, so this one often comes second and has
    // to be harmless; it cleans up when a test returns early.
    void TearDown() override { zel_air_shader_exit(nullptr, nullptr); }

    // The init call without parameters is the shader-wide one. It must set the request flag, which
    // asks the host for an init call per instance.
    void begin()
    {
        miBoolean request = miFALSE;
        zel_air_shader_init(nullptr, nullptr, &request);
        EXPECT_EQ(request, miTRUE);
    }

    // A fresh cycle with one instance of these parameters.
    void init(air_params &p)
    {
        begin();
        add(p);
    }
    // Registers one instance and leaves its number in p.instance_index, counted from 1 in each
    // cycle, or 0 if registration failed.
    void add(air_params &p)
    {
        miBoolean request = miFALSE;
        zel_air_shader_init(nullptr, &p, &request);
    }
    // Points the block at a list kept alive by the fixture. n_lights counts from `first`, so three
    // tags with first = 2 give i_lights 2 and n_lights 1. It may be called after init(), because
    // the list is taken from the block when a ray is shaded.
    void use_lights(air_params &p, std::vector<miTag> tags, int first = 0)
    {
        light_lists.push_back(std::move(tags));
        p.i_lights = first;
        p.n_lights = (int)light_lists.back().size() - first;
        p.lights = light_lists.back().data();
    }

    // Shades one camera-side ray given in world space: it fills in a host state, passes `in` as
    // the colour arriving from behind, and returns what the shader made of it.
    miColor shade(air_params &p, const Ray &ray, miColor in, miBoolean *returned = nullptr)
    {
        testhost::State st;
        st->type = ray.type;
        miVector d = testhost::world_vector_to_internal(ray.dir);
        // Normalised again after the conversion, because a scaled internal space changes the
        // length of the direction.
        const air_vector u = unit(d);
        d = v3(u.x, u.y, u.z);
        st->dir = d;
        st->org = testhost::world_point_to_internal(ray.org);
        // Internal units: the internal unit direction's world length is the scale.
        const air_vector w = {testhost::internal_vector_to_world(d).x, testhost::internal_vector_to_world(d).y,
                              testhost::internal_vector_to_world(d).z};
        // A world length becomes an internal one by dividing by how far one internal unit reaches
        // in the world along this ray. If that is 2, a hit 8000 world units away has dist 4000. A
        // length of 0 stays 0 and still means that nothing was hit.
        st->dist = ray.length / std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
        if (ray.length > 0.0)
            st->point = testhost::world_point_to_internal(
                v3(ray.org.x + u.x * ray.length, ray.org.y + u.y * ray.length, ray.org.z + u.z * ray.length));
        // The shader edits the colour in place, so it works on a copy and `in` stays available for
        // the alpha check.
        miColor result = in;
        const miBoolean r = zel_air_shader(&result, st.get(), &p);
        if (returned)
            *returned = r;
        EXPECT_EQ(result.a, in.a) << "alpha is never changed";
        return result;
    }

    // A light or shadow ray arriving at a world point from a light that
    // travels along `travel`.
    miColor sunlight(air_params &p, miRay_type type, const miVector &point, const miVector &travel, miColor in,
                     miBoolean *returned)
    {
        // dist is not set for these rays: the tests expect a result that depends on the lit point
        // and the direction of travel alone.
        testhost::State st;
        st->type = type;
        const air_vector u = unit(testhost::world_vector_to_internal(travel));
        st->dir = v3(u.x, u.y, u.z);
        st->point = testhost::world_point_to_internal(point);
        // The origin is a fixed offset from the point and in general does not lie along `travel`,
        // so a result worked out from the origin would miss the expected value.
        st->org = testhost::world_point_to_internal(v3(point.x + 100, point.y + 1e5, point.z));
        miColor result = in;
        *returned = zel_air_shader(&result, st.get(), &p);
        return result;
    }
};

TEST_F(AirShader, DeclarationMatchesTheParameterBlock)
{
    // Spare fields are listed too and the block's size goes with them, so a change to air_params
    // has to be carried over to the shader's declaration and to this list together.
    EXPECT_TRUE(declared_layout_matches("zel_air_shader",
                                        {ZEL_FIELD(air_params, spare_a),
                                         ZEL_FIELD(air_params, aerosol_distance),
                                         ZEL_FIELD(air_params, aerosol_color),
                                         ZEL_FIELD(air_params, i_lights),
                                         ZEL_FIELD(air_params, n_lights),
                                         ZEL_FIELD(air_params, lights),
                                         ZEL_FIELD(air_params, spare_b),
                                         ZEL_FIELD(air_params, air_off),
                                         ZEL_FIELD(air_params, aerosol_on),
                                         ZEL_FIELD(air_params, aerosol_height),
                                         ZEL_FIELD(air_params, aerosol_peaking),
                                         ZEL_FIELD(air_params, scatter_exponent),
                                         ZEL_FIELD(air_params, spare_c),
                                         ZEL_FIELD(air_params, sun_max),
                                         ZEL_FIELD(air_params, sun_size),
                                         ZEL_FIELD(air_params, instance_index),
                                         ZEL_FIELD(air_params, ground_height),
                                         ZEL_FIELD(air_params, units_per_metre),
                                         ZEL_FIELD(air_params, bow_mode),
                                         ZEL_FIELD(air_params, bow_angle),
                                         ZEL_FIELD(air_params, bow_strength),
                                         ZEL_FIELD(air_params, bow_spread),
                                         ZEL_FIELD(air_params, molecules_with_haze)},
                                        sizeof(air_params)));
}

// Eye rays against the brute-force model: the attenuated colour that
// arrives plus the light scattered along the way, through the space
// conversions, units and ground height.
TEST_F(AirShader, EyeRaysMatchTheModel)
{
    // Both must repeat what sky_params sets; they turn heights above the ground into world
    // coordinates below.
    const double U = 2.0, ground = 10.0;
    const miVector travel = v3(0.3, -0.8, 0.4);  // the sun's light, well above the horizon
    const miColor sun_colour = {1.0f, 0.9f, 0.7f, 1.0f};
    const struct {
        const char *what;
        bool aerosol;
        double height;  // metres above the ground
        miVector dir;
        double length;  // metres; 0 hits nothing
    } cases[] = {
        {"sky overhead", false, 2.0, v3(0.1, 1.0, 0.0), 0.0},
        {"sky near the horizon", false, 300.0, v3(1.0, 0.05, 0.2), 0.0},
        {"down to the ground", false, 800.0, v3(0.5, -0.3, -0.1), 0.0},
        {"object across a valley", false, 50.0, v3(-1.0, 0.02, 0.3), 12000.0},
        {"object beyond the ground is cut at the ground", false, 100.0, v3(0.0, -1.0, 0.0), 500.0},
        {"aerosol: object, aerosol only", true, 20.0, v3(1.0, 0.1, 0.0), 5000.0},
        {"aerosol: down to the ground, aerosol only", true, 400.0, v3(0.2, -0.5, 1.0), 0.0},
        // So high that the density there underflows: the haze is all below.
        {"aerosol: down to the ground from 2000 km", true, 2e6, v3(0.2, -0.5, 1.0), 0.0},
        {"aerosol: down to the ground from 1100 km", true, 1.1e6, v3(0.2, -0.5, 1.0), 0.0},
        {"aerosol: sky, with the molecular column", true, 5.0, v3(-0.2, 0.6, 0.5), 0.0},
        // Hit, but far enough to count as endless for the column.
        {"aerosol: object 97,000 km up, with the molecular column", true, 5.0, v3(-0.2, 0.6, 0.5), 9.7e7},
    };
    for (const auto &c : cases) {
        testhost::reset();
        testhost::add_light(sun, travel, sun_colour);
        air_params p = sky_params(c.aerosol, U);
        use_lights(p, {sun});
        init(p);
        // The fixture left 99 in the block, so a 1 here shows that the init wrote the number. The
        // checks below make no sense without a registered instance, hence ASSERT.
        ASSERT_EQ(p.instance_index, 1);
        air_instance rec{};
        // A second record, set up directly, supplies the depths and asymmetry to the reference.
        // What is compared is therefore the shading of a ray, not the set-up itself.
        air_setup(&p, &rec);

        const air_vector d = unit(c.dir), L = unit(travel);
        // The shader ends a downward view at the ground.
        double S = c.length;
        // A view that sinks by -d.y per metre meets the ground after height / -d.y metres. Looking
        // straight down from 100 m, an object at 500 m is cut to a path of 100 m; a view that hits
        // nothing ends there as well.
        if (d.y < 0.0 && (S <= 0.0 || S > c.height / -d.y))
            S = c.height / -d.y;
        // Cosine between the view and the direction toward the light. L is the way the light
        // travels, hence the minus sign: looking straight at the sun gives 1.
        const double mu = -(d.x * L.x + d.y * L.y + d.z * L.z);
        const double E[3] = {ZEL_LIGHT_SCALE * sun_colour.r, ZEL_LIGHT_SCALE * sun_colour.g,
                             ZEL_LIGHT_SCALE * sun_colour.b};
        // The scale heights are in metres: 8000 is the molecular height set-up stores, and 1500 is
        // sky_params' aerosol height before scaling to world units.
        const airref::Layer mol = {8000.0, {rec.molecular_depth[0], rec.molecular_depth[1], rec.molecular_depth[2]}};
        const airref::Layer haze = {1500.0, {rec.aerosol_depth[0], rec.aerosol_depth[1], rec.aerosol_depth[2]}};
        double T[3], expected[3];
        if (!c.aerosol) {
            // The small term added to the light's height belongs to the model under test. The
            // reference has to use the same one, and it differs by layer: 0.0001 for molecules,
            // 0.001 for the aerosol, 0.01 for the added column.
            const airref::Result m = airref::integrate(mol, c.height, d.y, S, -L.y + 0.0001);
            for (int b = 0; b < 3; ++b) {
                T[b] = m.T[b];
                expected[b] = E[b] * m.scatter[b] * rayleigh_phase(mu);
            }
        } else {
            const airref::Result a = airref::integrate(haze, c.height, d.y, S, -L.y + 0.001);
            for (int b = 0; b < 3; ++b) {
                T[b] = a.T[b];
                expected[b] = E[b] * a.scatter[b] * henyey_greenstein(rec.aerosol_g[b], mu);
            }
            // Without molecules_with_haze a hazy ray sees aerosol alone, except that an upward
            // view which is endless, or longer than this limit, also gets the whole molecular
            // column. The case at 9.7e7 m lies just past the limit.
            if ((S <= 0.0 || S > 94999999.05) && d.y > 0.0) {
                // The column always starts at ground level and is endless, whatever the eye's
                // height. It counts as lying behind the haze, so its light is multiplied by the
                // haze's transmittance below; the incoming colour is not dimmed by it.
                const airref::Result column = airref::integrate(mol, 0.0, d.y + 0.01, 0.0, -L.y + 0.01);
                for (int b = 0; b < 3; ++b)
                    expected[b] += E[b] * a.T[b] * column.scatter[b] * rayleigh_phase(mu);
            }
        }
        const miColor in = {0.25f, 0.5f, 0.75f, 0.125f};
        const double in_band[3] = {in.r, in.g, in.b};
        miBoolean returned = miFALSE;
        // World height is units per metre times ground plus height: 2 m up is y = 2 x 12 = 24. The
        // length is scaled the same way.
        const miColor got = shade(p, {v3(40.0, U * (ground + c.height), -30.0), c.dir, U * c.length}, in, &returned);
        EXPECT_EQ(returned, miTRUE) << c.what;
        const double got_band[3] = {got.r, got.g, got.b};
        for (int b = 0; b < 3; ++b) {
            // The colour from behind is dimmed by the path's transmittance; the scattered light
            // already carries its own dimming on the way to the eye.
            const double want = in_band[b] * T[b] + expected[b];
            EXPECT_NEAR(got_band[b], want, 1e-3 * want) << c.what << " band " << b;
        }
        // Ends the cycle so that the next case's instance is number 1 again.
        zel_air_shader_exit(nullptr, nullptr);
    }
}

TEST_F(AirShader, SunDiscStraightAtTheLightClampedToSunMax)
{
    const miVector travel = v3(0.2, -0.5, 0.6);
    const miColor colour = {1.0f, 0.8f, 0.5f, 1.0f};
    testhost::add_light(sun, travel, colour);
    const miVector at_sun = v3(-travel.x, -travel.y, -travel.z);
    const miVector origin = v3(3.0, 2.0 * (10.0 + 50.0), 4.0);  // 50 m up
    const miColor in = {0.1f, 0.2f, 0.3f, 1.0f};

    // Without air the disc is the light's colour over the sun's solid angle.
    air_params off = sky_params(false);
    // With the air off nothing is dimmed or scattered, so what is added to `in` is the bare disc.
    off.air_off = miTRUE;
    use_lights(off, {sun});
    init(off);
    const miColor bare = shade(off, {origin, at_sun, 0.0}, in);
    // An absolute tolerance: floats near 14793 are about 0.001 apart, so 1e-2 allows some ten
    // steps.
    EXPECT_NEAR(bare.r - in.r, colour.r * sun_radiance, 1e-2);
    EXPECT_NEAR(bare.g - in.g, colour.g * sun_radiance, 1e-2);
    EXPECT_NEAR(bare.b - in.b, colour.b * sun_radiance, 1e-2);
    const miColor through_transparent = shade(off, {origin, at_sun, 0.0, miRAY_TRANSPARENT}, in);
    EXPECT_EQ(through_transparent.g, bare.g) << "transparent rays see the sun too";
    const miColor reflected = shade(off, {origin, at_sun, 0.0, miRAY_REFLECT}, in);
    EXPECT_EQ(reflected.r, in.r) << "never on a reflection ray";
    EXPECT_EQ(reflected.g, in.g);
    EXPECT_EQ(reflected.b, in.b);
    const miColor hit = shade(off, {origin, at_sun, 1000.0}, in);
    EXPECT_EQ(hit.r, in.r) << "no disc when something is in the way";
    zel_air_shader_exit(nullptr, nullptr);

    // Through the air it is dimmed like the colour behind it. The reflection
    // ray shows everything but the disc.
    air_params p = sky_params(false);
    use_lights(p, {sun});
    init(p);
    // Copied after init(), so it carries p's instance number and shades with the same record; only
    // its light count differs.
    air_params dark = p;
    dark.n_lights = 0;
    // With white behind and no lights, the returned colour is the transmittance itself.
    const miColor T = shade(dark, {origin, at_sun, 0.0}, {1, 1, 1, 1});
    const miColor eye = shade(p, {origin, at_sun, 0.0}, in);
    // The reflection ray holds the same dimmed background and scattered light, so subtracting it
    // from the eye ray leaves the disc alone.
    const miColor no_disc = shade(p, {origin, at_sun, 0.0, miRAY_REFLECT}, in);
    const double disc[3] = {eye.r - no_disc.r, eye.g - no_disc.g, eye.b - no_disc.b};
    EXPECT_NEAR(disc[0], T.r * colour.r * sun_radiance, 2e-6 * disc[0]);
    EXPECT_NEAR(disc[1], T.g * colour.g * sun_radiance, 2e-6 * disc[1]);
    EXPECT_NEAR(disc[2], T.b * colour.b * sun_radiance, 2e-6 * disc[2]);
    EXPECT_LT(T.b, T.r) << "blue is scattered out more than red";
    zel_air_shader_exit(nullptr, nullptr);

    // The brightest component is clamped to sun_max, keeping the hue.
    p.sun_max = 100.0f;
    // sun_max is read from the record, so changing it in the block needs a new init. The clamp has
    // no part in what the reflection ray shows, so no_disc from the earlier cycle can still be
    // subtracted.
    init(p);
    const miColor clamped = shade(p, {origin, at_sun, 0.0}, in);
    const double cdisc[3] = {clamped.r - no_disc.r, clamped.g - no_disc.g, clamped.b - no_disc.b};
    // 100 is reached after the air has dimmed the disc, so the limit applies to what the eye
    // receives. Equal ratios in the other bands show that all three were scaled together and not
    // cut one by one.
    EXPECT_NEAR(cdisc[0], 100.0, 1e-4);
    EXPECT_NEAR(cdisc[1] / cdisc[0], disc[1] / disc[0], 1e-5);
    EXPECT_NEAR(cdisc[2] / cdisc[0], disc[2] / disc[0], 1e-5);
}

TEST_F(AirShader, SunDiscHasTheSunsSizeWithRecordSizeOne)
{
    const miVector travel = v3(-0.3, -0.4, -0.7);
    testhost::add_light(sun, travel, {1, 1, 1, 1});
    const miVector at_sun = v3(0.3, 0.4, 0.7), origin = v3(0, 40, 0);
    air_params p = sky_params(false);
    use_lights(p, {sun});
    init(p);
    // The sun's angular radius is about 0.266 degrees.
    const struct {
        double degrees;
        bool disc;
    } cases[] = {{0.0, true}, {0.2, true}, {0.3, false}, {1.0, false}};
    for (const auto &c : cases) {
        const miVector d = turned(at_sun, c.degrees);
        const miColor eye = shade(p, {origin, d, 0.0}, {0, 0, 0, 1});
        const miColor refl = shade(p, {origin, d, 0.0, miRAY_REFLECT}, {0, 0, 0, 1});
        if (c.disc) {
            // The full disc is about 14793 before dimming; 1000 leaves room for the air's loss yet
            // is far above rounding.
            EXPECT_GT(eye.g - refl.g, 1000.0) << c.degrees << " degrees off the light";
        } else {
            // Exact equality: outside the disc nothing may be added, not even a faint edge.
            EXPECT_EQ(eye.g, refl.g) << c.degrees << " degrees off the light";
        }
    }
}

TEST_F(AirShader, OriginAtOrBelowTheGroundKeepsTheColour)
{
    testhost::add_light(sun, v3(0, -1, 0.2), {1, 1, 1, 1});
    // (Exactly on the ground is not reachable through the rotated internal
    // space; ground_distance's own test covers it.)
    for (double height : {-1e-3, -3.0, -500.0}) {
        // The view goes upward and the sun is up, so the colour would change if the origin below
        // the ground were not caught first.
        air_params p = sky_params(true);
        use_lights(p, {sun});
        init(p);
        const miColor in = {0.4f, 0.5f, 0.6f, 0.7f};
        miBoolean returned = miFALSE;
        // Ground at 10 m, 2 units per metre.
        const miColor got = shade(p, {v3(1, 2.0 * (10.0 + height), 2), v3(0.1, 1, 0), 0.0}, in, &returned);
        EXPECT_EQ(returned, miTRUE) << height;
        EXPECT_EQ(got.r, in.r) << height;
        EXPECT_EQ(got.g, in.g) << height;
        EXPECT_EQ(got.b, in.b) << height;
        zel_air_shader_exit(nullptr, nullptr);
    }
}

TEST_F(AirShader, LightAndShadowRaysCarrySunlightThroughTheAirAbove)
{
    const miColor in = {0.9f, 0.8f, 0.7f, 1.0f};
    const double U = 2.0, ground = 10.0;
    const struct {
        const char *what;
        bool aerosol, air_off;
        double height;    // of the lit point, metres
        miVector travel;  // light's direction of travel
        bool blocked;
    } cases[] = {
        {"sun overhead, at the ground", false, false, 1e-3, v3(0, -1, 0), false},
        {"low sun, up a hill", false, false, 600.0, v3(0.9, -0.2, 0.1), false},
        {"aerosol: attenuated by the aerosol alone", true, false, 100.0, v3(0.1, -0.6, 0.2), false},
        {"toward the light points down", false, false, 200.0, v3(0.2, 0.5, 0.0), true},
        {"toward the light points down, air off", false, true, 200.0, v3(0.2, 0.5, 0.0), false},
        {"point below the ground", false, false, -1.0, v3(0, -1, 0), true},
    };
    // Light and shadow rays must give the same answer for the same geometry.
    for (miRay_type type : {miRAY_LIGHT, miRAY_SHADOW}) {
        for (const auto &c : cases) {
            air_params p = sky_params(c.aerosol, U);
            p.air_off = c.air_off;
            // No light list is set: for these rays the light is known by its direction of travel.
            init(p);
            air_instance rec{};
            air_setup(&p, &rec);
            miBoolean returned = miTRUE;
            const miColor got = sunlight(p, type, v3(5, U * (ground + c.height), -5), c.travel, in, &returned);
            const double got_band[3] = {got.r, got.g, got.b}, in_band[3] = {in.r, in.g, in.b};
            if (c.blocked) {
                // A light below the horizon or a point under the ground yields black together with
                // miFALSE. With the air off there is no horizon, and the same upward-travelling
                // light passes unchanged.
                EXPECT_EQ(returned, miFALSE) << c.what;
                EXPECT_EQ(got.r + got.g + got.b, 0.0f) << c.what;
            } else {
                EXPECT_EQ(returned, miTRUE) << c.what;
                // The whole slanted column above the point: tau rho / sin(elevation).
                const double sy = unit(c.travel).y * -1.0;
                // Worked case: the low sun up a hill has sy about 0.216, so the red depth is
                // roughly 0.038 x exp(-0.075) / 0.216, or 0.16, and an incoming 0.9 arrives as
                // about 0.76.
                for (int b = 0; b < 3; ++b) {
                    double depth = 0.0;
                    if (!p.air_off && c.aerosol)
                        depth = rec.aerosol_depth[b] * std::exp(-c.height / 1500.0) / sy;
                    else if (!p.air_off)
                        depth = rec.molecular_depth[b] * std::exp(-c.height / 8000.0) / sy;
                    EXPECT_NEAR(got_band[b], in_band[b] * std::exp(-depth), 1e-6) << c.what << " band " << b;
                }
            }
            zel_air_shader_exit(nullptr, nullptr);
        }
    }
}

TEST_F(AirShader, LightsBelowTheHorizonAndUndescribedLightsAddNothing)
{
    testhost::add_light(sun, v3(0.4, -0.7, 0.1), {1, 1, 1, 1});
    testhost::add_light(moon, v3(0.2, 0.3, -0.5), {0.5f, 0.5f, 0.6f, 1});  // travelling upward
    // The three kinds of path: open sky, down to the ground, and a hit at 4000 world units. At y =
    // 100 the eye is 40 m above the ground.
    const Ray rays[] = {
        {v3(0, 100, 0), v3(0.3, 0.5, 0.2), 0.0},
        {v3(0, 100, 0), v3(0.3, -0.5, 0.2), 0.0},
        {v3(0, 100, 0), v3(-1, 0.1, 0), 4000.0},
    };
    for (bool aerosol : {false, true}) {
        air_params p = sky_params(aerosol);
        // Registered before any list is attached; the lists below are swapped under the same
        // instance.
        init(p);
        const miColor in = {0.3f, 0.3f, 0.3f, 1};
        for (const Ray &ray : rays) {
            use_lights(p, {});
            // An empty list gives the pure attenuation that the other results are compared with.
            const miColor only_attenuated = shade(p, ray, in);
            use_lights(p, {moon});
            const miColor with_moon = shade(p, ray, in);
            // Exact equality: a light travelling upward must be left out altogether, not merely
            // add very little.
            EXPECT_EQ(with_moon.r, only_attenuated.r) << "below the horizon";
            EXPECT_EQ(with_moon.b, only_attenuated.b);
            EXPECT_LT(only_attenuated.g, in.g) << "still attenuated";

            use_lights(p, {sun});
            const miColor with_sun = shade(p, ray, in);
            EXPECT_GT(with_sun.b, only_attenuated.b) << "the sun above scatters";
            // A tag the renderer cannot describe is skipped; so is a leading
            // element that i_lights steps over.
            use_lights(p, {unknown, sun, moon, unknown});
            // Two unknown tags and the moon surround the sun, so a lookup that fails must neither
            // end the loop nor reuse the previous light's data.
            const miColor skipped = shade(p, ray, in);
            EXPECT_EQ(skipped.r, with_sun.r);
            EXPECT_EQ(skipped.b, with_sun.b);
            use_lights(p, {unknown, unknown, sun}, 2);
            const miColor offset = shade(p, ray, in);
            EXPECT_EQ(offset.r, with_sun.r) << "light m is element i_lights + m";
            EXPECT_EQ(offset.b, with_sun.b);
        }
        zel_air_shader_exit(nullptr, nullptr);
    }
}

TEST_F(AirShader, AirOffKeepsTheColourExceptForDiscs)
{
    testhost::add_light(sun, v3(0.0, -0.6, 0.8), {1, 1, 1, 1});
    air_params p = sky_params(true);
    p.air_off = miTRUE;
    // A strong bow is switched on as well, to show that air_off silences it too.
    p.bow_mode = 1;
    p.bow_angle = 42;
    p.bow_spread = 2;
    p.bow_strength = 5;
    use_lights(p, {sun});
    init(p);
    const Ray rays[] = {
        {v3(0, 100, 0), v3(0.3, 0.5, 0.2), 0.0},
        {v3(0, 100, 0), v3(0.3, -0.5, 0.2), 0.0},
        {v3(0, -100, 0), v3(0.3, 0.5, 0.2), 0.0},  // below the ground: no ground with the air off
        {v3(0, 100, 0), v3(-1, 0.1, 0), 4000.0},
        {v3(0, 100, 0), v3(0.0, -0.6, 0.8), 0.0},  // the anti-light point, where a bow would be
    };
    // None of these views points at the sun, so no disc is expected and the colour must come back
    // bit for bit.
    for (const Ray &ray : rays) {
        const miColor in = {0.2f, 0.4f, 0.6f, 0.5f};
        const miColor got = shade(p, ray, in);
        EXPECT_EQ(got.r, in.r);
        EXPECT_EQ(got.g, in.g);
        EXPECT_EQ(got.b, in.b);
    }
}

TEST_F(AirShader, SameResultInOtherUnits)
{
    testhost::add_light(sun, v3(0.3, -0.45, 0.2), {1.0f, 0.95f, 0.9f, 1});
    testhost::add_light(moon, v3(-0.5, -0.2, 0.3), {0.2f, 0.2f, 0.25f, 1});
    const Ray rays[] = {
        {v3(10, 300, -20), v3(0.3, 0.5, 0.2), 0.0},
        {v3(10, 3000, -20), v3(0.3, -0.5, 0.2), 0.0},
        {v3(10, 300, -20), v3(-1, 0.1, 0), 8000.0},
        {v3(10, 300, -20), v3(-0.3, 0.45, -0.2), 0.0},  // at the sun: its disc
    };
    for (bool aerosol : {false, true}) {
        for (int bow : {0, 1, 2}) {
            // The same air described at 1 and at 2 world units per metre.
            air_params metre = sky_params(aerosol, 1.0), half = sky_params(aerosol, 2.0);
            for (air_params *p : {&metre, &half}) {
                p->bow_mode = bow;
                p->bow_angle = 40;
                p->bow_spread = 3;
                p->bow_strength = 4;
                // Low enough to clamp the disc seen by the last ray, so the clamp is compared in
                // both units as well.
                p->sun_max = 1000.0f;
            }
            use_lights(metre, {sun, moon});
            half.i_lights = metre.i_lights;
            half.n_lights = metre.n_lights;
            half.lights = metre.lights;
            // Both blocks belong to one cycle, as instances 1 and 2, so each must find its own
            // units.
            begin();
            add(metre);
            add(half);
            const miColor in = {0.5f, 0.5f, 0.5f, 1};
            for (const Ray &ray : rays) {
                // Positions and lengths double while directions stay. y = 300 at one unit per
                // metre and 600 at two both put the eye 290 m above the ground.
                Ray twice = ray;
                twice.org = v3(2 * ray.org.x, 2 * ray.org.y, 2 * ray.org.z);
                twice.length = 2 * ray.length;
                const miColor a = shade(metre, ray, in), b = shade(half, twice, in);
                // Relative, and wider than one rounding step, because the two sets of coordinates
                // pass through the space conversion with different float errors.
                EXPECT_NEAR(a.r, b.r, 2e-5 * a.r) << "aerosol " << aerosol << " bow " << bow;
                EXPECT_NEAR(a.g, b.g, 2e-5 * a.g) << "aerosol " << aerosol << " bow " << bow;
                EXPECT_NEAR(a.b, b.b, 2e-5 * a.b) << "aerosol " << aerosol << " bow " << bow;

                miBoolean ra = miFALSE, rb = miFALSE;
                const miColor la = sunlight(metre, miRAY_LIGHT, ray.org, v3(0.3, -0.45, 0.2), in, &ra);
                const miColor lb = sunlight(half, miRAY_LIGHT, twice.org, v3(0.3, -0.45, 0.2), in, &rb);
                EXPECT_EQ(ra, rb);
                EXPECT_NEAR(la.g, lb.g, 2e-5 * la.g) << "sunlight, aerosol " << aerosol;
                EXPECT_NEAR(la.b, lb.b, 2e-5 * la.b) << "sunlight, aerosol " << aerosol;
            }
            zel_air_shader_exit(nullptr, nullptr);
        }
    }
}

TEST_F(AirShader, EachInstanceShadesWithItsOwnRecord)
{
    testhost::add_light(sun, v3(0.3, -0.7, 0.2), {1, 1, 1, 1});
    air_params off = sky_params(false), clear = sky_params(false), hazy = sky_params(true);
    off.air_off = miTRUE;
    for (air_params *p : {&off, &clear, &hazy})
        use_lights(*p, {sun});
    begin();
    add(off);
    add(clear);
    add(hazy);
    // Numbers follow the order of registration and pick the record used for shading.
    EXPECT_EQ(off.instance_index, 1);
    EXPECT_EQ(clear.instance_index, 2);
    EXPECT_EQ(hazy.instance_index, 3);
    EXPECT_EQ(testhost::live_blocks(), 4) << "three records and the table";

    const Ray ray = {v3(0, 100, 0), v3(-1, 0.1, 0), 6000.0};
    const miColor in = {0.5f, 0.5f, 0.5f, 1};
    const miColor got[3] = {shade(off, ray, in), shade(clear, ray, in), shade(hazy, ray, in)};
    zel_air_shader_exit(nullptr, &clear);  // a per-instance exit changes nothing
    EXPECT_EQ(testhost::live_blocks(), 4);
    // Shading after the per-instance exit shows that clear's record is still in place; the exit
    // with null parameters frees the records and the table.
    EXPECT_EQ(shade(clear, ray, in).b, got[1].b);
    zel_air_shader_exit(nullptr, nullptr);
    EXPECT_EQ(testhost::live_blocks(), 0);
    EXPECT_EQ(testhost::bad_releases(), 0);

    // Each alone, in a fresh cycle where it is instance 1, shades the same.
    air_params *params[3] = {&off, &clear, &hazy};
    for (int i = 0; i < 3; ++i) {
        // Registering again overwrites the numbers 1, 2 and 3 with 1. The results must still be
        // bit-identical, so neither the slot nor the neighbours may affect the colour.
        init(*params[i]);
        EXPECT_EQ(params[i]->instance_index, 1);
        const miColor alone = shade(*params[i], ray, in);
        EXPECT_EQ(alone.r, got[i].r) << "instance " << i + 1;
        EXPECT_EQ(alone.b, got[i].b) << "instance " << i + 1;
        zel_air_shader_exit(nullptr, nullptr);
    }
    // The first instance has its air off, so it returns the input; the clear and the hazy one must
    // differ from each other.
    EXPECT_EQ(got[0].r, in.r);
    EXPECT_NE(got[1].r, got[2].r);
}

TEST_F(AirShader, FailedRegistrationLeavesTheResultUnchanged)
{
    testhost::add_light(sun, v3(0.3, -0.7, 0.2), {1, 1, 1, 1});
    const struct {
        const char *what;
        int earlier;   // instances registered before
        // Counted from the call to fail_allocation: the first allocation of an instance's init is
        // its record, the second the table that lists the records.
        long failing;  // which allocation of the failing init fails
    } cases[] = {
        {"record of the first instance", 0, 1},
        {"table of the first instance", 0, 2},
        {"record of the third instance", 2, 1},
        {"table growth for the third instance", 2, 2},
    };
    for (const auto &c : cases) {
        // Clears what the previous case left in the host, its lights included, so the sun is
        // described again.
        testhost::reset();
        testhost::add_light(sun, v3(0.3, -0.7, 0.2), {1, 1, 1, 1});
        begin();
        std::vector<air_params> earlier((size_t)c.earlier, sky_params(false));
        for (auto &e : earlier) {
            use_lights(e, {sun});
            add(e);
        }
        air_params p = sky_params(false);
        use_lights(p, {sun});
        testhost::clear_messages();
        // Armed only after the earlier instances are registered, so the failure falls into the
        // init of p.
        testhost::fail_allocation(c.failing);
        add(p);
        // sky_params left 99 here. 0 marks a block without an instance, and shading relies on it
        // to leave the colour alone.
        EXPECT_EQ(p.instance_index, 0) << c.what;
        // Both messages, in this order, whichever of the two allocations failed.
        const std::vector<std::string> expected = {"zel_air instance creation failed \n",
                                                   "unable to allocate zel_air instance \n"};
        EXPECT_EQ(testhost::texts("error"), expected) << c.what;
        // When the table cannot be had, the new record must be given back. Two earlier instances
        // leave three blocks: their records and the old table.
        EXPECT_EQ(testhost::live_blocks(), c.earlier == 0 ? 0 : c.earlier + 1) << c.what << ": nothing leaked";

        const miColor in = {0.1f, 0.2f, 0.3f, 0.4f};
        miBoolean returned = miFALSE;
        // A block without an instance is not an error at render time: the ray reports success and
        // passes the colour through.
        const miColor got = shade(p, {v3(0, 100, 0), v3(0.1, 0.6, 0.2), 0.0}, in, &returned);
        EXPECT_EQ(returned, miTRUE) << c.what;
        EXPECT_EQ(got.r, in.r) << c.what;
        EXPECT_EQ(got.g, in.g) << c.what;
        EXPECT_EQ(got.b, in.b) << c.what;
        for (int i = 0; i < c.earlier; ++i) {
            EXPECT_EQ(earlier[(size_t)i].instance_index, i + 1) << c.what;
            // Failing to grow the table must leave the old one in use, so the earlier blocks keep
            // their numbers and still change the colour.
            EXPECT_NE(shade(earlier[(size_t)i], {v3(0, 100, 0), v3(0.1, 0.6, 0.2), 0.0}, in).b, in.b)
                << c.what << ": earlier instances still shade";
        }
        zel_air_shader_exit(nullptr, nullptr);
        EXPECT_EQ(testhost::live_blocks(), 0) << c.what;
    }
}

TEST_F(AirShader, ClearSkyIsBlueAndTheLowSunReddens)
{
    air_params p = sky_params(false);
    p.sun_max = 1e9f;
    const miVector up = v3(0.05, 1.0, 0.1), origin = v3(0, 2.0 * (10.0 + 2.0), 0);
    std::vector<miColor> discs;
    for (double elevation : {60.0, 5.0}) {  // of the sun, degrees
        testhost::reset();
        const double e = elevation * pi / 180.0;
        const miVector travel = v3(std::cos(e), -std::sin(e), 0.0);
        testhost::add_light(sun, travel, {1, 1, 1, 1});
        use_lights(p, {sun});
        init(p);
        // Black behind the air, so whatever arrives is scattered sunlight.
        const miColor sky = shade(p, {origin, up, 0.0}, {0, 0, 0, 1});
        EXPECT_GT(sky.b, sky.g) << elevation;
        EXPECT_GT(sky.g, sky.r) << elevation;
        const miVector at_sun = v3(-travel.x, -travel.y, -travel.z);
        const miColor eye = shade(p, {origin, at_sun, 0.0}, {0, 0, 0, 1});
        const miColor refl = shade(p, {origin, at_sun, 0.0, miRAY_REFLECT}, {0, 0, 0, 1});
        // Eye minus reflection ray leaves the dimmed disc. The order of the loop matters below:
        // discs[0] is the sun at 60 degrees, discs[1] at 5.
        discs.push_back({eye.r - refl.r, eye.g - refl.g, eye.b - refl.b, 1});
        zel_air_shader_exit(nullptr, nullptr);
    }
    // The path through the air grows as 1 / sin(elevation), about 1.15 at 60 degrees and 11.5 at
    // 5. With depths 0.038 and 0.185, red over blue is then roughly 1.2 against 5.4, well past the
    // factor asked for.
    EXPECT_GT(discs[1].r / discs[1].b, 1.5 * discs[0].r / discs[0].b) << "a low sun is redder";
    EXPECT_LT(discs[1].g, discs[0].g) << "and dimmer";
}

// With molecules_with_haze the air is molecules and aerosol together on
// every ray: eye rays against quadrature of both layers, through the space
// conversions, units and ground height.
TEST_F(AirShader, MoleculesWithHazeEyeRaysMatchTheModel)
{
    const double U = 2.0;
    const miVector travel = v3(0.5, -0.35, -0.3);
    const miColor sun_colour = {1.0f, 0.9f, 0.7f, 1.0f};
    const struct {
        const char *what;
        double height;  // metres above the ground
        miVector dir;
        double length;  // metres; 0 hits nothing
    } cases[] = {
        {"sky overhead", 2.0, v3(0.1, 1.0, 0.0), 0.0},
        {"sky near the horizon", 300.0, v3(1.0, 0.05, 0.2), 0.0},
        {"down to the ground", 800.0, v3(0.5, -0.3, -0.1), 0.0},
        {"object across a valley", 50.0, v3(-1.0, 0.02, 0.3), 12000.0},
        {"object below, looking down", 900.0, v3(0.3, -0.6, 0.1), 1000.0},
        {"object above, looking up", 20.0, v3(-0.2, 0.4, 0.6), 3000.0},
        // So high that a density there is below the normal range (1,100 km:
        // the aerosol's; 5,800 km: the molecules') or 0 (2,000 and 7,000 km).
        {"down to the ground from 1,100 km", 1.1e6, v3(0.5, -0.3, -0.1), 0.0},
        {"down to the ground from 2,000 km", 2e6, v3(0.5, -0.3, -0.1), 0.0},
        {"down to the ground from 5,800 km", 5.8e6, v3(0.5, -0.3, -0.1), 0.0},
        {"down to the ground from 7,000 km", 7e6, v3(0.5, -0.3, -0.1), 0.0},
        {"object far above the air", 20.0, v3(-0.2, 0.4, 0.6), 2.4e7},
    };
    for (const auto &c : cases) {
        testhost::reset();
        testhost::add_light(sun, travel, sun_colour);
        air_params p = sky_params(true, U);
        // Takes effect together with aerosol_on: the record then describes both layers, and no
        // separate molecular column is added for open sky.
        p.molecules_with_haze = miTRUE;
        use_lights(p, {sun});
        init(p);
        air_instance rec{};
        air_setup(&p, &rec);

        const air_vector d = unit(c.dir), L = unit(travel);
        double S = c.length;
        // The same cut at the ground as for a single layer. The object below, seen from 900 m, is
        // 1000 m away and stays just in front of the ground, which this view meets after about
        // 1017 m.
        if (d.y < 0.0 && (S <= 0.0 || S > c.height / -d.y))
            S = c.height / -d.y;
        const double mu = -(d.x * L.x + d.y * L.y + d.z * L.z);
        const double E[3] = {ZEL_LIGHT_SCALE * sun_colour.r, ZEL_LIGHT_SCALE * sun_colour.g,
                             ZEL_LIGHT_SCALE * sun_colour.b};
        const airref::Layer layers[2] = {{8000.0,
                                          {rec.molecular_depth[0], rec.molecular_depth[1], rec.molecular_depth[2]}},
                                         {1500.0, {rec.aerosol_depth[0], rec.aerosol_depth[1], rec.aerosol_depth[2]}}};
        // One entry per layer, in the order of `layers`: molecules first, then aerosol, each with
        // its own small term from the model.
        const double s[2] = {-L.y + 0.0001, -L.y + 0.001};
        // Paths thousands of kilometres long need finer steps to reach 1e-3.
        const int intervals = S > 1e6 || c.height > 1e6 ? 400000 : 20000;
        const airref::Mixed ref = airref::integrate_mixed(layers, s, c.height, d.y, S, intervals);

        const miColor in = {0.25f, 0.5f, 0.75f, 0.125f};
        const double in_band[3] = {in.r, in.g, in.b};
        const miColor got = shade(p, {v3(40.0, U * (10.0 + c.height), -30.0), c.dir, U * c.length}, in);
        const double got_band[3] = {got.r, got.g, got.b};
        for (int b = 0; b < 3; ++b) {
            const double molecular = E[b] * ref.scatter[0][b] * rayleigh_phase(mu);
            const double haze = E[b] * ref.scatter[1][b] * henyey_greenstein(rec.aerosol_g[b], mu);
            // ref.T holds the dimming by both layers, and each layer's scattered light was dimmed
            // by both on its way in and out; only the phase functions differ.
            const double want = in_band[b] * ref.T[b] + molecular + haze;
            EXPECT_NEAR(got_band[b], want, 1e-3 * want) << c.what << " band " << b;
            // Guards the test itself: if the molecular share were tiny, a shader that ignored the
            // option could still meet the tolerance above.
            EXPECT_GT(molecular, 0.01 * want) << c.what << ": the molecules take part";
        }
        zel_air_shader_exit(nullptr, nullptr);
    }
}

// The sun's disc through both species: seen from the ground its band
// ratios are exp(-(tau_k - tau_red) m), m = 1/sin(elevation), tau the
// molecular plus aerosol depth. Without the option a hazy low sun is
// whiter than it should be.
TEST_F(AirShader, MoleculesWithHazeDiscReddensByBothDepths)
{
    for (const double elevation : {2.0, 10.0, 22.0, 65.0}) {
        const double e = elevation * pi / 180.0;
        // The horizontal part, 0.6 and 0.8, has length 1, so the vector is of unit length and its
        // elevation is exactly e.
        const miVector travel = v3(std::cos(e) * 0.6, -std::sin(e), std::cos(e) * 0.8);
        const miVector at_sun = v3(-travel.x, -travel.y, -travel.z);
        const miVector origin = v3(7.0, 2.0 * (10.0 + 0.01), -3.0);  // 1 cm above the ground
        double ratio[2][3];
        for (const bool with_molecules : {false, true}) {
            testhost::reset();
            testhost::add_light(sun, travel, {1, 1, 1, 1});
            air_params p = sky_params(true);
            p.aerosol_color = {0.6f, 0.85f, 1.0f, 1.0f};
            // Keeps the clamp away from the disc at all four elevations; clamping would preserve
            // the ratios but hide the brightness.
            p.sun_max = 1e30f;
            p.molecules_with_haze = with_molecules;
            use_lights(p, {sun});
            init(p);
            air_instance rec{};
            air_setup(&p, &rec);
            const miColor eye = shade(p, {origin, at_sun, 0.0}, {0, 0, 0, 1});
            const miColor refl = shade(p, {origin, at_sun, 0.0, miRAY_REFLECT}, {0, 0, 0, 1});
            // Both rays share the scattered light, so the difference is the disc, computed in
            // double.
            const double disc[3] = {(double)eye.r - refl.r, (double)eye.g - refl.g, (double)eye.b - refl.b};
            for (int k = 0; k < 3; ++k)
                ratio[with_molecules][k] = disc[k] / disc[0];
            if (with_molecules) {
                const double m = 1.0 / std::sin(e);
                // Red is the reference band, whose ratio to itself is 1, so the comparison starts
                // at green. The light is white, so its colour drops out and the depths alone set
                // the ratios.
                for (int k = 1; k < 3; ++k) {
                    const double tau_k = (double)rec.molecular_depth[k] + rec.aerosol_depth[k];
                    const double tau_red = (double)rec.molecular_depth[0] + rec.aerosol_depth[0];
                    const double want = std::exp(-(tau_k - tau_red) * m);
                    EXPECT_NEAR(ratio[1][k], want, 1e-3 * want) << elevation << " degrees, band " << k;
                }
            }
            zel_air_shader_exit(nullptr, nullptr);
        }
        // The same haze without the molecules lets relatively more blue through.
        EXPECT_LT(ratio[1][2], ratio[0][2]) << elevation << " degrees: the molecules redden the hazy sun";
    }
}

TEST_F(AirShader, MoleculesWithHazeSunlightDimmedByBoth)
{
    const double U = 2.0, ground = 10.0;
    const miColor in = {0.9f, 0.8f, 0.7f, 1.0f};
    const struct {
        // At the ground both layers count in full; at 2500 m the thinner aerosol layer has fallen
        // to exp(-2500 / 1500), about 0.19, while the molecules keep about 0.73.
        double height;  // metres
        miVector travel;
    } cases[] = {{1e-3, v3(0, -1, 0)}, {100.0, v3(0.1, -0.6, 0.2)}, {2500.0, v3(0.9, -0.1, 0.1)}};
    for (miRay_type type : {miRAY_LIGHT, miRAY_SHADOW}) {
        for (const auto &c : cases) {
            air_params p = sky_params(true, U);
            p.molecules_with_haze = miTRUE;
            init(p);
            air_instance rec{};
            air_setup(&p, &rec);
            miBoolean returned = miFALSE;
            const miColor got = sunlight(p, type, v3(5, U * (ground + c.height), -5), c.travel, in, &returned);
            EXPECT_EQ(returned, miTRUE);
            const double sy = -unit(c.travel).y;
            const double got_band[3] = {got.r, got.g, got.b}, in_band[3] = {in.r, in.g, in.b};
            for (int b = 0; b < 3; ++b) {
                // Each layer fades with its own scale height, and the sum is then stretched by one
                // common slant, 1 / sin(elevation). The two depths cannot be merged into one
                // layer.
                const double depth = (rec.molecular_depth[b] * std::exp(-c.height / 8000.0) +
                                      rec.aerosol_depth[b] * std::exp(-c.height / 1500.0)) /
                                     sy;
                EXPECT_NEAR(got_band[b], in_band[b] * std::exp(-depth), 1e-6) << c.height << " m band " << b;
            }
            zel_air_shader_exit(nullptr, nullptr);
        }
    }
}

// dist is an internal-space length: the same world rays give the same
// colours whatever the internal space's scale, rotation or origin.
TEST_F(AirShader, SameResultWhateverTheInternalSpace)
{
    using testhost::Affine;
    // Maps from internal to world space. The last one scales the axes differently, so the world
    // length of an internal unit depends on the ray's direction and no single factor could convert
    // dist.
    const Affine spaces[] = {
        Affine::identity(),
        Affine::scaling(2.0),
        Affine::scaling(0.5).then(Affine::translation(3, -4, 5)),
        testhost::default_internal_to_world(),
        Affine::scaling(1, 2, 3).then(Affine::rotation(0, 1, 1, 50.0)),
    };
    const Ray rays[] = {
        {v3(10, 300, -20), v3(0.3, 0.5, 0.2), 0.0},
        {v3(10, 300, -20), v3(-1, 0.1, 0), 8000.0},
        {v3(10, 3000, -20), v3(0.3, -0.5, 0.2), 2500.0},
    };
    for (const bool aerosol : {false, true}) {
        std::vector<miColor> first;
        for (const Affine &space : spaces) {
            testhost::reset();
            testhost::set_internal_to_world(space);
            testhost::add_light(sun, v3(0.3, -0.45, 0.2), {1.0f, 0.95f, 0.9f, 1});
            air_params p = sky_params(aerosol, 1.0);
            // Hazy passes use both layers, clear ones the molecules alone.
            p.molecules_with_haze = aerosol;
            use_lights(p, {sun});
            init(p);
            std::vector<miColor> got;
            for (const Ray &ray : rays)
                got.push_back(shade(p, ray, {0.5f, 0.5f, 0.5f, 1}));
            zel_air_shader_exit(nullptr, nullptr);
            // The first space is the identity, so its colours serve as the baseline for the other
            // four.
            if (first.empty()) {
                first = got;
                continue;
            }
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_NEAR(got[i].r, first[i].r, 2e-5 * first[i].r) << "ray " << i << ", aerosol " << aerosol;
                EXPECT_NEAR(got[i].g, first[i].g, 2e-5 * first[i].g) << "ray " << i << ", aerosol " << aerosol;
                EXPECT_NEAR(got[i].b, first[i].b, 2e-5 * first[i].b) << "ray " << i << ", aerosol " << aerosol;
            }
        }
    }
}

// The shader shares the per-ray work between its lights; its colours stay
// within float rounding of the per-light integrals composed as the model
// describes them (transmittance, integrals, colour per light, disc).
TEST_F(AirShader, SharedWorkKeepsTheComposedIntegrals)
{
    const double U = 2.0, ground = 10.0;
    // The third light travels upward and so is below the horizon; it goes through the same calls
    // as the other two.
    const miVector travels[3] = {v3(0.3, -0.8, 0.4), v3(-0.5, -0.3, 0.2), v3(0.1, 0.2, -0.9)};
    const miColor colours[3] = {{1.0f, 0.9f, 0.8f, 1}, {0.2f, 0.25f, 0.3f, 1}, {0.5f, 0.5f, 0.5f, 1}};
    const struct {
        miVector dir;
        double height, length;  // metres
    } rays[] = {
        {v3(0.4, 0.15, -0.8), 50.0, 0.0}, {v3(0.4, 0.15, -0.8), 50.0, 7000.0}, {v3(1.0, 0.001, 0.1), 5.0, 0.0},
        {v3(0.2, -0.4, 0.1), 900.0, 0.0}, {v3(0.2, -0.4, 0.1), 900.0, 300.0},  {v3(-0.3, 0.8, -0.5), 0.5, 30.0},
        {v3(-0.3, 0.8, -0.5), 0.5, 0.0},
    };
    // Kind 0 is molecules alone, 1 aerosol without the option, 2 both layers together.
    for (int record_kind = 0; record_kind < 3; ++record_kind) {
        for (int bow : {0, 1, 2}) {
            testhost::reset();
            for (int i = 0; i < 3; ++i)
                testhost::add_light((miTag)(20 + i), travels[i], colours[i]);
            air_params p = sky_params(record_kind != 0, U);
            p.molecules_with_haze = record_kind == 2;
            p.sun_max = 1e6f;
            p.bow_mode = bow;
            p.bow_angle = 41;
            p.bow_spread = 2;
            p.bow_strength = 3;
            use_lights(p, {20, 21, 22});
            init(p);
            air_instance rec{};
            air_setup(&p, &rec);
            for (const auto &ray : rays) {
                // These functions take the origin in metres, with y measured from the ground; the
                // world position passed to shade() below is the same point.
                const air_vector d = unit(ray.dir), o = {40.0 / U, ray.height, -30.0 / U};
                const float t = ground_distance(&rec, &o, &d);
                double S = ray.length;
                bool sky = false;
                // A negative distance means that the view never meets the ground. If nothing was
                // hit either, the ray is open sky, and the negative value is passed on as S to
                // mean an endless path.
                if (t < 0.0f) {
                    sky = !(S > 0.0);
                    S = sky ? t : S;
                } else {
                    // A view that meets the ground ends at the nearer of the hit and the ground,
                    // and is never sky.
                    S = (S > 0.0 && S < t) ? S : t;
                }
                double I[3] = {0, 0, 0}, Z[3] = {0, 0, 0}, T[3];
                for (int l = 0; l < 3; ++l) {
                    const air_vector L = unit(travels[l]);
                    const double E[3] = {ZEL_LIGHT_SCALE * colours[l].r, ZEL_LIGHT_SCALE * colours[l].g,
                                         ZEL_LIGHT_SCALE * colours[l].b};
                    air_integrals in;
                    // Done from scratch for each light, with no sharing between them: that is the
                    // result the shader's shared computation has to reproduce.
                    inscatter_integrals(&rec, &L, E, &o, &d, S, &in);
                    double c[3];
                    inscatter_colour(&rec, &d, &L, &in, c);
                    for (int b = 0; b < 3; ++b)
                        I[b] += c[b];
                    const double col[3] = {colours[l].r, colours[l].g, colours[l].b};
                    // A cone covers 2 pi (1 - cos), so 1.0759e-5 matches the 6.76e-5 steradian
                    // behind sun_radiance, and sun_size scales that solid angle. Only open sky can
                    // show a disc.
                    if (sky && -(L.x * d.x + L.y * d.y + L.z * d.z) >= 1.0 - rec.sun_size * 1.0758874153012126e-05)
                        for (int b = 0; b < 3; ++b)
                            Z[b] += col[b] * sun_radiance;
                }
                transmittance(&rec, &o, &d, S, T);
                const miColor in = {0.25f, 0.5f, 0.75f, 1};
                const double in_band[3] = {in.r, in.g, in.b};
                const miColor got = shade(p, {v3(40.0, U * (ground + ray.height), -30.0), ray.dir, U * ray.length},
                                          in);
                const double got_band[3] = {got.r, got.g, got.b};
                for (int b = 0; b < 3; ++b) {
                    const double want = in_band[b] * T[b] + T[b] * Z[b] + I[b];
                    // About 25 float epsilons: room for a different order of summation, but not
                    // for a different formula.
                    EXPECT_NEAR(got_band[b], want, 3e-6 * want)
                        << "record " << record_kind << " bow " << bow << " height " << ray.height << " band " << b;
                }
            }
            zel_air_shader_exit(nullptr, nullptr);
        }
    }
}

TEST_F(AirShader, GrazingSunKeepsTheSkyFinite)
{
    for (int record_kind = 0; record_kind < 3; ++record_kind) {
        // The light's slant is one over the sine of its elevation plus the model's small term. At
        // 1e-6 radian the molecules' 0.0001 holds it near 9900 instead of a million.
        for (const double elevation : {1e-6, 8.7e-5, 1e-3}) {  // radians
            testhost::reset();
            testhost::add_light(sun, v3(std::cos(elevation), -std::sin(elevation), 0.0), {1, 1, 1, 1});
            air_params p = sky_params(record_kind != 0);
            p.molecules_with_haze = record_kind == 2;
            use_lights(p, {sun});
            init(p);
            // Looking overhead, steeply up, and low away from the sun: the combinations of view
            // and light slant where a difference or quotient could overflow or lose its sign.
            for (const miVector dir : {v3(0, 1, 0), v3(-0.3, 0.9, 0.1), v3(-1, 0.05, 0)}) {
                const miColor got = shade(p, {v3(0, 2.0 * (10.0 + 2.0), 0), dir, 0.0}, {0, 0, 0, 1});
                EXPECT_TRUE(std::isfinite(got.r) && std::isfinite(got.g) && std::isfinite(got.b))
                    << "record " << record_kind << ", sun " << elevation << " rad, view " << dir.y;
                // Black lies behind the air, so a negative value could come only from the
                // scattered light.
                EXPECT_GE(got.b, 0.0f);
            }
            zel_air_shader_exit(nullptr, nullptr);
        }
    }
}

// The eye-ray path built for 256-bit registers and the one for any
// processor, on every kind of record, ray and light count: the same bits.
TEST_F(AirShader, BothBuildsOfTheRayPathGiveTheSameBits)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // Without such registers there would be just one path to run, and comparing it with itself
    // would prove nothing.
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no 256-bit registers here";
#endif
    // The third light is barely above the horizon and the fifth travels upward, so with five
    // lights the paths also meet a grazing one and one that must be skipped.
    const miVector travels[5] = {v3(0.3, -0.8, 0.4), v3(-0.5, -0.3, 0.2), v3(0.1, -0.02, -0.9), v3(0.7, -0.6, 0.0),
                                 v3(0.2, 0.4, 0.1)};
    const miColor colours[5] = {{1.0f, 0.9f, 0.8f, 1},
                                {0.2f, 0.25f, 0.3f, 1},
                                {0.5f, 0.5f, 0.5f, 1},
                                {0.9f, 0.6f, 0.3f, 1},
                                {1, 1, 1, 1}};
    const Ray rays[] = {
        {v3(40, 110, -30), v3(0.4, 0.15, -0.8), 0.0},
        {v3(40, 110, -30), v3(0.4, 0.15, -0.8), 14000.0},
        {v3(40, 20, -30), v3(1.0, 0.001, 0.1), 0.0},
        {v3(40, 1810, -30), v3(0.2, -0.4, 0.1), 0.0},
        {v3(40, 1810, -30), v3(0.2, -0.4, 0.1), 600.0},
        {v3(40, 11, -30), v3(-0.3, 0.8, -0.5), 60.0},
        {v3(40, 11, -30), v3(-0.3, 0.8, -0.5), 0.0},
        {v3(40, 110, -30), v3(0.3, 0.8, 0.4), 0.0},
        {v3(40, 110, -30), v3(0.0, 1.0, 0.0), 1e9},
        {v3(40, 110, -30), v3(0.4, 0.15, -0.8), 0.0, miRAY_TRANSPARENT},
    };
    // Kinds 0 to 2 are molecules, aerosol, and both; 3 is aerosol with the air switched off. With
    // three bow modes and three light counts that makes 36 set-ups of ten rays each.
    for (int record_kind = 0; record_kind < 4; ++record_kind)
        for (int bow : {0, 1, 2})
            for (int lights : {1, 2, 5}) {
                testhost::reset();
                std::vector<miTag> tags;
                for (int i = 0; i < 5; ++i) {
                    testhost::add_light((miTag)(20 + i), travels[i], colours[i]);
                    tags.push_back((miTag)(20 + i));
                }
                // The host knows all five lights, but the shader is given the first 1, 2 or 5, so
                // both full and partly filled groups of lights occur.
                tags.resize(lights);
                air_params p = sky_params(record_kind != 0);
                p.molecules_with_haze = record_kind == 2;
                p.air_off = record_kind == 3;
                p.sun_max = 300.0f;
                p.sun_size = 3.0f;
                p.bow_mode = bow;
                p.bow_angle = 41;
                p.bow_spread = 2;
                p.bow_strength = 3;
                use_lights(p, tags);
                init(p);
                for (const Ray &ray : rays) {
                    const miColor in = {0.25f, 0.5f, 0.75f, 1};
                    // A switch outside the parameter block: false lets the shader take the wide
                    // path, true holds it to the plain one. Both runs use the same instance and
                    // the same ray.
                    air_plain_path_only(false);
                    const miColor wide = shade(p, ray, in);
                    air_plain_path_only(true);
                    const miColor plain = shade(p, ray, in);
                    // Put back at once, since the setting would otherwise carry over into later
                    // rays and tests.
                    air_plain_path_only(false);
                    // Compares bits, not values: 0 and -0 count as different, so an image cannot
                    // depend on the processor it was rendered on.
                    EXPECT_EQ(std::memcmp(&wide, &plain, sizeof wide), 0)
                        << "record " << record_kind << " bow " << bow << " lights " << lights << " ray "
                        << (&ray - rays) << ": " << wide.r << " " << wide.g << " " << wide.b << " against " << plain.r
                        << " " << plain.g << " " << plain.b;
                }
                zel_air_shader_exit(nullptr, nullptr);
            }
}
