// The module (the DLL, or a test program) that holds this code, and a hold on it for threads of
// ours: the host may free the DLL while such a thread still runs in it.
#pragma once

#include <windows.h>

// The module that holds this code; no reference is taken.
HMODULE ThisModule();
// The module that holds this code with a reference of its own, so that it stays mapped while a
// thread of ours runs; the thread gives the reference back with FreeLibraryAndExitThread (or
// FreeLibrary when the thread never started). Null when no reference could be taken.
HMODULE HoldThisModule();
