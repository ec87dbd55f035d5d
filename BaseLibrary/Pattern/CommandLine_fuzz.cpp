// Arbitrary console command lines (typed at the terminal or console window, or forwarded by the
// local agent in a copy-data block) through the command factory: a command is made only for a
// registered name, and whatever is made runs and is destroyed cleanly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <string>

#include "BaseLibrary/Log/ServerLog.h"
#include "BaseLibrary/Pattern/Command.h"
#include "BaseLibrary/Pattern/CommandFactory.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A command that keeps the text it was made from, as commands with arguments do.
class CEchoCommand : public CCommand
{
public:
    explicit CEchoCommand(std::string text = std::string()) : m_text(std::move(text)) {}
    bool DoProcess() override { return m_text.size() < 100000; }
    bool Destroy() override
    {
        delete this;
        return true;
    }
    CCommand* Clone(const char* text, std::size_t length) override { return new CEchoCommand(std::string(text, length)); }

private:
    std::string m_text;
};

CCommandFactory* g_factory = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    DefaultLog.SetKindMask(0);
    g_factory = new CCommandFactory;
    if (!g_factory->AddCommand("flush", std::make_unique<CEchoCommand>()) || !g_factory->AddCommand("reload", std::make_unique<CEchoCommand>()) ||
        !g_factory->AddCommand("say", std::make_unique<CEchoCommand>()))
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The agent's block: command byte 9 at offset 1, the text from offset 32, at most 511 bytes.
    const char* text = reinterpret_cast<const char*>(data);
    if (CCommand* made = g_factory->Create(text, size))
    {
        const std::size_t name = strnlen(text, size);
        bool known = false;
        for (const char* registered : {"flush", "reload", "say"})
            known = known || std::strncmp(text, registered, std::strlen(registered)) == 0;
        Check(known && name > 0);
        (void)made->DoProcess();
        (void)made->Destroy();
    }
    if (size > 32 && data[1] == 9)
    {
        const std::size_t available = std::min<std::size_t>(size - 32, 511);
        const std::string command(text + 32, strnlen(text + 32, available));
        if (CCommand* made = g_factory->Create(command.data(), command.size()))
            (void)made->Destroy();
    }
    return 0;
}
