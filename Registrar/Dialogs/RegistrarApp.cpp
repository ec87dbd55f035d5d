/*
 * Starts the windowed editor in a fixed order: command line, desktop check, database, Qt, editor,
 * main window. The first three can fail before Qt is started, so their errors go to the standard
 * error stream and no window appears. A bad command line returns 2, a missing desktop or database
 * 1, and a closed window 0.
 */
#include "Registrar/Dialogs/RegistrarApp.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/UserManage/ToolUserManager.h"
#include "Registrar/Core/RegistrarEditor.h"
#include "Registrar/Dialogs/RegistrarDlg.h"

int RunRegistrarWindows(int argc, char** argv)
{
    CCommandLine line("registrar", {{"--db", true}});
    if (!line.Parse(argc, argv))
    {
        std::fprintf(stderr, "%s\n", line.ErrorLine().c_str());
        return 2;
    }
    const std::string* given = line.Value("--db");
    const std::string path = given != nullptr ? *given : std::string(CCastellanDB::DefaultPath);
    // Checked before QApplication is made, because Qt aborts the process when it finds no display.
    // An empty QT_QPA_PLATFORM does not count as a platform.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !(platform && *platform))
    {
        std::fprintf(stderr, "registrar: no desktop here (DISPLAY is not set); use the command-line mode: "
                             "registrar --help\n");
        return 1; // nothing wrong with the command line: the desktop is missing
    }
    if (!CCastellanDB::GetInstance().Initialize(path.c_str()))
    {
        std::fprintf(stderr, "registrar: cannot open the database '%s': %s (see the registrar log)\n", path.c_str(),
                     CCastellanDB::GetInstance().GetSQLite().GetLastError());
        return 1;
    }
    // Must exist before any widget is made.
    QApplication app(argc, argv);
    // In the module only: the tests' static build of the windows has no icon resource.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/zir/icon.png")));
    QApplication::setApplicationDisplayName(QStringLiteral("Registrar"));
    CRegistrarEditor editor(CBailiffManager::GetInstance(), CToolUserManager::GetInstance());
    // Set before the window opens, so that its first edit is already recorded under this operator.
    editor.AuditAs(&CCastellanDB::GetInstance().GetAuditTrail(), CRegistrarEditor::AuditOperator());
    CRegistrarDlg dialog(editor, &CCastellanDB::GetInstance().GetSQLite());
    dialog.exec();
    return 0;
}
