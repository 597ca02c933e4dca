/*
 * Everything that passes between a host renderer and the shader library:
 * the basic types, the ray state, the output state and the renderer
 * functions the shaders call. A host implements the functions declared here
 * (with default visibility, under these plain names); the library reaches
 * them by name at run time and links against none of them.
 */
#ifndef ZEL_HOST_INTERFACE_H
#define ZEL_HOST_INTERFACE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int miBoolean;
typedef int miInteger;
typedef unsigned int miUint;
typedef float miScalar;
typedef unsigned int miTag;

#define miFALSE 0
#define miTRUE 1
#define miNULLTAG 0u

typedef struct miColor {
    float r, g, b, a;
} miColor;

typedef struct miVector {
    float x, y, z;
} miVector;

typedef float miMatrix[16];

/* Ray types. A host may use further values above these. */
typedef enum miRay_type {
    miRAY_EYE = 0,
    miRAY_TRANSPARENT = 1,
    miRAY_REFLECT = 2,
    miRAY_REFRACT = 3,
    miRAY_LIGHT = 4,
    miRAY_SHADOW = 5
} miRay_type;

/* The frame buffer is the host's own; shaders reach it through
 * mi_img_get_color and mi_img_put_color only. */
typedef struct miImg_image miImg_image;

typedef struct miCamera {
    miInteger frame; /* frame number being rendered */
    miTag volume;    /* the world medium's volume shader */
} miCamera;

typedef struct miState miState;
struct miState {
    miRay_type type;
    miState *parent; /* state of the ray that spawned this one, or null */
    miCamera *camera;
    miVector org;            /* ray origin, internal space */
    miVector dir;            /* unit ray direction, internal space */
    double dist;             /* hit distance; 0 or less when nothing was hit */
    miVector point;          /* hit point, internal space */
    miVector normal;         /* surface normal facing the ray */
    miBoolean inv_normal;    /* the normal was flipped to face the ray */
    miTag volume;            /* volume shader of the medium the ray travels */
    miTag refraction_volume; /* volume shader a refracted/transparent child gets */
    void *pri;               /* primitive hit, null when none */
    miInteger refraction_level;
    miInteger reflection_level;
    miInteger marker; /* free for one shader to tag states it shades */
    miTag instance;   /* object hit, for object-space conversions */
    void *host;       /* host's private per-ray data */
};

typedef struct miOutstate {
    miInteger xres;
    miInteger yres;
    miImg_image *frame_rgba;
} miOutstate;

/* Memory. */
void *mi_mem_allocate(int size);
void *mi_mem_reallocate(void *block, int size);
void mi_mem_release(void *block);
void mi_mem_check(void);
void mi_mem_dump(void);

/* Messages. The library always passes "%s" and finished text. */
void mi_debug(const char *format, ...);
void mi_error(const char *format, ...);
void mi_fatal(const char *format, ...);
void mi_info(const char *format, ...);
void mi_progress(const char *format, ...);
void mi_vdebug(const char *format, ...);
void mi_warning(const char *format, ...);

/* Space conversions between internal space and camera, object or world
 * space. Vectors are transformed without normalising. */
void mi_point_to_world(miState *state, miVector *out, miVector *in);
void mi_point_to_object(miState *state, miVector *out, miVector *in);
void mi_point_to_camera(miState *state, miVector *out, miVector *in);
void mi_point_from_world(miState *state, miVector *out, miVector *in);
void mi_point_from_object(miState *state, miVector *out, miVector *in);
void mi_point_from_camera(miState *state, miVector *out, miVector *in);
void mi_vector_to_world(miState *state, miVector *out, miVector *in);
void mi_vector_to_object(miState *state, miVector *out, miVector *in);
void mi_vector_to_camera(miState *state, miVector *out, miVector *in);
void mi_vector_from_world(miState *state, miVector *out, miVector *in);
void mi_vector_from_object(miState *state, miVector *out, miVector *in);
void mi_vector_from_camera(miState *state, miVector *out, miVector *in);
void mi_point_transform(miVector *out, miVector *in, miMatrix transform);
void mi_vector_transform(miVector *out, miVector *in, miMatrix transform);

/* Matrices. */
void mi_matrix_ident(miMatrix m);
miBoolean mi_matrix_invert(miMatrix out, miMatrix in);
void mi_matrix_prod(miMatrix out, miMatrix a, miMatrix b);
void mi_matrix_rotate(miMatrix m, const miScalar x, const miScalar y, const miScalar z);

/* Lights: direction of travel in internal space; the parameter block
 * starts with the light's colour (three floats). */
miBoolean mi_light_info(miTag light, miVector *org, miVector *dir, void **params);
miBoolean mi_trace_light(miColor *colour, miVector *dir, miScalar *dot_nl, miState *state, miTag light);
miBoolean mi_sample_light(miColor *colour, miVector *dir, miScalar *dot_nl, miState *state, miTag light,
                          miInteger *samples);

/* Directions. */
void mi_reflection_dir(miVector *dir, miState *state);
miBoolean mi_refraction_dir(miVector *dir, miState *state, double ior_in, double ior_out);

/* Tracing. */
miBoolean mi_trace_eye(miColor *result, miState *state, miVector *org, miVector *dir);
miBoolean mi_trace_reflection(miColor *result, miState *state, miVector *dir);
miBoolean mi_trace_refraction(miColor *result, miState *state, miVector *dir);
miBoolean mi_trace_environment(miColor *result, miState *state, miVector *dir);
miBoolean mi_trace_transparent(miColor *result, miState *state);
miBoolean mi_trace_shadow(miColor *result, miState *state);
miBoolean mi_trace_shadow_seg(miColor *result, miState *state);

/* Frame buffers. */
void mi_img_get_color(miImg_image *image, miColor *colour, int x, int y);
void mi_img_put_color(miImg_image *image, const miColor *colour, int x, int y);

/* Processors available to the renderer. */
int get_no_procs(void);

#ifdef __cplusplus
}
#endif

#endif
