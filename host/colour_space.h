// From the shaders' three bands to linear Rec.709.
//
// The shaders compute at three narrow bands (0.701, 0.535, 0.473 um). Read
// straight out as display RGB they are not colours: thin molecular light
// then shows green about half again too strong (a teal sky). Images are
// converted through one 3x3 matrix, fitted by least squares so that the band
// averages of a family of natural spectra map to those spectra's CIE 1931
// colours, with bands (1, 1, 1) mapping exactly to D65 white.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "host/services.h"

namespace zelray {

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Rgb = std::array<double, 3>;

// The band table the atmosphere averages over (centre, full width, um).
struct Band {
    double centre, width;
};
extern const std::array<Band, 3> kBands;

// CIE 1931 2-degree colour-matching functions, 380 to 780 nm every 5 nm.
struct CmfRow {
    double nm, x, y, z;
};
extern const std::array<CmfRow, 81> kCie1931;

// Linear Rec.709 (D65 white) from CIE XYZ, made from the primaries.
Matrix3 xyz_to_rec709();

// The colour of a spectrum S(lambda in um), in linear Rec.709 after
// adapting the equal-energy white to D65 (Bradford): a flat spectrum, the
// light of a light of colour (1, 1, 1), is D65 white (1, 1, 1), with Y the
// spectrum's mean over the visible.
template <class Spectrum>
Rgb spectrum_to_rec709(const Spectrum &s);
// The three band averages of a spectrum.
template <class Spectrum>
Rgb band_averages(const Spectrum &s);

// One member of the fitting family: lambda^-x times the transmittance of
// `air_masses` vertical columns of molecular air.
struct FitSample {
    double exponent, air_masses;
    Rgb bands;     // band averages
    Rgb target;    // CIE colour in Rec.709, scaled to luminance 1
    Rgb fitted;    // matrix x bands, same scale
    double error;  // |fitted - target| (target luminance 1)
};

struct BandFit {
    Matrix3 matrix;
    std::vector<FitSample> samples;
    double rms_error = 0, max_error = 0;
};

// Fits the matrix (costs a few milliseconds; done once per run).
BandFit fit_bands_to_rec709();
// The fitted matrix, computed on first use.
const Matrix3 &bands_to_rec709();

Rgb times(const Matrix3 &m, const Rgb &c);

// The frame buffer in Rec.709 (alpha kept).
miImg_image to_rec709(const miImg_image &bands);
// The same for `count` pixels (out may be in).
void to_rec709(const miColor *in, miColor *out, std::size_t count);

// ---- templates

double cie_spectrum_weights_y_sum();

template <class Spectrum>
Rgb spectrum_xyz(const Spectrum &s)
{
    Rgb xyz{0, 0, 0};
    for (const CmfRow &r : kCie1931) {
        const double v = s(r.nm * 1e-3);
        xyz[0] += v * r.x, xyz[1] += v * r.y, xyz[2] += v * r.z;
    }
    const double norm = cie_spectrum_weights_y_sum();
    for (double &c : xyz)
        c /= norm;
    return xyz;
}

Rgb adapted_xyz_to_rec709(const Rgb &xyz);

template <class Spectrum>
Rgb spectrum_to_rec709(const Spectrum &s)
{
    return adapted_xyz_to_rec709(spectrum_xyz(s));
}

template <class Spectrum>
Rgb band_averages(const Spectrum &s)
{
    // Midpoint rule: the spectra here are smooth over a band.
    const int n = 64;
    Rgb out{};
    for (int k = 0; k < 3; ++k) {
        const double lo = kBands[k].centre - 0.5 * kBands[k].width, step = kBands[k].width / n;
        double sum = 0;
        for (int i = 0; i < n; ++i)
            sum += s(lo + (i + 0.5) * step);
        out[k] = sum / n;
    }
    return out;
}

}  // namespace zelray
