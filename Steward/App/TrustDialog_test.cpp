// The console's first contact with a castellan over TLS, through the real windows: the
// fingerprint is shown before anything is sent, Yes pins it, and the login follows on the pinned
// connection.

#include "BaseLibrary/Network/Tls/FarmCertificates.h"
#include "ManageLibrary/Setup/StewardConnection.h"
#include "TestSupport/StewardGuiFixture.h"

namespace
{
using namespace StewardGuiTest;

TEST_F(StewardWindowsFixture, FirstContactOverTlsShowsTheFingerprintAndTheTrustedPinLogsIn)
{
    // castellan again, now requiring TLS with the farm CA's certificate.
    castellan.StopServer();
    CFarmCertificates ca((castellan.Dir() / "tls").string());
    bool created = false;
    std::string error;
    ASSERT_TRUE(ca.Init({"127.0.0.1"}, created, error)) << error;
    ASSERT_TRUE(castellan.StartServer(
        {"--tls-cert", ca.PathOf("castellan.pem"), "--tls-key", ca.PathOf("castellan.key"), "--require-tls"}));
    const std::string connection = consoleDir.File("ZirSetupSteward.ini");
    ZirTest::WriteFile(connection, "[CONNECTION]\r\nCastellanIP=127.0.0.1\r\nCastellanPort=" +
                                       std::to_string(castellan.ConsolePort()) + "\r\nTLS=1\r\n");

    StewardBox::TakeShownTexts();
    StewardBox::SetNextAnswers(QMessageBox::Yes);
    ASSERT_TRUE(LogIn(MasterID));
    const QStringList asked = StewardBox::TakeShownTexts();
    ASSERT_FALSE(asked.isEmpty());
    const std::string pin = ReadStewardConnection(connection.c_str()).m_fingerprint;
    ASSERT_EQ(pin.size(), 7u + 64u);
    EXPECT_TRUE(asked.front().contains(QString::fromStdString("Fingerprint: " + pin))) << asked.front().toStdString();
}
} // namespace
