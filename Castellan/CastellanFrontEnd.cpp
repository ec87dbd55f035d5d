#include "Castellan/CastellanFrontEnd.h"

#include <cstdio>
#include <cstdlib>

#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"

std::unique_ptr<IServerConsole> MakeFrontEnd(FrontEndChoice choice, int, char**)
{
    if (choice == FrontEndChoice::Tray)
        std::fprintf(stderr, "castellan: this build has no tray front end; using the terminal console\n");
    return std::make_unique<CTerminalConsole>();
}
