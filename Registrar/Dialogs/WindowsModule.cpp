// The entry of registrar's windows as the module registrar-windows.so, which registrar loads only
// when the windows are asked for, so that its command-line mode maps no desktop library. The
// module takes the editing code, the store and the logs from the program that loads it.

#include "Registrar/Dialogs/RegistrarApp.h"
#include "Registrar/Dialogs/WindowsModule.h"

extern "C" __attribute__((visibility("default"))) int ZirRunRegistrarWindows(int argc, char** argv)
{
    return RunRegistrarWindows(argc, argv);
}

// Checks that the entry keeps the type the loader calls it by.
static_assert(sizeof(&ZirRunRegistrarWindows) == sizeof(RegistrarWindowsEntry));
