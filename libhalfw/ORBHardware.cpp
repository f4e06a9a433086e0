// Loader for hardware-abstraction plug-ins.
#include "orb_halfw.h"

#include <orb_log.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace {

const char* const kTag = "libhardware";
const char* const kFile = "ORBHardware";
const char* const kDefaultLibPath = "/orb/lib";
constexpr size_t kPathMax = 2048;
constexpr int kIdPrintMax = 256;  // the record's id comes from the plug-in
constexpr int32_t kFail = -EINVAL;

#define HW_LOG(level, fmt, ...)                                                   \
    orb_log((level), "(%u|0x%08lX)[%s][%s:%3d] " fmt, (unsigned)getpid(),        \
            (unsigned long)pthread_self(), kTag, kFile, __LINE__, ##__VA_ARGS__)

// Opens the plug-in, finds its record under ORB_HW_MODULE_SYMBOL and accepts it only if the
// record's id matches. Every failure closes the handle again, leaves *module untouched and returns
// -EINVAL.
int32_t ORB_LoadHwModule(const char* id, const char* path, ORBHwModule** module)
{
    // RTLD_NOW resolves every symbol at load, so a plug-in with an unresolved symbol fails here
    // rather than on a later call.
    void* handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) {
        const char* err = dlerror();
        HW_LOG(2, "ORB_LoadHwModule() - module: %s, err: %s", path, err ? err : "unknown");
        return kFail;
    }

    ORBHwModule* module_tmp = static_cast<ORBHwModule*>(dlsym(handle, ORB_HW_MODULE_SYMBOL));
    if (module_tmp == nullptr) {
        HW_LOG(2, "ORB_LoadHwModule() - couldn't find symbol %s", ORB_HW_MODULE_SYMBOL);
        dlclose(handle);
        return kFail;
    }

    if (module_tmp->id == nullptr || strcmp(id, module_tmp->id) != 0) {
        // The printed id is capped at kIdPrintMax characters, because the string comes from the
        // plug-in and has no known length.
        HW_LOG(2, "ORB_LoadHwModule() - id=%s != module_tmp->id=%.*s", id, kIdPrintMax,
               module_tmp->id ? module_tmp->id : "(null)");
        dlclose(handle);
        return kFail;
    }

    // The handle is kept in the record itself, which is how ORB_FreeHwModule finds what to close.
    module_tmp->dso = handle;
    *module = module_tmp;
    HW_LOG(4, "ORB_LoadHwModule() - HAL id=%s path=%s module=%p handle=%p", id, path,
           static_cast<void*>(module_tmp), handle);
    return 0;
}

void ORB_FreeHwModule(ORBHwModule** module)
{
    ORBHwModule* hmi = *module;
    if (hmi == nullptr)
        return;
    // The record lives inside the plug-in: read it before closing.
    void* dso = hmi->dso;
    *module = nullptr;
    // A record whose handle was never set is only cleared.
    if (dso != nullptr)
        dlclose(dso);
}

}  // namespace

extern "C" int32_t ORB_GetHwModule(const char* id, ORBHwModule** module)
{
    if (id == nullptr || module == nullptr) {
        HW_LOG(2, "ORB_GetHwModule() - invalid argument: id %s, module %s", id ? "set" : "(null)",
               module ? "set" : "(null)");
        return kFail;
    }
    // The id names a file under the plug-in directory, never a way out of it.
    if (id[0] == '\0' || strchr(id, '/') != nullptr) {
        HW_LOG(2, "ORB_GetHwModule() - invalid id %.*s", kIdPrintMax, id);
        return kFail;
    }

    // ORB_LIB_PATH overrides the plug-in directory. With it unset, the id "foo" gives
    // "/orb/lib/hw/liborb_foo.so".
    const char* libPath = getenv("ORB_LIB_PATH");
    if (libPath == nullptr)
        libPath = kDefaultLibPath;

    char path[kPathMax];
    memset(path, 0, sizeof(path));
    int n = snprintf(path, sizeof(path), "%s/hw/liborb_%s.so", libPath, id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
        // A cut path could name another file.
        HW_LOG(2, "ORB_GetHwModule() - path too long (%d bytes) for id %.*s", n, kIdPrintMax, id);
        return kFail;
    }

    // A failed access check is only logged; dlopen below still decides, and logs its own error.
    if (access(path, R_OK) != 0)
        HW_LOG(2, "ORB_GetHwModule() - access %s error", path);

    return ORB_LoadHwModule(id, path, module);
}

extern "C" void ORB_ReleaseHwModule(ORBHwModule** module)
{
    // A null pointer-to-pointer is ignored here, and a null *module is handled by
    // ORB_FreeHwModule.
    if (module == nullptr)
        return;
    ORB_FreeHwModule(module);
}
