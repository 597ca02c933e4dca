// Parameters a scene may leave out or get wrong: the air shader's block
// built from the declarations file alone shades to finite colours, and a
// set-up that would divide by zero falls back with one message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "air/air_shader.h"
#include "host/declarations.h"
#include "support/host_test.h"
#include "water/underwater_shader.h"

namespace {

// Reads the block as raw bytes, so a size mismatch must keep the copy from running past either
// side. EXPECT rather than ASSERT, because gtest's fatal macros cannot be used in a function that
// returns a value; on a mismatch the caller gets an all-zero block and the test is already marked
// failed.
air_params declared_air()
{
    const auto block = declared_block("zel_air_shader");
    air_params p{};
    EXPECT_EQ(block.size(), sizeof p);
    if (block.size() == sizeof p)
        std::memcpy(&p, block.data(), sizeof p);
    return p;
}

const miTag sun = 5;
const double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

}  // namespace

class AirGuards : public HostTest {
protected:
    // A fixture member, so the array that shade_all points p.lights at outlives every shader call
    // of the test. It holds one tag, in step with n_lights = 1.
    std::vector<miTag> tags{sun};

    void TearDown() override { zel_air_shader_exit(nullptr, nullptr); }

    // Colours of a few rays (sky up, sky at the horizon, an object, the
    // ground, a light ray) for one instance in a fresh cycle.
    std::vector<miColor> shade_all(air_params p)
    {
        // Every call ends the earlier cycle and runs both init calls again: first with null
        // parameters, then with the instance's block. The messages of one call therefore belong to
        // one set-up. p is a by-value copy, so the caller's block keeps its own light fields.
        zel_air_shader_exit(nullptr, nullptr);
        p.lights = tags.data();
        p.i_lights = 0;
        p.n_lights = 1;
        miBoolean request = miFALSE;
        zel_air_shader_init(nullptr, nullptr, &request);
        zel_air_shader_init(nullptr, &p, &request);
        const struct {
            miVector org, dir;
            double dist;
            miRay_type type;
        } rays[] = {
            {{0, 20, 0}, {0.1f, 1, 0.2f}, 0.0, miRAY_EYE},
            {{0, 20, 0}, {1, 0.02f, 0.2f}, 0.0, miRAY_EYE},
            {{0, 20, 0}, {-1, 0.05f, 0.3f}, 3000.0, miRAY_EYE},
            {{0, 200, 0}, {0.3f, -0.5f, 0.1f}, 0.0, miRAY_REFLECT},
            {{0, 200, 0}, {0.3f, -0.8f, 0.1f}, 0.0, miRAY_LIGHT},
        };
        std::vector<miColor> out;
        for (const auto &r : rays) {
            testhost::State st;
            st->type = r.type;
            st->org = testhost::world_point_to_internal(r.org);
            st->point = st->org;
            miVector d = testhost::world_vector_to_internal(r.dir);
            // The direction is normalised in internal space, so its world length is not 1 in
            // general. Turning it back to world space gives the world units covered by one
            // internal unit along this ray, and dividing by that converts the distance: were w 2
            // long, 3000 world units would be passed as 1500. A dist of 0 stays 0.
            const double n = std::sqrt((double)d.x * d.x + (double)d.y * d.y + (double)d.z * d.z);
            st->dir = {(float)(d.x / n), (float)(d.y / n), (float)(d.z / n)};
            const miVector w = testhost::internal_vector_to_world(st->dir);
            st->dist = r.dist / std::sqrt((double)w.x * w.x + (double)w.y * w.y + (double)w.z * w.z);
            miColor c = {0.3f, 0.4f, 0.5f, 1.0f};
            zel_air_shader(&c, st.get(), &p);
            out.push_back(c);
        }
        return out;
    }
};

TEST_F(AirGuards, DeclaredDefaultsAloneShadeFiniteWithAndWithoutHaze)
{
    testhost::add_light(sun, {0.3f, -0.6f, 0.2f}, {1, 1, 1, 1});
    air_params p = declared_air();
    EXPECT_EQ(p.units_per_metre, 1.0f);
    EXPECT_GT(p.aerosol_height, 0.0f);
    EXPECT_GT(p.aerosol_distance, 0.0f);
    // One block is reused, and both flags are set again in each of the four combinations. Messages
    // are cleared each time so that a warning is reported against the combination that raised it.
    for (const bool aerosol : {false, true}) {
        for (const bool molecules : {false, true}) {
            p.aerosol_on = aerosol;
            p.molecules_with_haze = molecules;
            testhost::clear_messages();
            const std::vector<miColor> got = shade_all(p);
            EXPECT_TRUE(testhost::texts("warning").empty()) << "aerosol " << aerosol;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_TRUE(std::isfinite(got[i].r) && std::isfinite(got[i].g) && std::isfinite(got[i].b))
                    << "ray " << i << ", aerosol " << aerosol << ", molecules " << molecules;
            }
            EXPECT_NE(got[0].b, 0.3f) << "the sky is shaded";
        }
    }
}

