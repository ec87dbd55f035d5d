/*
 * Puts up modal boxes, or returns a preset answer in their place. Ask, AskDestructive and Tell all
 * go through Show, which records the texts, then uses up one preset answer or blocks in exec().
 * Presets and recorded texts share State(), so SetNextAnswers must run before the call it answers.
 */
#include "Steward/App/MessageBoxes.h"

#include <QStringList>

namespace StewardBox
{
namespace
{
struct Preset
{
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    int count = 0;
    QStringList shown;
};
Preset& State()
{
    static Preset preset;
    return preset;
}

QMessageBox::StandardButton Show(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton fallback,
                                 const QString& detail = QString())
{
    Preset& preset = State();
    preset.shown << text;
    if (!detail.isEmpty())
        preset.shown << detail;
    // With count 2, two calls return here and the third opens a real box.
    if (preset.count > 0)
    {
        --preset.count;
        return preset.answer;
    }
    QMessageBox box(icon, Caption, text, buttons, parent);
    if (!detail.isEmpty())
        box.setInformativeText(detail);
    box.setDefaultButton(fallback);
    // Escape or closing the window thus counts as No, even in Ask, where Enter means Yes.
    box.setEscapeButton(buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
} // namespace

bool Ask(QWidget* parent, const QString& text, bool warning, const QString& detail)
{
    return Show(parent, text, warning ? QMessageBox::Warning : QMessageBox::Question,
                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, detail) == QMessageBox::Yes;
}

bool AskDestructive(QWidget* parent, const QString& text, const QString& detail)
{
    return Show(parent, text, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No, detail) ==
           QMessageBox::Yes;
}

void Tell(QWidget* parent, const QString& text)
{
    Show(parent, text, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok);
}

void SetNextAnswers(QMessageBox::StandardButton answer, int count)
{
    State().answer = answer;
    // Replaces what is left of an earlier count instead of adding to it; 0 brings real boxes back.
    State().count = count;
}

QStringList TakeShownTexts()
{
    QStringList texts;
    texts.swap(State().shown);
    return texts;
}
} // namespace StewardBox
