#pragma once
// The console core's registered window messages as Qt events: one custom event type per message
// name, posted to the window (a QObject) the core names. UI thread only.

#include <QEvent>

#include "Steward/Core/StewardMessage.h"

class QObject;

// The event type registered for a message; the same number for the whole run.
QEvent::Type StewardEventType(EStewardMessage message);

class CStewardEvent : public QEvent
{
public:
    explicit CStewardEvent(CStewardMessage message)
        : QEvent(StewardEventType(message.m_id)), m_message(std::move(message))
    {
    }
    CStewardMessage& Message() { return m_message; }

private:
    CStewardMessage m_message;
};

// The message of a steward event, or null when event is another kind.
CStewardMessage* AsStewardMessage(QEvent* event);

// Posts the core's messages as events; they are handled after the current network pass.
class CQtMessagePoster : public IStewardMessagePoster
{
public:
    void PostStewardMessage(StewardWindow window, CStewardMessage message) override;
};

inline StewardWindow AsStewardWindow(QObject* object)
{
    return static_cast<void*>(object);
}
