#pragma once
// A real management database file (five empty tables) in a fresh temporary directory, opened by
// a CCastellanDB of its own. Header-only: a test using it links ManageLibrary_Db.

#include "ManageLibrary/Db/CastellanDB.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>
#include <string>

namespace ZirTest
{
class TempCastellanDB
{
public:
    // Failures of the database go to log (null: DefaultLog), which must outlive this object.
    explicit TempCastellanDB(CServerLog* log = nullptr) : m_db(log), m_path(m_dir.File("CastellanDB.dat"))
    {
        EXPECT_TRUE(m_db.Initialize(m_path.c_str())) << "cannot create " << m_path;
    }
    TempCastellanDB(const TempCastellanDB&) = delete;
    TempCastellanDB& operator=(const TempCastellanDB&) = delete;

    CCastellanDB& DB() { return m_db; }
    CSQLite& SQLite() { return m_db.GetSQLite(); }
    const std::string& Path() const { return m_path; }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir; // outlives the database object
    CCastellanDB m_db;
    std::string m_path;
};
} // namespace ZirTest
