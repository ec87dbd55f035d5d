/*
 * Turns the option files into two server contexts, one without a client CA for consoles and one
 * with it for agents, and wraps each in its own policy object. MakeContexts does the file work for
 * both Load and Reload and leaves the members alone, so a failure in either context changes
 * nothing in use. Load has to succeed before Reload has anything to renew; Reload then keeps the
 * policy objects and replaces only the contexts inside them.
 */
#include "Castellan/CastellanTls.h"

#include <filesystem>
#include <system_error>

std::string CCastellanTlsOptions::EffectiveRevocationFile() const
{
    // A file named by the option is returned without checking that it exists; only the default is
    // looked up. With the client CA "pki/ca.pem" that default is "pki/revoked.pem".
    if (!revocationFile.empty() || clientCAFile.empty())
        return revocationFile;
    const std::filesystem::path beside = std::filesystem::path(clientCAFile).parent_path() / RevocationFileName;
    std::error_code ignored;
    return std::filesystem::exists(beside, ignored) ? beside.string() : std::string();
}

bool CCastellanTls::MakeContexts(std::shared_ptr<const CTlsContext>& console, std::shared_ptr<const CTlsContext>& agent,
                                 std::string& error) const
{
    CTlsServerSetup setup;
    setup.certFile = m_options.certFile;
    setup.keyFile = m_options.keyFile;
    console = CTlsContext::ForServer(setup, error);
    if (!console)
        return false;
    // Consoles log in with a password; only agents are asked for a certificate.
    setup.clientCAFile = m_options.clientCAFile;
    setup.revocationFile = m_options.EffectiveRevocationFile();
    agent = CTlsContext::ForServer(setup, error);
    return agent != nullptr;
}

bool CCastellanTls::Load(std::string& error)
{
    std::shared_ptr<const CTlsContext> console;
    std::shared_ptr<const CTlsContext> agent;
    if (!MakeContexts(console, agent, error))
        return false;
    CTransportSecurity::Settings consoleSettings;
    consoleSettings.requireTls = m_options.requireTls;
    // Copied so that requireTls holds for both ports alike.
    CTransportSecurity::Settings agentSettings = consoleSettings;
    // An agent is its machine's address: it takes its place only once its certificate has been
    // checked against that address, so a host that cannot prove it never displaces the real one.
    agentSettings.peerMustNameAddress = true;
    agentSettings.connectWhenSecured = true;
    m_console = std::make_shared<CTransportSecurity>(std::move(console), consoleSettings);
    m_agent = std::make_shared<CTransportSecurity>(std::move(agent), agentSettings);
    return true;
}

bool CCastellanTls::Reload(std::string& error)
{
    // Without a loaded pair there is nothing to renew, which counts as success.
    if (!m_console || !m_agent)
        return true;
    std::shared_ptr<const CTlsContext> console;
    std::shared_ptr<const CTlsContext> agent;
    if (!MakeContexts(console, agent, error))
        return false;
    // Both contexts exist by now, so the ports change together or not at all.
    m_console->SetContext(std::move(console));
    m_agent->SetContext(std::move(agent));
    return true;
}

std::string CCastellanTls::Describe() const
{
    std::string text = m_options.requireTls ? "TLS required" : "TLS offered beside the plain wire";
    if (!m_options.clientCAFile.empty())
    {
        text += ", agents over TLS need a certificate of " + m_options.clientCAFile;
        const std::string revocations = m_options.EffectiveRevocationFile();
        text += revocations.empty() ? " (no revocation list)" : " (revocations: " + revocations + ")";
    }
    return text;
}
