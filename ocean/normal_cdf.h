/* The standard normal distribution, tabulated: constant data for the glitter. */
#ifndef ZEL_NORMAL_CDF_H
#define ZEL_NORMAL_CDF_H

enum { NORMAL_CDF_COUNT = 801 };

/* Standard normal distribution at -4 + 0.01 i. */
extern const float normal_cdf[NORMAL_CDF_COUNT];

#endif
