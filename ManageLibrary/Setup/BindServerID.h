#pragma once
// The bind table: which run info (RunID) carries which ServerID, kept in the binary bind file
// that tallyman writes and steward reads. Two maps, RunID -> ServerID and ServerID -> RunID,
// mirrors of each other after any Bind/Unbind (a hand-made file may break that; see Load).
// No lock: one thread per object (the desktop program's UI thread). Between programs the file
// is the only shared thing: Load holds a shared flock on it while reading, Save an exclusive one
// while replacing it, and Save writes a temporary file that is renamed over the old one, so a
// reader sees either the old file or the new one, never a half-written one.
//
// File layout, all unsigned 32-bit little-endian: count, then count records (RunID, ServerID).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class CBindServerID
{
public:
    static constexpr const char* DefaultPath = "./ZirSetupBindServerID.ini";
    using BindMap = std::map<std::uint32_t, std::uint32_t>;

    // The process-wide table on DefaultPath; the first call (from any thread, once) creates it
    // and loads the file.
    static CBindServerID& GetInstance();

    // A table on the given file, loaded at once (a missing file leaves it empty).
    explicit CBindServerID(const char* path = DefaultPath);
    CBindServerID(const CBindServerID&) = delete;
    CBindServerID& operator=(const CBindServerID&) = delete;

    // Replaces both maps with the file's records. Each record goes into each map unless that
    // map holds its key already (earlier records win, the two insertions are independent).
    // False when the file cannot be opened (maps unchanged), when the count cannot be read
    // (maps empty) or when fewer records than the count follow (maps hold what was read).
    // Records beyond the count are ignored.
    bool Load();
    // Writes the forward map in ascending RunID order. False when the file cannot be written;
    // the old file then stays as it was.
    [[nodiscard]] bool Save() const;

    // Adds one pair. False, changing nothing, when the RunID or the ServerID is bound already.
    [[nodiscard]] bool Bind(std::uint32_t runID, std::uint32_t serverID);
    // Removes the RunID's pair. False when the RunID is not bound. The reverse entry goes only
    // when it points back at this RunID (after a load of a file that bound one ServerID twice it
    // belongs to the other RunID).
    [[nodiscard]] bool Unbind(std::uint32_t runID);

    [[nodiscard]] bool GetServerID(std::uint32_t runID, std::uint32_t& serverID) const;
    [[nodiscard]] bool GetRunID(std::uint32_t serverID, std::uint32_t& runID) const;

    // Number of bindings and the bindings in ascending RunID order (RunID -> ServerID).
    std::size_t GetCount() const { return m_forward.size(); }
    const BindMap& GetBindings() const { return m_forward; }
    BindMap::const_iterator begin() const { return m_forward.begin(); }
    BindMap::const_iterator end() const { return m_forward.end(); }

    const char* GetFilePath() const { return m_path.c_str(); }

private:
    BindMap m_forward; // RunID -> ServerID
    BindMap m_reverse; // ServerID -> RunID
    std::string m_path;
};
