/* The operating system's module lookup: an already loaded module by name,
 * and a function in it by name. */
#ifndef ZEL_MODULE_LOOKUP_H
#define ZEL_MODULE_LOOKUP_H

/* Handle of an already loaded module, or null; never loads one. */
void *os_loaded_module(const char *name);
/* Address of the named function in the module, or null (also for a null module). */
void *os_module_function(void *module, const char *name);

#endif
