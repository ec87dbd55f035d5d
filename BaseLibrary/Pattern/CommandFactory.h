#pragma once
// Console commands looked up by name. A server registers its commands once at start-up (main
// thread, before its process threads run); afterwards the factory is used only for lookups, which
// any thread may make concurrently. The factory owns the prototypes it was given.

#include "BaseLibrary/Pattern/Command.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CCommandFactory
{
public:
    static constexpr std::size_t MaxNameLength = 255;

    CCommandFactory();
    virtual ~CCommandFactory();
    CCommandFactory(const CCommandFactory&) = delete;
    CCommandFactory& operator=(const CCommandFactory&) = delete;

    // Registers prototype under name, taking ownership of it in every case. False (the prototype
    // is destroyed) when the prototype or the name is missing. A name registered twice is found
    // at its first entry. Start-up only.
    [[nodiscard]] bool AddCommand(const char* name, std::unique_ptr<CCommand> prototype);

    // The command for text: its name runs from the start up to the first blank, tab, line feed or
    // zero byte, or to length. Names compare exactly (case matters); a name longer than 255
    // characters or one not registered yields null. Any thread.
    [[nodiscard]] CCommand* Create(const char* text, std::size_t length) const;

    // Registered names in registration order (for help texts). Any thread.
    std::size_t GetCount() const { return m_entries.size(); }
    const char* GetName(std::size_t index) const;

private:
    struct Entry
    {
        std::string name;
        std::unique_ptr<CCommand> prototype;
    };
    std::vector<Entry> m_entries;   // filled at start-up, read-only afterwards
};
