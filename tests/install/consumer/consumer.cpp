// Linked against the imported library: prints what the package config gave,
// then calls into the library so that a wrong location fails to run.
#include <cstdio>

extern "C" int DLL_SetModuleHandle(void *module);

int main()
{
    std::printf("library %s\ndeclarations %s\nzelray %s\n", ZEL_LIBRARY, ZEL_DECLARATIONS, ZEL_ZELRAY);
    return DLL_SetModuleHandle(nullptr);
}
