/* Hardware-module loader: finds, loads and releases hardware plug-ins.
 *
 * A plug-in is "$ORB_LIB_PATH/hw/liborb_<id>.so" ("/orb/lib" when the
 * variable is unset) and exports its ORBHwModule record under the symbol
 * "HMI" (ORB_HW_MODULE_SYMBOL), e.g.
 *
 *     ORBHwModule HMI = {1, 0, "foo", "Foo driver", foo_interface, NULL};
 *
 * The program loading this library must provide orb_log (liborb_basic).
 */
#ifndef ORB_HALFW_H
#define ORB_HALFW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORB_HW_MODULE_SYMBOL "HMI"

#if defined(__GNUC__)
#define ORB_HALFW_API __attribute__((visibility("default")))
#else
#define ORB_HALFW_API
#endif

typedef struct ORBHwModule {
    uint16_t version_major;
    uint16_t version_minor;
    const char* id;        /* must equal the id the module is loaded by */
    const char* name;
    void* (*interface)(void); /* the module's own entry point */
    void* dso;             /* handle of the loaded object, set by the loader */
} ORBHwModule;

/* Loads module `id` and sets *module to its record.  Returns 0, or -22
 * (EINVAL) on any failure with *module unchanged.  Each success opens the
 * plug-in once more and is balanced by one ORB_ReleaseHwModule(). */
ORB_HALFW_API int32_t ORB_GetHwModule(const char* id, ORBHwModule** module);

/* Releases a module from ORB_GetHwModule and sets *module to NULL; does
 * nothing when *module is NULL. */
ORB_HALFW_API void ORB_ReleaseHwModule(ORBHwModule** module);

#ifdef __cplusplus
}
#endif

#endif
