// Program entry of registrar, the setup editor:
//   registrar [--db FILE]                   the editor's windows
//   registrar <group> <command> ... --help  the same edits without a screen (see --help)
// The command-line mode is chosen before anything of the widget toolkit is loaded: the windows
// are a module (../lib/zir/registrar-windows.so beside the program's directory) opened only when
// they are asked for, so the command line runs on a machine without any desktop library.

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "Registrar/Core/RegistrarCli.h"
#include "Registrar/Dialogs/WindowsModule.h"

namespace
{
constexpr int ExitFailed = 1;

std::string WindowsModulePath()
{
    std::string path = ProgramPath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    path.resize(slash);
    return path + "/../lib/zir/" + RegistrarWindowsModuleFile;
}

int RunWindows(int argc, char** argv)
{
    const std::string path = WindowsModulePath();
    // Never unloaded: the windows' code must outlive every object they made.
    void* module = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    RegistrarWindowsEntry run =
        module ? reinterpret_cast<RegistrarWindowsEntry>(::dlsym(module, RegistrarWindowsEntryName)) : nullptr;
    if (run == nullptr)
    {
        const char* error = ::dlerror();
        std::fprintf(stderr,
                     "registrar: the windows cannot be loaded (%s); install the desktop package (zir-desktop), "
                     "or use the command-line mode: registrar --help\n",
                     error ? error : path.c_str());
        return ExitFailed;
    }
    return run(argc, argv);
}
} // namespace

int main(int argc, char** argv)
{
    if (!RegistrarCli::IsCommandLine(argc, argv))
        return RunWindows(argc, argv);
    const int status = RegistrarCli::Run(argc, argv);
    if (RegistrarCli::AnswersWithoutWork(argc, argv))
        ExitBeforeStart(status);
    return status;
}
