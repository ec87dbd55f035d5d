#pragma once
// The four name tables of the server-group file (server groups, server types, zones, channels),
// whose keys make up a ServerID (see ServerID.h). Loaded once, never reloaded, only read
// afterwards: any thread may read once the object exists. The process-wide table is created
// exactly once, on first use, even when two threads ask at the same time.
//
// For a table with section S and key prefix P the file holds P_NUM (entries to scan), and for
// each index n below it P_KEYn (the key) and P_STRINGn (the name, at most 259 characters). An
// entry whose key is -1 (or 4294967295) or whose name is empty is skipped; of two entries with
// one key the lower index wins. The scan of indices stops at P_NUM or after
// MaxConsecutiveGaps indices in a row that have neither key, so a huge or negative P_NUM costs
// a bounded scan.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class CIniFile;

class CServerGroupTable
{
public:
    enum Table : int
    {
        SERVER_GROUP_TABLE = 0, // section SERVER_GROUP, prefix SERVER_GROUP; ServerID bits 8-15
        SERVER_TYPE_TABLE = 1,  // section SERVER_TYPE, prefix SERVER_TYPE; bits 0-7
        ZONE_TABLE = 2,         // section GAMESERVER, prefix GAME_ZONE; bits 24-31
        CHANNEL_TABLE = 3,      // section GENERAL, prefix GAME_CHANNEL; bits 16-23
        TABLE_COUNT = 4,
    };
    static constexpr const char* DefaultPath = "./ZirSetupServerGroup.ini";
    static constexpr std::size_t MaxNameLength = 259;
    static constexpr std::uint32_t MaxConsecutiveGaps = 1024;

    using NameMap = std::map<std::uint32_t, std::string>; // ascending key order

    // The process-wide table on DefaultPath (relative to the current directory at first use).
    static CServerGroupTable& GetInstance();

    // A table loaded from the given file now; a missing file, section or key leaves the
    // affected tables empty.
    explicit CServerGroupTable(const char* path = DefaultPath);
    CServerGroupTable(const CServerGroupTable&) = delete;
    CServerGroupTable& operator=(const CServerGroupTable&) = delete;

    // Entries of table 0-3; 0 for any other index.
    std::size_t GetCount(int table) const;
    // The name of the key in the table, or null when the table index is not 0-3 or the key is
    // absent. Valid as long as the object.
    const char* GetName(int table, std::uint32_t key) const;
    // One table for iteration in ascending key order (an empty map for a bad index).
    const NameMap& GetTable(int table) const;

    // The file the tables came from; readers of the statistics settings use it.
    const char* GetFilePath() const { return m_path.c_str(); }

private:
    void Load();
    static void LoadNameTable(NameMap& map, const CIniFile& file, const char* section, const char* prefix);

    NameMap m_tables[TABLE_COUNT];
    std::string m_path;
};
