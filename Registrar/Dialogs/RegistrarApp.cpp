#include "Registrar/Dialogs/RegistrarApp.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "Registrar/Core/RegistrarEditor.h"
#include "Registrar/Dialogs/RegistrarDlg.h"

int RunRegistrarWindows(int argc, char** argv)
{
    std::string path = CCastellanDB::DefaultPath;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc)
            path = argv[++i];
        else
        {
            std::fprintf(stderr, "registrar: unknown option '%s' (see: registrar --help)\n", argv[i]);
            return 2;
        }
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !(platform && *platform))
    {
        std::fprintf(stderr, "registrar: no desktop here (DISPLAY is not set); use the command-line mode: "
                             "registrar --help\n");
        return 2;
    }
    if (!CCastellanDB::GetInstance().Initialize(path.c_str()))
    {
        std::fprintf(stderr, "registrar: cannot open the database '%s': %s (see the registrar log)\n", path.c_str(),
                     CCastellanDB::GetInstance().GetSQLite().GetLastError());
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Registrar"));
    CRegistrarEditor editor(CBailiffManager::GetInstance(), CToolUserManager::GetInstance());
    CRegistrarDlg dialog(editor);
    dialog.exec();
    return 0;
}
