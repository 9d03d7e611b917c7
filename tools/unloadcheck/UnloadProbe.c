// Unloads the plug-in from inside another library's unload, so that the
// dynamic loader's lock is held throughout: first a stalled name lookup is
// made to open a library (and so to wait for that lock), then the plug-in
// is closed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

static void* pluginToClose = NULL;
static int* closeResult = NULL;

// The plug-in to close when this library is unloaded, and where dlclose's
// result goes.
void hlvProbeCloseOnUnload(void* plugin, int* result)
{
    pluginToClose = plugin;
    closeResult = result;
}

__attribute__((destructor)) static void closePluginUnderLoaderLock(void)
{
    if (pluginToClose == NULL)
        return;
    int (*openFromLookup)(long) = (int (*)(long)) dlsym(RTLD_DEFAULT, "hlvStallOpenLibraryFromLookup");
    if (openFromLookup != NULL)
        openFromLookup(60);
    *closeResult = dlclose(pluginToClose);
}
