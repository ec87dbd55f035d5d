#pragma once
// Loads the desktop front end of a server (tray icon and console window) from its module, so
// that a server without a desktop never loads the desktop libraries: the module (built from the
// Qt-only library beside this one) sits at ../lib/zir/desktop-console.so beside the program's
// directory, in the build tree as once installed. Whenever no desktop is asked for, none is
// there, or the module cannot be loaded, the terminal console is used and one line on standard
// error says why. Main thread, once, before the framework initializes; argc and argv must
// outlive the front end.

#include <memory>
#include <string>

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"

enum class DesktopChoice
{
    Default,    // the desktop one when a display and a tray are there, else the terminal
    Terminal,   // --headless
    Tray,       // --tray: the desktop one whenever a display is there
};

// The name the module exports its maker under, and the maker's type: it returns a new front end
// (never null) for the choice given as an int of DesktopChoice.
inline constexpr const char* DesktopFrontEndEntry = "ZirCreateDesktopFrontEnd";
using DesktopFrontEndMaker = IServerConsole* (*)(int choice, int* argc, char** argv);

std::unique_ptr<IServerConsole> LoadDesktopFrontEnd(DesktopChoice choice, int& argc, char** argv);

// The variable that names the desktop, as "NAME=value" (QT_QPA_PLATFORM, WAYLAND_DISPLAY, then
// DISPLAY), or empty when none is set.
std::string DesktopDisplayName();
// The terminal console, after one line on standard error: "<program>: <reason>; using the
// terminal console".
std::unique_ptr<IServerConsole> TerminalConsoleBecause(const std::string& reason);
