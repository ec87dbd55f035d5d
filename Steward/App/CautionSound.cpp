/*
 * Loads the sound once at construction, so that Play only has to count and start it.
 */
#include "Steward/App/CautionSound.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

CCautionSound::CCautionSound()
{
    if (QMediaDevices::audioOutputs().isEmpty())
        return;
    m_effect = std::make_unique<QSoundEffect>();
    m_effect->setSource(QUrl(QStringLiteral("qrc:/steward/caution.wav")));
}

// Defined here, where QSoundEffect is complete for unique_ptr's deleter.
CCautionSound::~CCautionSound() = default;

void CCautionSound::Play()
{
    ++m_plays;
    if (m_effect)
        m_effect->play();
}
