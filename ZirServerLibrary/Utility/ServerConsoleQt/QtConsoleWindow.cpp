/*
 * Shows a server's console as an information box, an output list and an input line at fixed
 * positions, and turns the operator's actions into signals. The constructor sets up the window,
 * builds the children and then gives them a common font, so they must exist before that loop. Text
 * comes in through AppendOutput and SetInfo; entered lines and the closing of the window go out as
 * signals, and what follows from them is left to the receiver.
 */
#include "ZirServerLibrary/Utility/ServerConsoleQt/QtConsoleWindow.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>

namespace
{
// The fixed-pitch face of the console, 11 pixels high; another fixed-pitch face where it is missing.
QFont FixedFont(const QString& family)
{
    QFont font(family);
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    return font;
}

// Whether every character takes the same width. Judged by the glyphs, not by the face's
// fixed-pitch flag, which some monospaced faces leave unset.
bool IsMonospaced(const QFont& font)
{
    // A narrow and a wide letter stand for the whole face: in a proportional font the i is clearly
    // narrower than the W.
    const QFontMetrics metrics(font);
    return metrics.horizontalAdvance(QLatin1Char('i')) == metrics.horizontalAdvance(QLatin1Char('W'));
}

// The console's Korean fixed-pitch face; where it is not installed, the desktop's fixed-pitch
// face, so that the columns of the output stay aligned whatever fonts the machine has.
QFont ConsoleFont()
{
    QFont font = FixedFont(QString::fromUtf8("굴림체"));
    if (IsMonospaced(font))
        return font;
    // Only the family name is taken over, so the fallback keeps the 11 pixel size and the normal
    // weight.
    return FixedFont(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}
} // namespace

CQtConsoleWindow::CQtConsoleWindow(const QString& title, QWidget* parent)
    : QWidget(parent)
{
    setObjectName("consoleWindow");
    setWindowTitle(title.left(127));
    setAttribute(Qt::WA_QuitOnClose, false);
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen a width of 1024 is assumed, which puts the left edge at 524. On a 1920
    // pixel screen it is 1420, and the 480 wide window leaves 20 pixels on the right.
    const int screenWidth = screen != nullptr ? screen->geometry().width() : 1024;
    setGeometry(screenWidth - 500, 20, 480, 640);
    QPalette grey = palette();
    grey.setColor(QPalette::Window, grey.color(QPalette::Button));
    setPalette(grey);
    setAutoFillBackground(true);

    createInformationBox();
    createOutputList();
    createInputLine();
    for (QWidget* child : {static_cast<QWidget*>(m_informationBox), static_cast<QWidget*>(m_outputList),
                           static_cast<QWidget*>(m_inputLine)})
        child->setFont(ConsoleFont());
}

void CQtConsoleWindow::createInformationBox()
{
    m_informationBox = new QPlainTextEdit(this);
    m_informationBox->setObjectName("informationBox");
    m_informationBox->setReadOnly(true);
    m_informationBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_informationBox->setFrameShadow(QFrame::Sunken);
    m_informationBox->setGeometry(0, 0, 470, 180);
    m_informationBox->setPlainText("information ====================================");
}

void CQtConsoleWindow::createOutputList()
{
    m_outputList = new QListWidget(this);
    m_outputList->setObjectName("outputList");
    m_outputList->setSelectionMode(QAbstractItemView::NoSelection);
    m_outputList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_outputList->setFrameShadow(QFrame::Sunken);
    m_outputList->setGeometry(0, 180, 470, 416);
    QPalette face = m_outputList->palette();
    face.setColor(QPalette::Base, face.color(QPalette::Button));
    m_outputList->setPalette(face);
}

void CQtConsoleWindow::createInputLine()
{
    m_inputLine = new QLineEdit(this);
    m_inputLine->setObjectName("inputLine");
    m_inputLine->setMaxLength(MaxInputLength);
    m_inputLine->setGeometry(0, 580, 466, 30);
    connect(m_inputLine, &QLineEdit::returnPressed, this, &CQtConsoleWindow::onReturnPressed);
}

void CQtConsoleWindow::AppendOutput(const QString& line)
{
    // Room is made before adding, so a full list goes from 101 to 100 and back to 101. takeItem
    // hands the item to the caller, hence the delete.
    if (m_outputList->count() >= MaxOutputLines)
        delete m_outputList->takeItem(0);
    m_outputList->addItem(line);
    m_outputList->scrollToBottom();
}

void CQtConsoleWindow::SetInfo(const QString& text)
{
    QString shown = text;
    shown.replace("\r\n", "\n");
    m_informationBox->setPlainText(shown);
}

void CQtConsoleWindow::onReturnPressed()
{
    // The text is copied before clear() empties the field, and the field is already empty when the
    // signal's receivers run.
    const QString line = m_inputLine->text();
    m_inputLine->clear();
    if (!line.isEmpty())
        emit inputLineEntered(line);
}

void CQtConsoleWindow::closeEvent(QCloseEvent* event)
{
    // Accepting makes Qt hide the window, not delete it, so the object can still emit the signal
    // and its owner's pointer stays valid.
    event->accept();
    emit closedByOperator();
}
