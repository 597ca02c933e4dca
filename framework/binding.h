/* Lazy binding of renderer functions by name. */
#ifndef ZEL_BINDING_H
#define ZEL_BINDING_H

#include "framework/export.h"

/* Lets the host name the module that exports the renderer functions; null
 * restores the automatic search. Empties every cell. Returns 0. */
ZEL_EXPORT int DLL_SetModuleHandle(void *module);

/* The loaded stand-alone renderer, else the preview renderer, else null. */
void *find_host_module(void);

/* Address of a bound function, resolving it on first use; null (after
 * reporting on the standard error stream) when it cannot be found. */
void *resolve_bound_function(int index);

/* Name of a bound function by its binding index. */
const char *bound_function_name(int index);


/* The module lookups currently go to (for tests of the search). */
void *bound_host_module(void);
/* Replaces the module without emptying the cells (for tests only). */
void bound_host_module_store(void *module);
#endif
