/* Entry points the renderer calls: plain C names, visible from outside. */
#ifndef ZEL_EXPORT_H
#define ZEL_EXPORT_H

#if defined(_WIN32)
#define ZEL_EXPORT extern "C" __declspec(dllexport)
#else
#define ZEL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#endif
