/*
 * Interpolation stencils: the taps of one grid cell around a continuous
 * coordinate and their weights. Taps are not bounded; callers decide what
 * a tap outside their grid means. Inline: they sit in the marching loops.
 */
#ifndef ZEL_STENCILS_H
#define ZEL_STENCILS_H

/* Truncation, minus one for every negative value (-2.0 gives -3): a whole
 * negative coordinate then gets fraction 1 and still lands on its node. */
/* Values beyond the int range (and NaN) saturate instead of overflowing
 * the conversion; the taps then lie far outside any grid and are skipped,
 * wrapped or clamped by the caller like any other outside tap. */
static inline int floor_index(double x)
{
    if (x >= 0.0)
        return x < 2147483646.0 ? (int)x : 2147483646;
    return x > -2147483646.0 ? (int)x - 1 : -2147483647;
}

static inline void linear_stencil(double x, double scale, int *count, int *ix, double *w)
{
    const double g = x * scale;
    const int i = floor_index(g);
    const double f = g - i;
    *count = 2;
    ix[0] = i;
    ix[1] = i + 1;
    w[0] = 1.0 - f;
    w[1] = f;
}

/* Taps (a, b), (a, b+1), (a+1, b), (a+1, b+1) with fractions fa, fb. */
static inline void stencil_corners_2(int a, int b, double fa, double fb, int *ia, int *ib, double *w)
{
    ia[0] = a;
    ib[0] = b;
    w[0] = (1.0 - fa) * (1.0 - fb);
    ia[1] = a;
    ib[1] = b + 1;
    w[1] = (1.0 - fa) * fb;
    ia[2] = a + 1;
    ib[2] = b;
    w[2] = fa * (1.0 - fb);
    ia[3] = a + 1;
    ib[3] = b + 1;
    w[3] = fa * fb;
}

static inline void bilinear_stencil(double x, double y, const double scale[2], int *count, int *ix, int *iy, double *w)
{
    const double gx = x * scale[0], gy = y * scale[1];
    const int i = floor_index(gx), j = floor_index(gy);
    *count = 4;
    stencil_corners_2(i, j, gx - i, gy - j, ix, iy, w);
}

static inline void trilinear_stencil(const double p[3], const double scale[3], int *count, int *ix, int *iy, int *iz,
                                     double *w)
{
    const double gx = p[0] * scale[0], gy = p[1] * scale[1], gz = p[2] * scale[2];
    const int i = floor_index(gx), j = floor_index(gy), k = floor_index(gz);
    const double fx = gx - i, fy = gy - j, fz = gz - k;
    *count = 8;
    for (int t = 0; t < 8; ++t) {
        const int ui = (t >> 2) & 1, uj = (t >> 1) & 1, uk = t & 1;
        ix[t] = i + ui;
        iy[t] = j + uj;
        iz[t] = k + uk;
        w[t] = (ui ? fx : 1.0 - fx) * (uj ? fy : 1.0 - fy) * (uk ? fz : 1.0 - fz);
    }
}

static inline void plane_stencil_yz(int x, double y, double z, const double scale[3], int *count, int *ix, int *iy,
                                    int *iz, double *w)
{
    const double gy = y * scale[1], gz = z * scale[2];
    const int j = floor_index(gy), k = floor_index(gz);
    *count = 4;
    stencil_corners_2(j, k, gy - j, gz - k, iy, iz, w);
    for (int t = 0; t < 4; ++t)
        ix[t] = x;
}

static inline void plane_stencil_xz(double x, int y, double z, const double scale[3], int *count, int *ix, int *iy,
                                    int *iz, double *w)
{
    const double gx = x * scale[0], gz = z * scale[2];
    const int i = floor_index(gx), k = floor_index(gz);
    *count = 4;
    stencil_corners_2(i, k, gx - i, gz - k, ix, iz, w);
    for (int t = 0; t < 4; ++t)
        iy[t] = y;
}

static inline void plane_stencil_xy(double x, double y, int z, const double scale[3], int *count, int *ix, int *iy,
                                    int *iz, double *w)
{
    const double gx = x * scale[0], gy = y * scale[1];
    const int i = floor_index(gx), j = floor_index(gy);
    *count = 4;
    stencil_corners_2(i, j, gx - i, gy - j, ix, iy, w);
    for (int t = 0; t < 4; ++t)
        iz[t] = z;
}

#endif
