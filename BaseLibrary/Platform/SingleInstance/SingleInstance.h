#pragma once
// Refuses a second running instance of a named server on this machine: an exclusive lock on
// $ZIR_RUNTIME_DIR/<name>.lock held for the object's life. The system drops the lock when the
// process ends, however it ends, so a crashed server never blocks its restart.
// Main thread (program entry).

#include <string>

class CSingleInstance
{
public:
    CSingleInstance() = default;
    // Releases the lock.
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    enum class Result
    {
        Acquired,         // this process is the only instance
        AlreadyRunning,   // another process holds the lock
        Failed,           // the lock could not be made (bad name, runtime directory unusable)
    };

    // Takes the lock for name (letters, digits, '_', '-' and '.', not starting with '.').
    [[nodiscard]] Result Acquire(const char* name);
    bool IsHeld() const { return m_fd >= 0; }
    const std::string& GetPath() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};
