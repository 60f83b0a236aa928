// The session monitor thread and the session status file.
#pragma once

#include <windows.h>

// Thread procedure of the monitor started by DetectSession; ignores its argument, returns 0.
DWORD WINAPI RunSessionExtension(LPVOID);
// Computes the session.ini path once per process and creates the file when it is missing.
void InitializeSessionThreadStatusPath();
