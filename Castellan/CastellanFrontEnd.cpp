/*
 * Translates castellan's front-end choice into the desktop loader's own enumeration and returns
 * what the loader makes; any value but Terminal or Tray becomes Default.
 */
#include "Castellan/CastellanFrontEnd.h"

#include "ZirServerLibrary/Utility/ServerAppFrameWork/DesktopFrontEnd.h"

std::unique_ptr<IServerConsole> MakeFrontEnd(FrontEndChoice choice, int& argc, char** argv)
{
    const DesktopChoice desktop = choice == FrontEndChoice::Terminal ? DesktopChoice::Terminal
                                  : choice == FrontEndChoice::Tray   ? DesktopChoice::Tray
                                                                     : DesktopChoice::Default;
    return LoadDesktopFrontEnd(desktop, argc, argv);
}
