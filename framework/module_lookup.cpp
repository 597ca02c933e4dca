#include "framework/module_lookup.h"

#ifdef _WIN32
#include <windows.h>

void *os_loaded_module(const char *name) { return (void *)GetModuleHandleA(name); }

void *os_module_function(void *module, const char *name)
{
    if (module == nullptr)
        return nullptr;
    return (void *)GetProcAddress((HMODULE)module, name);
}

#else
#include <dlfcn.h>

void *os_loaded_module(const char *name)
{
    void *handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    /* NOLOAD still takes a reference; give it back, the module stays loaded
     * by whoever loaded it and the handle stays valid with it. */
    if (handle != nullptr)
        dlclose(handle);
    return handle;
}

void *os_module_function(void *module, const char *name)
{
    /* A null handle would mean the global scope to dlsym; here it means
     * "no host", so nothing is found. */
    if (module == nullptr)
        return nullptr;
    return dlsym(module, name);
}
#endif
