#pragma once
// What the binding tool does, below its dialog: it composes a ServerID from the keys chosen in
// its four name boxes, tells which boxes a server type uses, drops bindings of run infos that
// are gone from the database, and binds a ServerID to a run info, saving the bind file after
// every change. Each change of the bind file is recorded in the audit trail (kind config).
// User-interface thread only.

#include <cstdint>
#include <string>
#include <vector>

class CAuditTrail;
class CBailiffManager;
class CBindServerID;

namespace Tallyman
{
inline constexpr const char* NotMatched = "not matched";
inline constexpr const char* SelectFirst = "Select bindinfo. then match~";
inline constexpr const char* BindingError = "Binding Error!";
inline constexpr const char* SaveFailed = "Saving the bind file failed: the file keeps its earlier bindings.";
inline constexpr const char* NotAudited =
    "The bind file was changed, but the change could not be recorded in the audit trail (the database stayed "
    "busy); it is tried again with the next change.";

// The ServerID of the chosen keys (-1 for a box without a selection): the low byte of each, the
// zone only for type 2, no group for type 0, neither group nor channel for type 4.
std::uint32_t Compose(int type, int group, int zone, int channel);

// The boxes a server type (the ServerID's low byte) lets the operator choose.
struct Enabled
{
    bool group = false;
    bool zone = false;
    bool channel = false;
};
Enabled EnabledFor(std::uint32_t serverID);

// "0x%08X".
std::string ServerIDText(std::uint32_t serverID);
} // namespace Tallyman

class CTallymanModel
{
public:
    // One row of the run-info list.
    struct Row
    {
        std::uint32_t runID;
        std::string serverID;  // "0x%08X", or "not matched"
        std::string ip;
        std::string name;
        std::string path;
        std::string option;
    };
    enum class MatchResult
    {
        Bound,         // bound and saved
        BindingError,  // the ServerID belongs to another run info; the earlier binding stays removed
        SaveFailed,    // bound, but the bind file could not be written
    };

    // Both must outlive the model.
    CTallymanModel(CBailiffManager& runInfos, CBindServerID& binds) : m_runInfos(runInfos), m_binds(binds) {}

    // Loads the bind file again and unbinds, in ascending order, every RunID the run-info store
    // does not hold (not saved here: the next save writes it). Returns the RunIDs dropped.
    std::vector<std::uint32_t> LoadAndPrune();

    // The run infos in ascending RunID order with their bound ServerIDs.
    std::vector<Row> Rows() const;

    // Binds `serverID` to the run info; `wasBound` is whether its row showed a ServerID, which
    // is unbound (and saved) first.
    MatchResult Match(std::uint32_t runID, bool wasBound, std::uint32_t serverID);

    // The bind file's changes (each bind and unbind a match makes, and the pruned bindings once
    // a save writes them) are recorded in `trail` (borrowed; null: not recorded) as made by
    // `operatorID` ("tallyman:<user>"), kind config, written at the end of each match.
    // AuditFailed says whether the latest match's records could not be written (they wait in
    // the trail for the next one).
    void AuditAs(CAuditTrail* trail, std::string operatorID);
    bool AuditFailed() const { return m_auditFailed; }

private:
    void Audit(std::uint32_t runID, const std::string& detail, bool done);
    // After a save that worked: the pruned bindings are now gone from the file too.
    void AuditPruned();

    CBailiffManager& m_runInfos;
    CBindServerID& m_binds;
    CAuditTrail* m_trail = nullptr;
    std::string m_auditOperator;
    bool m_auditFailed = false;
    // Bindings LoadAndPrune dropped that no save has written yet: RunID and its ServerID.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_pruned;
};
