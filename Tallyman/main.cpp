// Program entry of tallyman, the binding tool:
//   tallyman [--db FILE]
// Runs in the directory that holds ZirSetupServerGroup.ini and ZirSetupBindServerID.ini; reads
// the run infos of the management database (default ./CastellanDB.dat) and writes the bind file.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ManageLibrary/Db/CastellanDB.h"
#include "ManageLibrary/ServerManage/BailiffManager.h"
#include "ManageLibrary/Setup/BindServerID.h"
#include "ManageLibrary/Setup/ServerGroupTable.h"
#include "Tallyman/Dialogs/TallymanDlg.h"
#include "ZirVersion.h"

int main(int argc, char** argv)
{
    std::string path = CCastellanDB::DefaultPath;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::printf("usage: tallyman [--db FILE]\n"
                        "  binds the ServerIDs of ./ZirSetupServerGroup.ini to the run infos of the management\n"
                        "  database (default ./CastellanDB.dat) and writes ./ZirSetupBindServerID.ini\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0)
        {
            std::printf("tallyman %s\n", ZIR_VERSION_STRING);
            return 0;
        }
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc)
            path = argv[++i];
        else
        {
            std::fprintf(stderr, "tallyman: unknown or incomplete option '%s' (see: tallyman --help)\n", argv[i]);
            return 2;
        }
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !(platform && *platform))
    {
        std::fprintf(stderr, "tallyman: no desktop here (DISPLAY is not set); run it where a desktop is\n");
        return 2;
    }
    // tallyman only reads the run infos: a mistyped path must not leave a new, empty database.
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
    QApplication app(argc, argv);
    CTallymanDlg dialog(CBailiffManager::GetInstance(), CBindServerID::GetInstance(),
                        CServerGroupTable::GetInstance());
    dialog.exec();
    return 0;
}
