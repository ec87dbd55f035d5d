/*
 * Fills four name maps from one INI file during construction and answers lookups from them. Load
 * walks Sources, and LoadNameTable scans the numbered entries for each section and prefix. Lookups
 * go through GetTable, which turns a bad index into an empty map, so GetCount and GetName need no
 * range check.
 */
#include "ManageLibrary/Setup/ServerGroupTable.h"

#include "BaseLibrary/Utility/Ini/IniFile.h"

#include <cstdio>

namespace
{
struct TableSource
{
    const char* section;
    const char* prefix;
};
// Indexed by the Table enum, so the rows must stay in its order.
const TableSource Sources[CServerGroupTable::TABLE_COUNT] = {
    {"SERVER_GROUP", "SERVER_GROUP"},
    {"SERVER_TYPE", "SERVER_TYPE"},
    {"GAMESERVER", "GAME_ZONE"},
    {"GENERAL", "GAME_CHANNEL"},
};

// GetTable returns a reference, so the empty result must outlive the call.
const CServerGroupTable::NameMap EmptyTable;
} // namespace

CServerGroupTable& CServerGroupTable::GetInstance()
{
    static CServerGroupTable instance(DefaultPath);
    return instance;
}

CServerGroupTable::CServerGroupTable(const char* path) : m_path(path ? path : DefaultPath)
{
    Load();
}

void CServerGroupTable::Load()
{
    CIniFile file;
    (void)file.Load(m_path.c_str()); // a missing file reads as empty: every table stays empty
    for (int table = 0; table < TABLE_COUNT; ++table)
    {
        m_tables[table].clear();
        LoadNameTable(m_tables[table], file, Sources[table].section, Sources[table].prefix);
    }
}

void CServerGroupTable::LoadNameTable(NameMap& map, const CIniFile& file, const char* section, const char* prefix)
{
    char key[MaxNameLength + 1];
    char stringKey[MaxNameLength + 1];
    char name[MaxNameLength + 1];

    std::snprintf(key, sizeof(key), "%s_NUM", prefix);
    // A count of -1 becomes 4294967295 here; the gap limit is what then ends the loop.
    const std::uint32_t count = static_cast<std::uint32_t>(file.GetInt(section, key, 0));
    std::uint32_t gaps = 0;
    for (std::uint32_t n = 0; n < count && gaps < MaxConsecutiveGaps; ++n)
    {
        std::snprintf(key, sizeof(key), "%s_KEY%u", prefix, n);
        std::snprintf(stringKey, sizeof(stringKey), "%s_STRING%u", prefix, n);
        // Either half of an entry ends a run of gaps, even if the entry is then dropped as
        // incomplete.
        if (!file.Find(section, key) && !file.Find(section, stringKey))
        {
            ++gaps;
            continue;
        }
        gaps = 0;
        // A missing key reads as -1 and is dropped below along with an explicit -1.
        const int entryKey = file.GetInt(section, key, -1);
        file.GetString(section, stringKey, "", name, sizeof(name));
        if (entryKey != -1 && name[0] != '\0')
            map.emplace(static_cast<std::uint32_t>(entryKey), name); // an earlier entry keeps its key
    }
}

std::size_t CServerGroupTable::GetCount(int table) const
{
    return GetTable(table).size();
}

const char* CServerGroupTable::GetName(int table, std::uint32_t key) const
{
    const NameMap& map = GetTable(table);
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.c_str();
}

const CServerGroupTable::NameMap& CServerGroupTable::GetTable(int table) const
{
    return table >= 0 && table < TABLE_COUNT ? m_tables[table] : EmptyTable;
}
