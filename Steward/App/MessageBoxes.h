#pragma once
// Every message box of the console goes through here: the fixed texts, the one caption, and a
// way for tests to answer the next boxes before they open (a modal box cannot be clicked by the
// code that opened it). UI thread only.

#include <QMessageBox>
#include <QString>

class QWidget;

namespace StewardBox
{
// The caption of every box.
inline constexpr const char* Caption = "ZIR Server Management Tool";

// Fixed texts.
inline constexpr const char* TerminateQuestion = " Process terminate?";
inline constexpr const char* CloseNotifyQuestion = " If you don't finished notification, don't close this dialog!\n\n Quit now?";

// Asks a Yes/No question (warning icon when warning is set); true for Yes. A detail, when
// given, is shown under the question (and kept after it among the shown texts).
bool Ask(QWidget* parent, const QString& text, bool warning = false, const QString& detail = QString());
// The same for a question whose Yes cannot be taken back: Enter answers No.
bool AskDestructive(QWidget* parent, const QString& text, const QString& detail);
// Shows a message with an OK button.
void Tell(QWidget* parent, const QString& text);

// Tests: the next count boxes are not shown but answered with answer (Yes, No or Ok). The texts
// they would have shown are kept.
void SetNextAnswers(QMessageBox::StandardButton answer, int count = 1);
// Texts of every box shown or pre-answered since the last call, oldest first; clears them.
QStringList TakeShownTexts();
} // namespace StewardBox
