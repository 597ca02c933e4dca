/* Scattering phase functions of the cosine mu = -(view . light), shared by
 * the atmosphere and the clouds. Bands are always red, green, blue. */
#ifndef ZEL_PHASE_FUNCTIONS_H
#define ZEL_PHASE_FUNCTIONS_H

double rayleigh_phase(double mu);
double henyey_greenstein(double g, double mu);
double bow_lobe(double amplitude, double centre, double width, double mu);
double asymmetry_from_peaking(double v);
void bow_setup(double angle_deg, double spread_deg, double strength, double amplitude[3], double centre[3],
               double width[3]);

#endif
