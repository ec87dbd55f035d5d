/*
 * Gives each steward message its own Qt event type, registered on first use, and carries messages
 * through Qt's event queue.
 */
#include "Steward/App/StewardEvents.h"

#include <QCoreApplication>
#include <QObject>

#include <array>

QEvent::Type StewardEventType(EStewardMessage message)
{
    static const auto types = [] {
        std::array<QEvent::Type, static_cast<std::size_t>(EStewardMessage::Count)> t{};
        for (auto& type : t)
            type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return t;
    }();
    const auto index = static_cast<std::size_t>(message);
    return index < types.size() ? types[index] : QEvent::None;
}

CStewardMessage* AsStewardMessage(QEvent* event)
{
    for (int i = 0; i < static_cast<int>(EStewardMessage::Count); ++i)
        if (event->type() == StewardEventType(static_cast<EStewardMessage>(i)))
            return &static_cast<CStewardEvent*>(event)->Message();
    return nullptr;
}

void CQtMessagePoster::PostStewardMessage(StewardWindow window, CStewardMessage message)
{
    // Qt's queue takes ownership of the event and deletes it after delivery. The window must come
    // from AsStewardWindow, because the void pointer is cast straight back to a QObject.
    QCoreApplication::postEvent(static_cast<QObject*>(window), new CStewardEvent(std::move(message)));
}
