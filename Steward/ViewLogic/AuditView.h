#pragma once
// What the console's Audit window shows and reads: the filter the operator typed, checked and
// turned into a query, and each record as the table's cells. Pure functions; any thread.

#include <array>
#include <string>

#include "ManageLibrary/Db/AuditTrail.h"

namespace StewardView
{
// The filter fields as typed; empty fields do not filter.
struct CAuditFilterForm
{
    std::string since;     // YYYY-MM-DD[ HH:MM[:SS]] in local time (or with Z / +HH:MM)
    std::string until;     // the same; takes in the whole day, minute or second given
    std::string operatorID;
    std::string runID;
    std::string kind;      // one of AuditKinds; "" or "any" for all
    int limit = 200;       // records per page
};

// The query for the form, or false with one line saying which field is wrong and how to write it.
bool ReadAuditFilter(const CAuditFilterForm& form, AuditFilter& filter, std::string& error);

inline constexpr std::size_t AuditColumnCount = 7;
// "Time", "Operator", "Address", "Kind", "RunID", "Answer", "Detail".
const std::array<const char*, AuditColumnCount>& AuditColumnTitles();
// A record's cells in that order: local time to the second, and "" where a record has no RunID
// or answer.
std::array<std::string, AuditColumnCount> AuditRowTexts(const AuditRecord& record);
} // namespace StewardView
