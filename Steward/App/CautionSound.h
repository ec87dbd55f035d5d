#pragma once
// The caution sound of the main view: a short WAV bundled with the program, played
// asynchronously. A machine without a sound device plays nothing and reports nothing; the
// number of plays asked for is counted either way (tests and the status pane read it).
// UI thread only.

#include <memory>

class QSoundEffect;

class CCautionSound
{
public:
    CCautionSound();
    ~CCautionSound();
    CCautionSound(const CCautionSound&) = delete;
    CCautionSound& operator=(const CCautionSound&) = delete;

    void Play();
    int PlayCount() const { return m_plays; }

private:
    std::unique_ptr<QSoundEffect> m_effect; // null when no audio output exists
    int m_plays = 0;
};
