// registrar machine add | rename | delete | list: the game machines, named by the address their
// agent connects from.

#include "Registrar/Core/Cli/CliCommand.h"

#include "Registrar/Core/RegistrarEditor.h"

using ServerManage::RunInfo;

namespace RegistrarCli
{
namespace
{
bool MachineAddress(Context& c, const std::string& text, std::uint32_t& address)
{
    if (!Registrar::ParseAddressStrict(text, address))
    {
        c.Fail(ExitUsage, "'%s' is not an IPv4 address", text.c_str());
        return false;
    }
    return true;
}

bool CheckServerName(Context& c, const std::string& name)
{
    if (name.empty() || name.size() > CRegistrarEditor::ServerNameLength)
    {
        c.Fail(ExitUsage, "the machine name must have 1 to %zu characters", CRegistrarEditor::ServerNameLength);
        return false;
    }
    return true;
}

int MachineAdd(Context& c)
{
    std::uint32_t address = 0;
    if (!MachineAddress(c, c.Word(0), address) || !CheckServerName(c, c.Word(1)))
        return c.failed;
    // No machine has it, and a row with it could be neither renamed nor deleted.
    if (address == 0)
        return c.Fail(ExitFailed, "0.0.0.0 is no machine's address; give the address its agent connects from");
    if (!OpenStore(c, true))
        return c.failed;
    if (c.editor->Rows(CBailiffManager::INFO_SERVER).count(address))
        return c.Fail(ExitFailed, "the machine %s exists already (rename it with: registrar machine rename)",
                      c.Word(0).c_str());
    const std::string failure = c.editor->AddServer(Registrar::AddressText(address), c.Word(1));
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "machine %s added\n", Registrar::AddressText(address).c_str());
    return ExitOk;
}

// The machine the first word names, in the opened store, for a rename (which checks the new
// `name` too) or a delete; false (the failure said) otherwise.
bool ExistingMachine(Context& c, const std::string* name, std::uint32_t& address)
{
    if (!MachineAddress(c, c.Word(0), address) || (name && !CheckServerName(c, *name)))
        return false;
    if (address == 0)
    {
        c.Fail(ExitFailed, "the machine 0.0.0.0 can be neither renamed nor deleted");
        return false;
    }
    if (!OpenStore(c, false))
        return false;
    if (!c.editor->Rows(CBailiffManager::INFO_SERVER).count(address))
    {
        c.Fail(ExitFailed, "there is no machine %s (see: registrar machine list)", c.Word(0).c_str());
        return false;
    }
    return true;
}

int MachineRename(Context& c)
{
    std::uint32_t address = 0;
    if (!ExistingMachine(c, &c.Word(1), address))
        return c.failed;
    const std::string failure = c.editor->ModifyServer(Registrar::AddressText(address), c.Word(1));
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "machine %s renamed\n", Registrar::AddressText(address).c_str());
    return ExitOk;
}

int MachineDelete(Context& c)
{
    std::uint32_t address = 0;
    if (!ExistingMachine(c, nullptr, address))
        return c.failed;
    const std::size_t runInfos = RunInfosWith(*c.runInfos, &RunInfo::dwServerIP, address);
    if (!ConfirmRunInfoRemoval(c, "machine " + Registrar::AddressText(address), runInfos))
        return ExitFailed;
    const std::string failure = c.editor->RemoveServer(Registrar::AddressText(address));
    if (!failure.empty())
        return StoreFail(c, failure);
    std::fprintf(c.out, "machine %s deleted with its %zu run info(s)\n", Registrar::AddressText(address).c_str(),
                 runInfos);
    return ExitOk;
}

int MachineList(Context& c)
{
    CBailiffManager::InfoMap rows;
    if (!OpenStore(c, false) || !ReadRows(c, CBailiffManager::INFO_SERVER, rows))
        return c.failed;
    CListOutput list(c, "IP               Name\n");
    for (const auto& [address, row] : rows)
    {
        const std::string ip = Registrar::AddressText(address);
        const std::string name = Field(row.szServerName, sizeof(row.szServerName));
        if (list.IsJson())
            std::fprintf(c.out, "%s{\"ip\":%s,\"name\":%s}", list.Separator(), Json(ip).c_str(), Json(name).c_str());
        else
            std::fprintf(c.out, "%-16s %s\n", ip.c_str(), name.c_str());
    }
    list.End();
    return ExitOk;
}
} // namespace

std::vector<Command> MachineCommands()
{
    return {
        {"machine", "add", "registrar machine add [--db FILE] IP NAME", "adds a game machine.", {"--db"}, 2, 2,
         &MachineAdd},
        {"machine", "rename", "registrar machine rename [--db FILE] IP NAME", "gives a machine a new name.",
         {"--db"}, 2, 2, &MachineRename},
        {"machine", "delete", "registrar machine delete [--db FILE] [--yes] IP",
         "deletes a machine and every run info on it (on a terminal it asks first; --yes does not ask).",
         {"--db", "--yes"}, 1, 1, &MachineDelete},
        {"machine", "list", "registrar machine list [--db FILE] [--json]", "lists the machines.", {"--db", "--json"},
         0, 0, &MachineList},
    };
}
} // namespace RegistrarCli
