#pragma once
// The file that takes one RunID's standard output and error (bailiff/RunID-<n>.log), kept to a
// size: past maxBytes it becomes RunID-<n>.log.1 (the older ones move up to .2, ...) and at most
// `keep` old files stay. At a start the full file is renamed; while a server writes, its content
// is copied away and the file emptied, since the server's descriptor stays on it (in append
// mode, so it writes on at the new end; what it writes during the copy can be lost). One thread.

#include <string>

class COutputLog
{
public:
    COutputLog(std::string path, long long maxBytes, int keep);

    const std::string& Path() const { return m_path; }
    // Rotates a full file, then opens it for a server's start (appending, close-on-exec).
    // -1 with errno when it cannot be opened.
    int OpenForStart();
    // Rotates the file of a running server when it has grown past the size. False with the
    // reason in *error when that failed (the file then grows on).
    bool RotateIfFull(std::string* error);

private:
    bool IsFull() const;
    // Moves .1 ... .keep-1 up by one, dropping the oldest; false when there is nothing to keep.
    bool ShiftOldFiles();

    std::string m_path;
    long long m_maxBytes;
    int m_keep;
};
