/*
 * Checks the typed audit filter field by field and turns it into a query, and turns records into
 * table cells. ReadAuditFilter trims each text, skips the empty ones and stops at the first wrong
 * field with one line in error. By then filter has been reset and may be partly filled, so callers
 * should use it only after true.
 */
#include "Steward/ViewLogic/AuditView.h"

#include <cerrno>
#include <cstdlib>

#include "ManageLibrary/Network/Dispatch/AuditWire.h"

namespace StewardView
{
namespace
{
std::string Trimmed(const std::string& text)
{
    // Blanks alone give an empty string, which the callers take as a field not filled in.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
} // namespace

bool ReadAuditFilter(const CAuditFilterForm& form, AuditFilter& filter, std::string& error)
{
    filter = AuditFilter{};
    // Both members are references, so a write through target lands in filter itself. The last
    // value makes Until mean the end of the day, minute or second typed.
    const struct
    {
        const std::string& text;
        std::optional<std::int64_t>& target;
        const char* name;
        bool end;
    } times[] = {{form.since, filter.sinceMs, "Since", false}, {form.until, filter.untilMs, "Until", true}};
    for (const auto& t : times)
    {
        const std::string text = Trimmed(t.text);
        if (text.empty())
            continue;
        std::int64_t ms = 0;
        if (!AuditTime::Parse(text, ms, t.end))
        {
            error = std::string(t.name) + ": '" + text + "' is no time; write YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS]";
            return false;
        }
        t.target = ms;
    }
    // Equal times pass, and the test applies only when both ends were given.
    if (filter.sinceMs && filter.untilMs && *filter.sinceMs > *filter.untilMs)
    {
        error = "Since is after Until";
        return false;
    }
    const std::string who = Trimmed(form.operatorID);
    if (who.size() >= ServerManage::AuditQueryRequest::OperatorSize)
    {
        error = "Operator: at most " + std::to_string(ServerManage::AuditQueryRequest::OperatorSize - 1) + " characters";
        return false;
    }
    if (!who.empty())
        filter.operatorID = who;
    const std::string run = Trimmed(form.runID);
    if (!run.empty())
    {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(run.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the number, so signs are refused by hand. 12abc
        // leaves end on the a, and 4294967296 is one more than 32 bits hold.
        if (run[0] == '-' || run[0] == '+' || *end != '\0' || errno == ERANGE || value > 0xFFFFFFFFULL)
        {
            error = "RunID: '" + run + "' is not a RunID (a number from 0 to 4294967295)";
            return false;
        }
        filter.runID = static_cast<std::int64_t>(value);
    }
    const std::string kind = Trimmed(form.kind);
    if (!kind.empty() && kind != "any")
    {
        if (!AuditKinds::IsKnown(kind))
        {
            error = "Kind: '" + kind + "' is no kind of record";
            return false;
        }
        filter.kind = kind;
    }
    if (form.limit < 1 || form.limit > ServerManage::AuditQueryRequest::MaxLimit)
    {
        error = "Records: from 1 to " + std::to_string(ServerManage::AuditQueryRequest::MaxLimit);
        return false;
    }
    filter.limit = static_cast<std::size_t>(form.limit);
    return true;
}

const std::array<const char*, AuditColumnCount>& AuditColumnTitles()
{
    static const std::array<const char*, AuditColumnCount> titles = {"Time",  "Operator", "Address", "Kind",
                                                                     "RunID", "Answer",   "Detail"};
    return titles;
}

std::array<std::string, AuditColumnCount> AuditRowTexts(const AuditRecord& record)
{
    // runID and answer are optional, so an answer of 0 shows as "0" and only a missing one leaves
    // its cell blank.
    return {AuditTime::Local(record.timeMs),
            record.operatorID,
            record.address,
            record.kind,
            record.runID ? std::to_string(*record.runID) : std::string(),
            record.answer ? std::to_string(*record.answer) : std::string(),
            record.detail};
}
} // namespace StewardView
