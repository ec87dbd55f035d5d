/*
 * Finds the prototype for a typed line by walking the registered entries in order, then has it
 * make the command from the whole line, so arguments are left to the command.
 */
#include "BaseLibrary/Pattern/CommandFactory.h"

#include <cstring>
#include <string_view>

CCommandFactory::CCommandFactory() = default;
CCommandFactory::~CCommandFactory() = default;

bool CCommandFactory::AddCommand(const char* name, std::unique_ptr<CCommand> prototype)
{
    if (!prototype || name == nullptr || name[0] == '\0')
        return false;
    m_entries.push_back(Entry{name, std::move(prototype)});
    return true;
}

CCommand* CCommandFactory::Create(const char* text, std::size_t length) const
{
    if (text == nullptr)
        return nullptr;
    std::size_t nameLength = 0;
    while (nameLength < length)
    {
        char c = text[nameLength];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\0')
            break;
        ++nameLength;
    }
    // A line that is empty or starts with a separator gives length 0 and no command; 255
    // characters still pass, 256 do not.
    if (nameLength == 0 || nameLength > MaxNameLength)
        return nullptr;
    std::string_view name(text, nameLength);
    for (const Entry& entry : m_entries)
    {
        if (entry.name == name)
            return entry.prototype->Clone(text, length);
    }
    return nullptr;
}

const char* CCommandFactory::GetName(std::size_t index) const
{
    return index < m_entries.size() ? m_entries[index].name.c_str() : nullptr;
}
