#pragma once
// "RegistrarClient": shows where the agents' setup file says castellan listens and writes the
// file anew with the address the operator enters ("Generate RegistrarClient.ini!"). The port is
// shown read-only; one outside 1024-49151 (only possible from a hand-edited file) blocks the
// write with a warning. Enter, Escape and the close box close without writing.

#include <QDialog>

class CBailiffSetupFile;
class QLineEdit;
class QPushButton;

class CRegistrarClient : public QDialog
{
    Q_OBJECT
public:
    CRegistrarClient(CBailiffSetupFile& file, QWidget* parent = nullptr);

    // Checks the port, stores the values in the setup file object, writes the file and closes.
    void Generate();

    QLineEdit* AddressEdit() const { return m_address; }
    QLineEdit* PortEdit() const { return m_port; }
    QPushButton* GenerateButton() const { return m_generate; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    CBailiffSetupFile& m_file;
    QLineEdit* m_address;
    QLineEdit* m_port;
    QPushButton* m_generate;
};
