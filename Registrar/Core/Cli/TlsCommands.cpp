// registrar tls init | agent | revoke: the farm's certificate authority, castellan's certificate
// and the agents' certificates.

#include "Registrar/Core/Cli/CliCommand.h"

#include "BaseLibrary/Network/Tls/FarmCertificates.h"

namespace RegistrarCli
{
namespace
{
// --dir, which every tls command needs; null (the failure said) without it.
const std::string* FarmDirectory(Context& c)
{
    const std::string* dir = c.args.Value("--dir");
    // Fail also records the status in c.failed, which the callers return when they get null.
    if (!dir)
        c.Fail(ExitUsage, "give --dir D, the directory of the farm's certificates");
    return dir;
}

int TlsInit(Context& c)
{
    const std::string* dir = FarmDirectory(c);
    if (!dir)
        return c.failed;
    std::vector<std::string> names;
    if (auto it = c.args.repeated.find("--san"); it != c.args.repeated.end())
        names = it->second;
    // Both options are checked before the farm object is made, so an incomplete line changes no
    // certificate.
    if (names.empty())
        return c.Fail(ExitUsage, "give castellan's addresses and host names with --san (once each), as consoles "
                                 "and agents reach it");
    CFarmCertificates farm(*dir);
    bool created = false;
    std::string error;
    // Init reports through created whether the CA is new or was found in the directory. Both are
    // successes and differ only in the line printed next.
    if (!farm.Init(names, created, error))
        return c.Fail(ExitFailed, "%s (nothing was replaced)", error.c_str());
    if (created)
        std::fprintf(c.out, "farm CA made: %s (key %s, revocation list %s)\n", farm.PathOf(CFarmCertificates::CACertFile).c_str(),
                     farm.PathOf(CFarmCertificates::CAKeyFile).c_str(), farm.PathOf(CFarmCertificates::RevocationFile).c_str());
    else
        std::fprintf(c.out, "farm CA kept: %s\n", farm.PathOf(CFarmCertificates::CACertFile).c_str());
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "" : ", ") + name;
    std::fprintf(c.out, "castellan's certificate %s for %s (key %s)\n", farm.PathOf(CFarmCertificates::CastellanCertFile).c_str(),
                 list.c_str(), farm.PathOf(CFarmCertificates::CastellanKeyFile).c_str());
    return ExitOk;
}

int TlsAgent(Context& c)
{
    const std::string* dir = FarmDirectory(c);
    if (!dir)
        return c.failed;
    CFarmCertificates farm(*dir);
    std::string error;
    // The address goes to IssueAgent as typed, without a check here; a refusal comes back in error
    // and ends with status 1.
    if (!farm.IssueAgent(c.Word(0), error))
        return c.Fail(ExitFailed, "%s", error.c_str());
    // The file names are worked out from the same word that was issued, so the printed paths match
    // the certificate just made.
    std::fprintf(c.out, "agent certificate %s (key %s)\n", farm.PathOf(CFarmCertificates::AgentCertFile(c.Word(0))).c_str(),
                 farm.PathOf(CFarmCertificates::AgentKeyFile(c.Word(0))).c_str());
    return ExitOk;
}

int TlsRevoke(Context& c)
{
    const std::string* dir = FarmDirectory(c);
    if (!dir)
        return c.failed;
    CFarmCertificates farm(*dir);
    bool already = false;
    std::string error;
    // Revoking a second time is no failure: already is set, the wording changes and the status
    // stays 0, so a script may repeat the command.
    if (!farm.Revoke(c.Word(0), already, error))
        return c.Fail(ExitFailed, "%s", error.c_str());
    std::fprintf(c.out, "%s %s in %s; castellan refuses it from its next start or reload\n",
                 farm.PathOf(CFarmCertificates::AgentCertFile(c.Word(0))).c_str(),
                 already ? "was already revoked" : "revoked", farm.PathOf(CFarmCertificates::RevocationFile).c_str());
    return ExitOk;
}
} // namespace

std::vector<Command> TlsCommands()
{
    // --dir is merely permitted by this table, not demanded; FarmDirectory does that for each
    // handler. Of these options, --san may be repeated with effect, since TlsInit reads the whole
    // list.
    return {
        {"tls", "init", "registrar tls init --dir D --san ADDRESS|NAME [--san ...]",
         "makes the farm CA in D (when there is none yet) and castellan's certificate for the addresses and "
         "names given; again with a CA there, it renews castellan's certificate only.",
         {"--dir", "--san"}, 0, 0, &TlsInit},
        {"tls", "agent", "registrar tls agent --dir D ADDRESS",
         "issues (or renews) the certificate of the agent on the machine at ADDRESS.", {"--dir"}, 1, 1, &TlsAgent},
        {"tls", "revoke", "registrar tls revoke --dir D ADDRESS",
         "revokes the agent certificate of ADDRESS now in D (castellan reads the list at start and on reload).",
         {"--dir"}, 1, 1, &TlsRevoke},
    };
}
} // namespace RegistrarCli
