// Program entry of registrar, the setup editor:
//   registrar [--db FILE]                   the editor's windows
//   registrar <group> <command> ... --help  the same edits without a screen (see --help)
// The command-line mode is chosen before anything of the widget toolkit starts, so it runs on a
// machine without a desktop.

#include <cstdio>

#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "Registrar/Core/RegistrarCli.h"

#ifdef ZIR_HAVE_REGISTRAR_WINDOWS
#include "Registrar/Dialogs/RegistrarApp.h"
#endif

int main(int argc, char** argv)
{
    if (RegistrarCli::IsCommandLine(argc, argv))
    {
        const int status = RegistrarCli::Run(argc, argv);
        if (RegistrarCli::AnswersWithoutWork(argc, argv))
            ExitBeforeStart(status);
        return status;
    }
#ifdef ZIR_HAVE_REGISTRAR_WINDOWS
    return RunRegistrarWindows(argc, argv);
#else
    std::fprintf(stderr, "registrar: this build has no windows; use the command-line mode (registrar --help)\n");
    return 2;
#endif
}
