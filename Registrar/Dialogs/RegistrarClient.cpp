/*
 * Shows the address and port of the agents' setup file and writes the file again on request. The
 * constructor fills the boxes from the setup file object, and Generate checks them, stores them in
 * that object and writes it. A refused value or a failed write is reported and leaves the window
 * open; a successful write closes it.
 */
#include "Registrar/Dialogs/RegistrarClient.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "Registrar/Core/BailiffSetupFile.h"
#include "Registrar/Core/RegistrarEditor.h"
#include "Registrar/Dialogs/DialogSupport.h"

CRegistrarClient::CRegistrarClient(CBailiffSetupFile& file, QWidget* parent) : QDialog(parent), m_file(file)
{
    setWindowTitle(QStringLiteral("RegistrarClient"));
    setObjectName(QStringLiteral("CRegistrarClient"));
    auto* layout = new QGridLayout(this);
    m_address = new QLineEdit(this);
    m_address->setObjectName(QStringLiteral("CastellanIP"));
    m_address->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^(\\d{1,3}(\\.\\d{0,3}){0,3})?$")), m_address));
    m_port = new QLineEdit(this);
    m_port->setObjectName(QStringLiteral("CastellanPort"));
    m_port->setReadOnly(true);
    // The button shows the file's name without its directory, for example "Generate
    // RegistrarClient.ini!".
    const QFileInfo path(QString::fromStdString(file.GetPath()));
    m_generate = new QPushButton(
        QStringLiteral("Generate %1%2!").arg(path.completeBaseName(), QStringLiteral(".") + path.suffix()), this);
    m_generate->setAutoDefault(false);
    layout->addWidget(new QLabel(QStringLiteral("CastellanIP"), this), 0, 0);
    layout->addWidget(m_address, 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("CastellanPort"), this), 1, 0);
    layout->addWidget(m_port, 1, 1);
    layout->addWidget(m_generate, 2, 0, 1, 2);

    // An empty file shows an empty address rather than 0.0.0.0.
    if (file.GetAddress() != 0)
        m_address->setText(QString::fromStdString(Registrar::AddressText(file.GetAddress())));
    m_port->setText(QString::number(static_cast<unsigned>(file.GetPort())));
    connect(m_generate, &QPushButton::clicked, this, &CRegistrarClient::Generate);
}

// Both values are checked before the object is touched, so a refused port or address leaves the
// object and the file as they were.
void CRegistrarClient::Generate()
{
    bool isNumber = false;
    const unsigned long port = m_port->text().toULong(&isNumber);
    // The port box is read-only, so a bad value comes from the file: with 80 the write is refused,
    // as 1024 is the lowest port allowed.
    if (!isNumber || !CBailiffSetupFile::IsPortAllowed(static_cast<long>(port)))
    {
        RegistrarUi::ShowMessage(this,
                                 QStringLiteral("CastellanPort must be an integer from %1 to %2; correct the file "
                                                "by hand. Nothing was written.")
                                     .arg(CBailiffSetupFile::MinPort)
                                     .arg(CBailiffSetupFile::MaxPort),
                                 true);
        return;
    }
    std::uint32_t address = 0;
    if (!Registrar::ParseAddressStrict(m_address->text().toStdString(), address))
    {
        RegistrarUi::ShowMessage(this, QStringLiteral("CastellanIP must be an IPv4 address such as 10.0.0.1."), true);
        return;
    }
    // Write saves what the object holds, so the values go in first. They stay there if the write
    // fails, and the open window allows another try.
    m_file.Set(address, static_cast<int>(port));
    if (!m_file.Write())
    {
        RegistrarUi::ShowMessage(this, QStringLiteral("Writing %1 failed: check the directory and its permissions.")
                                           .arg(QString::fromStdString(m_file.GetPath())),
                                 true);
        return;
    }
    // Reached only after the file was written.
    accept();
}

// Enter has to be caught here, since it means cancel in this window. Other keys go to QDialog,
// where Escape also rejects.
void CRegistrarClient::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    {
        reject();  // closes without writing
        return;
    }
    QDialog::keyPressEvent(event);
}
