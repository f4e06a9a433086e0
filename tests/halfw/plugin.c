/* Test plug-in; which record it exports is chosen at build time. */
#include "orb_halfw.h"

#include <stddef.h>

#ifdef PLUGIN_NO_HMI
int plugin_without_record = 1;
#else
static void* plugin_interface(void)
{
    static int marker = 42;
    return &marker;
}

ORBHwModule HMI = {2, 7, PLUGIN_ID, "test plug-in", plugin_interface, NULL};
#endif
