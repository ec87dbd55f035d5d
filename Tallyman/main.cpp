// Program entry of tallyman, the binding tool:
//   tallyman [--db FILE] [Qt options]
// Runs in the directory that holds ZirSetupServerGroup.ini and ZirSetupBindServerID.ini; reads
// the run infos of the management database (default ./CastellanDB.dat) and writes the bind file;
// each change of the bind file is recorded in the database's audit trail.

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BaseLibrary/Utility/CommandLine/CommandLine.h"
#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "Tallyman/Dialogs/TallymanDlg.h"
#include "ZirVersion.h"

int main(int argc, char** argv)
{
    std::vector<OptionRule> options = CCommandLine::ToolkitOptions();
    options.push_back({"--db", true});
    CCommandLine line("tallyman", options);
    if (!line.Parse(argc, argv))
    {
        std::fprintf(stderr, "%s\n", line.ErrorLine().c_str());
        ExitBeforeStart(2);
    }
    if (line.Help())
    {
        std::printf("usage: tallyman [--db FILE] [Qt options such as -platform NAME]\n"
                    "  binds the ServerIDs of ./ZirSetupServerGroup.ini to the run infos of the management\n"
                    "  database (default ./CastellanDB.dat) and writes ./ZirSetupBindServerID.ini\n"
                    "  --db FILE     the management database (also --db=FILE)\n"
                    "  -h, --help    this text\n"
                    "  --version     the program's version\n");
        ExitBeforeStart(0);
    }
    if (line.Version())
    {
        std::printf("tallyman %s\n", ZIR_VERSION_STRING);
        ExitBeforeStart(0);
    }
    const std::string* given = line.Value("--db");
    const std::string path = given != nullptr ? *given : std::string(CCastellanDB::DefaultPath);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !(platform && *platform))
    {
        std::fprintf(stderr, "tallyman: no desktop here (DISPLAY is not set); run it where a desktop is\n");
        return 1; // nothing wrong with the command line: the desktop is missing
    }
    // tallyman only reads the run infos (and adds to the audit trail): a mistyped path must not
    // leave a new, empty database.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
    {
        std::fprintf(stderr, "tallyman: there is no database file '%s' (run tallyman where castellan's "
                             "database is, or give it with --db FILE)\n", path.c_str());
        return 1;
    }
    if (!CCastellanDB::GetInstance().Initialize(path.c_str()))
    {
        std::fprintf(stderr, "tallyman: cannot open the database '%s': %s (see the tallyman log)\n", path.c_str(),
                     CCastellanDB::GetInstance().GetSQLite().GetLastError());
        return 1;
    }
    // Qt sees only its own options; ours have been read.
    std::vector<char*> toolkitArgv{argv[0]};
    for (const std::string& arg : line.ToolkitArguments())
        toolkitArgv.push_back(const_cast<char*>(arg.c_str()));
    toolkitArgv.push_back(nullptr);
    int toolkitArgc = static_cast<int>(toolkitArgv.size()) - 1;
    QApplication app(toolkitArgc, toolkitArgv.data());
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/zir/icon.png")));
    CTallymanDlg dialog(CBailiffManager::GetInstance(), CBindServerID::GetInstance(),
                        CServerGroupTable::GetInstance());
    dialog.AuditAs(&CCastellanDB::GetInstance().GetAuditTrail(), CAuditTrail::ToolOperator("tallyman"));
    dialog.exec();
    return 0;
}
