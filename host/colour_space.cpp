/*
 * Derives the band-to-Rec.709 matrix and applies it to pixels. The fit takes each spectrum of its
 * family along two routes: averaged over kBands, and summed against kCie1931, adapted to D65 and
 * turned into Rec.709. It then solves for the rows that carry the first result to the second and
 * measures the error left. bands_to_rec709 keeps the matrix of one such fit for both to_rec709
 * overloads, so the first conversion pays for it. Matrices act on column vectors: in a product the
 * right-hand factor acts first.
 */
#include "host/colour_space.h"

#include <cmath>

namespace zelray {

// The atmosphere's band table: the same centres and widths its depths are
// averaged over.
const std::array<Band, 3> kBands = {{{0.701, 0.158}, {0.535, 0.085}, {0.473, 0.037}}};

// CIE 1931 standard colorimetric observer (2 degrees), the published 5 nm
// abridged table.
// clang-format off
const std::array<CmfRow, 81> kCie1931 = {{
    {380, 0.001368, 0.000039, 0.006450},
    {385, 0.002236, 0.000064, 0.010550},
    {390, 0.004243, 0.000120, 0.020050},
    {395, 0.007650, 0.000217, 0.036210},
    {400, 0.014310, 0.000396, 0.067850},
    {405, 0.023190, 0.000640, 0.110200},
    {410, 0.043510, 0.001210, 0.207400},
    {415, 0.077630, 0.002180, 0.371300},
    {420, 0.134380, 0.004000, 0.645600},
    {425, 0.214770, 0.007300, 1.039050},
    {430, 0.283900, 0.011600, 1.385600},
    {435, 0.328500, 0.016840, 1.622960},
    {440, 0.348280, 0.023000, 1.747060},
    {445, 0.348060, 0.029800, 1.782600},
    {450, 0.336200, 0.038000, 1.772110},
    {455, 0.318700, 0.048000, 1.744100},
    {460, 0.290800, 0.060000, 1.669200},
    {465, 0.251100, 0.073900, 1.528100},
    {470, 0.195360, 0.090980, 1.287640},
    {475, 0.142100, 0.112600, 1.041900},
    {480, 0.095640, 0.139020, 0.812950},
    {485, 0.058010, 0.169300, 0.616200},
    {490, 0.032010, 0.208020, 0.465180},
    {495, 0.014700, 0.258600, 0.353300},
    {500, 0.004900, 0.323000, 0.272000},
    {505, 0.002400, 0.407300, 0.212300},
    {510, 0.009300, 0.503000, 0.158200},
    {515, 0.029100, 0.608200, 0.111700},
    {520, 0.063270, 0.710000, 0.078250},
    {525, 0.109600, 0.793200, 0.057250},
    {530, 0.165500, 0.862000, 0.042160},
    {535, 0.225750, 0.914850, 0.029840},
    {540, 0.290400, 0.954000, 0.020300},
    {545, 0.359700, 0.980300, 0.013400},
    {550, 0.433450, 0.994950, 0.008750},
    {555, 0.512050, 1.000000, 0.005750},
    {560, 0.594500, 0.995000, 0.003900},
    {565, 0.678400, 0.978600, 0.002750},
    {570, 0.762100, 0.952000, 0.002100},
    {575, 0.842500, 0.915400, 0.001800},
    {580, 0.916300, 0.870000, 0.001650},
    {585, 0.978600, 0.816300, 0.001400},
    {590, 1.026300, 0.757000, 0.001100},
    {595, 1.056700, 0.694900, 0.001000},
    {600, 1.062200, 0.631000, 0.000800},
    {605, 1.045600, 0.566800, 0.000600},
    {610, 1.002600, 0.503000, 0.000340},
    {615, 0.938400, 0.441200, 0.000240},
    {620, 0.854450, 0.381000, 0.000190},
    {625, 0.751400, 0.321000, 0.000100},
    {630, 0.642400, 0.265000, 0.000050},
    {635, 0.541900, 0.217000, 0.000030},
    {640, 0.447900, 0.175000, 0.000020},
    {645, 0.360800, 0.138200, 0.000010},
    {650, 0.283500, 0.107000, 0.000000},
    {655, 0.218700, 0.081600, 0.000000},
    {660, 0.164900, 0.061000, 0.000000},
    {665, 0.121200, 0.044580, 0.000000},
    {670, 0.087400, 0.032000, 0.000000},
    {675, 0.063600, 0.023200, 0.000000},
    {680, 0.046770, 0.017000, 0.000000},
    {685, 0.032900, 0.011920, 0.000000},
    {690, 0.022700, 0.008210, 0.000000},
    {695, 0.015840, 0.005723, 0.000000},
    {700, 0.011359, 0.004102, 0.000000},
    {705, 0.008111, 0.002929, 0.000000},
    {710, 0.005790, 0.002091, 0.000000},
    {715, 0.004109, 0.001484, 0.000000},
    {720, 0.002899, 0.001047, 0.000000},
    {725, 0.002049, 0.000740, 0.000000},
    {730, 0.001440, 0.000520, 0.000000},
    {735, 0.001000, 0.000361, 0.000000},
    {740, 0.000690, 0.000249, 0.000000},
    {745, 0.000476, 0.000172, 0.000000},
    {750, 0.000332, 0.000120, 0.000000},
    {755, 0.000235, 0.000085, 0.000000},
    {760, 0.000166, 0.000060, 0.000000},
    {765, 0.000117, 0.000042, 0.000000},
    {770, 0.000083, 0.000030, 0.000000},
    {775, 0.000059, 0.000021, 0.000000},
    {780, 0.000042, 0.000015, 0.000000},
}};
// clang-format on

namespace {

Matrix3 multiply(const Matrix3 &a, const Matrix3 &b)
{
    // Must start at zero, because the loop adds to it.
    Matrix3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                c[i][j] += a[i][k] * b[k][j];
    return c;
}

Matrix3 inverse(const Matrix3 &m)
{
    // Adjugate over determinant: the input must be invertible, as the Bradford matrix and three
    // independent primaries are.
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix3 r;
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// Sets Y to 1 and scales X and Z to match, so y must not be 0. The D65 point (0.3127, 0.3290)
// gives about (0.9505, 1, 1.0891).
Rgb xyz_of_chromaticity(double x, double y) { return {x / y, 1.0, (1.0 - x - y) / y}; }

Matrix3 bradford_adaptation(const Rgb &from, const Rgb &to)
{
    const Matrix3 b = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    // Both whites become cone responses, and each channel is then scaled by the ratio of the two.
    // Going back through the inverse makes the first white land on the second.
    const Rgb s = times(b, from), d = times(b, to);
    Matrix3 scale{};
    for (int i = 0; i < 3; ++i)
        scale[i][i] = d[i] / s[i];
    return multiply(inverse(b), multiply(scale, b));
}

// Vertical optical depth of the molecular air the atmosphere models
// (1.07e-6 lambda^-4.1 per metre over an 8 km scale height).
double molecular_depth(double um) { return 1.07e-6 * 8000.0 * std::pow(um, -4.1); }

}  // namespace

Rgb times(const Matrix3 &m, const Rgb &c)
{
    return {m[0][0] * c[0] + m[0][1] * c[1] + m[0][2] * c[2], m[1][0] * c[0] + m[1][1] * c[1] + m[1][2] * c[2],
            m[2][0] * c[0] + m[2][1] * c[1] + m[2][2] * c[2]};
}

double cie_spectrum_weights_y_sum()
{
    // Summed once, at the first call. Dividing by it gives a flat spectrum of 1 the luminance Y =
    // 1 and cancels the table's 5 nm step, which therefore appears nowhere.
    static const double sum = [] {
        double s = 0;
        for (const CmfRow &r : kCie1931)
            s += r.y;
        return s;
    }();
    return sum;
}

Matrix3 xyz_to_rec709()
{
    const Rgb r = xyz_of_chromaticity(0.64, 0.33), g = xyz_of_chromaticity(0.30, 0.60),
              b = xyz_of_chromaticity(0.15, 0.06), w = xyz_of_chromaticity(0.3127, 0.3290);
    // The primaries are the columns, each at luminance 1 and so not yet in proportion.
    const Matrix3 p = {{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
    // The weights solve p * s = w: scaling column j by s[j] makes (1, 1, 1) come out as the white
    // w.
    const Rgb s = times(inverse(p), w);
    Matrix3 rgb_to_xyz;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            rgb_to_xyz[i][j] = p[i][j] * s[j];
    return inverse(rgb_to_xyz);
}

Rgb adapted_xyz_to_rec709(const Rgb &xyz)
{
    static const Matrix3 m = [] {
        // The flat spectrum's own XYZ, from the same table and sums, not an assumed (1, 1, 1);
        // this is what lets a flat spectrum of 1 land on Rec.709 (1, 1, 1) up to rounding. The
        // adaptation is the right-hand factor because it works on XYZ.
        const Rgb white = spectrum_xyz([](double) { return 1.0; });
        return multiply(xyz_to_rec709(), bradford_adaptation(white, xyz_of_chromaticity(0.3127, 0.3290)));
    }();
    return times(m, xyz);
}

BandFit fit_bands_to_rec709()
{
    // The family: power laws from flat light (x = 0) to molecular scattering
    // (x = 4.1), each seen through 0 to 29 vertical air masses of molecular
    // air (29: the sun 2 degrees high), 80 spectra. Every member is scaled
    // to luminance 1 and weighs 1 / (1 + m / 4): the high sky's colours count
    // most, the deep red light of a setting sun (outside Rec.709 anyway)
    // least. Each row of the matrix sums to 1, so bands (1, 1, 1) give D65
    // white exactly; the rest is weighted least squares.
    //
    // Fitted: rms error 0.108 and largest 0.379 (x = 0, m = 29, whose blue
    // is negative in Rec.709), at luminance 1. Thin molecular light, 0.464 :
    // 1.012 : 2.460 in Rec.709, comes out 0.414 : 1.019 : 2.390, where the
    // bands read as RGB give 0.207 : 0.614 : 1 of it.
    const double exponents[] = {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.1};
    const double air_masses[] = {0, 0.5, 1, 2, 4, 8, 16, 29};
    BandFit fit;
    for (double x : exponents)
        for (double m : air_masses) {
            // Takes micrometres, as molecular_depth does. One air mass has a depth of about 0.184
            // at 0.473 um and 0.037 at 0.701 um, so m = 1 passes about 83% of the blue and 96% of
            // the red.
            const auto s = [x, m](double um) { return std::pow(um, -x) * std::exp(-m * molecular_depth(um)); };
            FitSample f{x, m, band_averages(s), spectrum_to_rec709(s), {}, 0};
            // The target's luminance. Dividing bands and target by the same y keeps the linear
            // relation between them, so bright and dim spectra count alike before the weighting.
            const double y = 0.2126 * f.target[0] + 0.7152 * f.target[1] + 0.0722 * f.target[2];
            for (int k = 0; k < 3; ++k)
                f.bands[k] /= y, f.target[k] /= y;
            fit.samples.push_back(f);
        }
    for (int row = 0; row < 3; ++row) {
        // With a2 = 1 - a0 - a1: minimise sum (a0 u + a1 v - t)^2.
        double uu = 0, uv = 0, vv = 0, ut = 0, vt = 0;
        for (const FitSample &f : fit.samples) {
            // Putting the constraint into a0 b0 + a1 b1 + a2 b2 = target and moving b2 across
            // leaves two unknowns: a0 (b0 - b2) + a1 (b1 - b2) = target - b2.
            const double u = f.bands[0] - f.bands[2], v = f.bands[1] - f.bands[2], t = f.target[row] - f.bands[2];
            // Gives 1 at m = 0, 0.5 at m = 4 and about 0.12 at m = 29.
            const double w = 1.0 / (1.0 + f.air_masses / 4.0);
            uu += w * u * u, uv += w * u * v, vv += w * v * v, ut += w * u * t, vt += w * v * t;
        }
        // Cramer's rule on the 2x2 normal equations. The family must vary enough that u and v are
        // not proportional; flat spectra alone (u = v = 0) would make this zero.
        const double det = uu * vv - uv * uv;
        const double a0 = (ut * vv - vt * uv) / det, a1 = (vt * uu - ut * uv) / det;
        fit.matrix[row] = {a0, a1, 1.0 - a0 - a1};
    }
    double sum = 0;
    for (FitSample &f : fit.samples) {
        // Needs all three rows, hence a second pass. The errors are plain distances without the
        // fit's weights, so every sample counts equally in the rms.
        f.fitted = times(fit.matrix, f.bands);
        f.error = std::sqrt(std::pow(f.fitted[0] - f.target[0], 2) + std::pow(f.fitted[1] - f.target[1], 2) +
                            std::pow(f.fitted[2] - f.target[2], 2));
        sum += f.error * f.error;
        fit.max_error = std::max(fit.max_error, f.error);
    }
    fit.rms_error = std::sqrt(sum / fit.samples.size());
    return fit;
}

const Matrix3 &bands_to_rec709()
{
    // A function-local static is initialised once even when several threads arrive together.
    static const Matrix3 m = fit_bands_to_rec709().matrix;
    return m;
}

miImg_image to_rec709(const miImg_image &bands)
{
    miImg_image out = bands;
    to_rec709(out.pixels.data(), out.pixels.data(), out.pixels.size());
    return out;
}

void to_rec709(const miColor *in, miColor *out, std::size_t count)
{
    const Matrix3 &m = bands_to_rec709();
    for (std::size_t i = 0; i < count; ++i) {
        // Copied before out[i] is written, which is what lets in and out be the same array.
        const miColor c = in[i];
        const Rgb v = times(m, {c.r, c.g, c.b});
        // Nothing is clamped: a colour outside Rec.709 keeps its negative components.
        out[i] = miColor{(float)v[0], (float)v[1], (float)v[2], c.a};
    }
}

}  // namespace zelray
