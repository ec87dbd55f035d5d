/*
 * Picks the console front end at start-up by a chain of checks: the caller's choice, a display
 * variable, the module file, then its entry point. A failed check ends in TerminalConsoleBecause,
 * so the caller gets a working console plus a reason on standard error; an explicit choice of the
 * terminal prints nothing.
 */
#include "ZirServerLibrary/Utility/ServerAppFrameWork/DesktopFrontEnd.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "ZirServerLibrary/Utility/ServerAppFrameWork/TerminalConsole.h"

std::string DesktopDisplayName()
{
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
    {
        // A variable that is set but empty counts as unset, and the search goes on to the next
        // name.
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return std::string(name) + "=" + value;
    }
    return std::string();
}

std::unique_ptr<IServerConsole> TerminalConsoleBecause(const std::string& reason)
{
    std::fprintf(stderr, "%s: %s; using the terminal console\n", ProgramBaseName(), reason.c_str());
    return std::make_unique<CTerminalConsole>();
}

namespace
{
std::string ModulePath()
{
    std::string path = ProgramPath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // "/opt/zir/bin/server" is cut to "/opt/zir/bin" before the relative part is added.
    path.resize(slash);
    return path + "/../lib/zir/desktop-console.so";
}
} // namespace

std::unique_ptr<IServerConsole> LoadDesktopFrontEnd(DesktopChoice choice, int& argc, char** argv)
{
    if (choice == DesktopChoice::Terminal)
        return std::make_unique<CTerminalConsole>();
    if (DesktopDisplayName().empty())
        return TerminalConsoleBecause("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
    const std::string path = ModulePath();
    // Never unloaded: the front end's code must outlive every object it made.
    void* module = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        const char* error = ::dlerror();
        return TerminalConsoleBecause("the desktop front end cannot be loaded (" + std::string(error ? error : path) +
                               "; is the desktop part of the installation there?)");
    }
    // dlsym yields an untyped pointer, so nothing checks the signature: the module's function must
    // match DesktopFrontEndMaker exactly.
    auto make = reinterpret_cast<DesktopFrontEndMaker>(::dlsym(module, DesktopFrontEndEntry));
    if (make == nullptr)
        return TerminalConsoleBecause("the desktop front end module " + path + " has no entry " + DesktopFrontEndEntry);
    return std::unique_ptr<IServerConsole>(make(static_cast<int>(choice), &argc, argv));
}