// Each unusable set-up gives one message and the picture of its fallback:
// the aerosol left out, or one unit per metre.
TEST_F(AirGuards, UnusableSetupsFallBackWithOneMessage)
{
    testhost::add_light(sun, {0.3f, -0.6f, 0.2f}, {1, 1, 1, 1});
    air_params good = declared_air();
    good.aerosol_on = miTRUE;
    good.sun_max = 40;
    good.sun_size = 1;
    // clear and metre are copies of good, so good has to be complete, sun values included, before
    // they are taken. Each then differs from it in a single field.
    air_params clear = good;
    clear.aerosol_on = miFALSE;
    air_params metre = good;
    metre.units_per_metre = 1.0f;

    // The columns are doubles and are narrowed to float when copied into p; nan and inf survive
    // that. In the row with 1e-30 and 1e30 both values fit a float, but their quotient 1e-60 lies
    // below the smallest one, about 1.4e-45. The ordinary numbers in a row replace declared ones,
    // while metre keeps the declared ones, so the exact comparison relies on the two agreeing.
    const struct {
        const char *what;
        double aerosol_height, aerosol_distance, units_per_metre, scatter_exponent;
        const char *message;   // start of the one warning
        const air_params *as;  // the set-up it falls back to
    } cases[] = {
        {"no aerosol height", 0.0, 25000, 1, 4.1, "zel_air_shader aerosol_height 0 is not usable", &clear},
        {"negative aerosol height", -100.0, 25000, 1, 4.1, "zel_air_shader aerosol_height -100 is not usable", &clear},
        {"aerosol height nan", not_a_number, 25000, 1, 4.1, "zel_air_shader aerosol_height nan is not usable", &clear},
        {"aerosol height inf", inf, 25000, 1, 4.1, "zel_air_shader aerosol_height inf is not usable", &clear},
        {"no aerosol distance", 1200, 0.0, 1, 4.1, "zel_air_shader aerosol_distance 0 is not usable", &clear},
        {"negative aerosol distance", 1200, -5.0, 1, 4.1, "zel_air_shader aerosol_distance -5 is not usable", &clear},
        {"endless aerosol distance", 1200, inf, 1, 4.1, "zel_air_shader aerosol_distance inf is not usable", &clear},
        {"aerosol too thin for a float", 1e-30, 1e30, 1, 4.1,
         "zel_air_shader aerosol_height 1e-30 and "
         "aerosol_distance 1e+30 give no usable aerosol depth",
         &clear},
        {"no units per metre", 1200, 25000, 0.0, 4.1, "zel_air_shader units_per_metre 0 is not usable", &metre},
        {"negative units per metre", 1200, 25000, -2.0, 4.1, "zel_air_shader units_per_metre -2 is not usable",
         &metre},
        {"units per metre nan", 1200, 25000, not_a_number, 4.1, "zel_air_shader units_per_metre nan is not usable",
         &metre},
        {"scatter exponent beyond a float", 1200, 25000, 1, 2000.0,
         "zel_air_shader scatter_exponent 2000 gives no usable molecular depth", &metre},
    };
    for (const auto &c : cases) {
        // The expected picture is shaded before the messages are cleared, so nothing its own
        // set-up prints can count toward the single warning asked of the case.
        const std::vector<miColor> want = shade_all(*c.as);
        air_params p = good;
        p.aerosol_height = (float)c.aerosol_height;
        p.aerosol_distance = (float)c.aerosol_distance;
        p.units_per_metre = (float)c.units_per_metre;
        p.scatter_exponent = (float)c.scatter_exponent;
        testhost::clear_messages();
        const std::vector<miColor> got = shade_all(p);
        const std::vector<std::string> warnings = testhost::texts("warning");
        // Fatal, because the checks below index warnings[0], which an empty list does not have. It
        // also ends the loop, so the cases after a failing one do not run.
        ASSERT_EQ(warnings.size(), 1u) << c.what;
        // rfind with position 0 can only match at the very start, which makes this a "starts with"
        // test; the rest of the message is free to change.
        EXPECT_EQ(warnings[0].rfind(c.message, 0), 0u) << c.what << ": " << warnings[0];
        EXPECT_EQ(warnings[0].back(), '\n') << c.what;
        EXPECT_TRUE(testhost::texts("error").empty()) << c.what;
        // Compared without tolerance: the fallback must amount to the same set-up as the expected
        // one, not a similar one. A nan in either picture fails too, since nan never equals
        // itself.
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].r, want[i].r) << c.what << ", ray " << i;
            EXPECT_EQ(got[i].g, want[i].g) << c.what << ", ray " << i;
            EXPECT_EQ(got[i].b, want[i].b) << c.what << ", ray " << i;
        }
    }
}

TEST_F(AirGuards, UnderwaterScaleHasADeclaredDefault)
{
    const auto block = declared_block("zel_underwater_shader");
    underwater_params p{};
    // The test body returns void, so a fatal check can guard the copy here, unlike in
    // declared_air.
    ASSERT_EQ(block.size(), sizeof p);
    std::memcpy(&p, block.data(), sizeof p);
    EXPECT_EQ(p.scale, 1.0f);
}
