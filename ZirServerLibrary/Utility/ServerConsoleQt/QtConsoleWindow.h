#pragma once
// The console window of a server's desktop front end: an information box (read-only text), an
// output list that keeps at most 101 lines, and an input line. Made by CQtServerConsole when the
// operator opens the console and deleted when it is closed from the menu; closing it with its own
// close button reports closedByOperator (the server then shuts down). Main (GUI) thread only.
// Children carry the object names "informationBox", "outputList" and "inputLine".

#include <QString>
#include <QWidget>

class QCloseEvent;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

class CQtConsoleWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int MaxOutputLines = 101;
    static constexpr int MaxInputLength = 511;

    explicit CQtConsoleWindow(const QString& title, QWidget* parent = nullptr);

    // Appends a line (dropping the oldest beyond 101) and scrolls to it.
    void AppendOutput(const QString& line);
    // Replaces the information text.
    void SetInfo(const QString& text);

signals:
    // The operator confirmed a line in the input line (already taken out of it).
    void inputLineEntered(const QString& line);
    // The operator closed the window with its close button.
    void closedByOperator();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createInformationBox();
    void createOutputList();
    void createInputLine();
    void onReturnPressed();

    QPlainTextEdit* m_informationBox = nullptr;
    QListWidget* m_outputList = nullptr;
    QLineEdit* m_inputLine = nullptr;
};
