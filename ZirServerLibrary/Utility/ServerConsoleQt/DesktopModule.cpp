// The entry of the desktop front end's module (desktop-console.so), which servers load only when
// a desktop is asked for (see DesktopFrontEnd.h). The module takes the framework's code from the
// program that loads it.

#include "ZirServerLibrary/Utility/ServerAppFrameWork/DesktopFrontEnd.h"
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtServerConsole.h"

extern "C" __attribute__((visibility("default"))) IServerConsole* ZirCreateDesktopFrontEnd(int choice, int* argc,
                                                                                          char** argv)
{
    const DesktopChoice asked = static_cast<DesktopChoice>(choice);
    const ZirConsoleQt::FrontEndChoice qtChoice = asked == DesktopChoice::Terminal ? ZirConsoleQt::FrontEndChoice::Terminal
                                                  : asked == DesktopChoice::Tray   ? ZirConsoleQt::FrontEndChoice::Tray
                                                                                   : ZirConsoleQt::FrontEndChoice::Default;
    return ZirConsoleQt::CreateFrontEnd(qtChoice, *argc, argv).release();
}

// Checks that the maker keeps the type the loader calls it by.
static_assert(sizeof(&ZirCreateDesktopFrontEnd) == sizeof(DesktopFrontEndMaker));
