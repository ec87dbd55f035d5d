#pragma once
// Chooses castellan's front end: the terminal console (--headless, or no desktop), or the tray
// icon with its console window (--tray, or by default when a desktop with a tray is there and the
// desktop front end is built). Main thread, before the framework initializes; argc and argv
// must outlive the front end (a desktop one keeps them for its application object).

#include <memory>

#include "ZirServerLibrary/Utility/ServerAppFrameWork/ServerConsole.h"

enum class FrontEndChoice
{
    Default,
    Terminal,
    Tray,
};

// The front end to hand to the framework; null leaves the framework's default (the terminal).
std::unique_ptr<IServerConsole> MakeFrontEnd(FrontEndChoice choice, int& argc, char** argv);
