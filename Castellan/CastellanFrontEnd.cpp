#include "Castellan/CastellanFrontEnd.h"

#include <cstdio>

#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"
#ifdef ZIR_HAVE_QT_CONSOLE
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtServerConsole.h"
#endif

std::unique_ptr<IServerConsole> MakeFrontEnd(FrontEndChoice choice, int& argc, char** argv)
{
#ifdef ZIR_HAVE_QT_CONSOLE
    const ZirConsoleQt::FrontEndChoice qtChoice = choice == FrontEndChoice::Terminal ? ZirConsoleQt::FrontEndChoice::Terminal
                                                  : choice == FrontEndChoice::Tray   ? ZirConsoleQt::FrontEndChoice::Tray
                                                                                     : ZirConsoleQt::FrontEndChoice::Default;
    return ZirConsoleQt::CreateFrontEnd(qtChoice, argc, argv);
#else
    (void)argc;
    (void)argv;
    if (choice == FrontEndChoice::Tray)
        std::fprintf(stderr, "castellan: this build has no tray front end; using the terminal console\n");
    return std::make_unique<CTerminalConsole>();
#endif
}
