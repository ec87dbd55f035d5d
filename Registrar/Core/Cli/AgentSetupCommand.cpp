// registrar agent-setup: the agents' setup file (where castellan listens for them), with the
// agent's certificates beside it when the agent speaks TLS.

#include "Registrar/Core/Cli/CliCommand.h"

#include <filesystem>

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "BaseLibrary/Utility/Ini/IniFile.h"
#include "Registrar/Core/BailiffSetupFile.h"
#include "Registrar/Core/RegistrarEditor.h"

namespace RegistrarCli
{
namespace
{
int AgentSetup(Context& c)
{
    const std::string* ip = c.args.Value("--castellan-ip");
    if (!ip)
        return c.Fail(ExitUsage, "give --castellan-ip A, the address the agents reach castellan at");
    std::uint32_t address = 0;
    if (!Registrar::ParseAddressStrict(*ip, address))
        return c.Fail(ExitUsage, "'%s' is not an IPv4 address", ip->c_str());
    const std::string path = c.WordCount() ? c.Word(0) : CBailiffSetupFile::DefaultPath;
    CBailiffSetupFile file(path);
    long port = file.GetPort();
    if (const std::string* given = c.args.Value("--port"))
    {
        unsigned long long value = 0;
        port = ParseNumber(*given, 0xFFFFFFFFull, value) ? static_cast<long>(value) : -1;
    }
    if (!CBailiffSetupFile::IsPortAllowed(port))
        return c.Fail(ExitUsage, "the port must be a whole number from %d to %d (nothing was written)",
                      CBailiffSetupFile::MinPort, CBailiffSetupFile::MaxPort);
    const std::string* tlsDir = c.args.Value("--tls-dir");
    const std::string* machine = c.args.Value("--machine");
    if ((tlsDir != nullptr) != (machine != nullptr))
        return c.Fail(ExitUsage, "--tls-dir D and --machine ADDRESS go together (the farm's certificates and the "
                                 "agent's machine)");
    if (tlsDir != nullptr)
    {
        // The agent's own certificate and the CA go beside its setup file; the file names them.
        std::string error;
        CFarmCertificates farm(*tlsDir);
        std::error_code ec;
        const std::filesystem::path directory = std::filesystem::absolute(path, ec).parent_path();
        if (!farm.IssueAgent(*machine, error) || !farm.ExportAgent(*machine, directory.string(), error))
            return c.Fail(ExitFailed, "%s (nothing was written to '%s')", error.c_str(), path.c_str());
        if (!Ini::WriteString(CBailiffSetupFile::Section, "TLS", "1", path.c_str()) ||
            !Ini::WriteString(CBailiffSetupFile::Section, "CAFile", CFarmCertificates::AgentBundleCA, path.c_str()) ||
            !Ini::WriteString(CBailiffSetupFile::Section, "CertFile", CFarmCertificates::AgentBundleCert, path.c_str()) ||
            !Ini::WriteString(CBailiffSetupFile::Section, "KeyFile", CFarmCertificates::AgentBundleKey, path.c_str()))
            return c.Fail(ExitFailed, "cannot write '%s' (check the directory and its permissions)", path.c_str());
        std::fprintf(c.out, "%s written beside it: %s, %s, %s (0600) for the agent of %s; copy all four to the machine\n",
                     path.c_str(), CFarmCertificates::AgentBundleCA, CFarmCertificates::AgentBundleCert,
                     CFarmCertificates::AgentBundleKey, machine->c_str());
    }
    file.Set(address, static_cast<int>(port));
    if (!file.Write())
        return c.Fail(ExitFailed, "cannot write '%s' (check the directory and its permissions)", path.c_str());
    std::fprintf(c.out, "%s written: CastellanIP=%s CastellanPort=%ld\n", path.c_str(),
                 Registrar::AddressText(address).c_str(), port);
    return ExitOk;
}
} // namespace

std::vector<Command> AgentSetupCommands()
{
    return {
        {"agent-setup", nullptr, "registrar agent-setup --castellan-ip A [--port N] [--tls-dir D --machine ADDRESS] [FILE]",
         "writes the agents' setup file (default ./RegistrarClient.ini): where castellan listens for agents. "
         "The port (default: the file's, else 10117) must be from 1024 to 49151. With --tls-dir, the agent of "
         "ADDRESS speaks TLS: its certificate is issued from the farm CA in D and written beside the file with the CA.",
         {"--castellan-ip", "--port", "--tls-dir", "--machine"}, 0, 1, &AgentSetup},
    };
}
} // namespace RegistrarCli
