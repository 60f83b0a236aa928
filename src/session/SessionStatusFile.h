// The session status file session.ini ("SESSION_MANAGEMENT": "ThreadRunning", "ThreadExited")
// in the per-user session-extension folder.
#pragma once

#include <string>

// The path of session.ini, computed once per process.
std::wstring GetSessionStatusFilePath();

// Writes "ThreadRunning" = 1 when flag is non-zero, else 0, and saves the file.
void SetThreadRunningFlag(int flag);
// 1 when the file exists and "ThreadRunning" reads 1, else 0.
int GetThreadRunningFlag();
// Writes "ThreadExited" = 1 when flag is non-zero, else 0, and saves the file.
void SetThreadExitedFlag(int flag);
// 1 when the file exists and "ThreadExited" reads 1, else 0.
int GetThreadExitedFlag();
