// Helpers shared by the modal dialogs: where their templates live and where they open.
#pragma once

#include <windows.h>

// The module (the DLL, or a test program) whose resources hold the dialog templates.
HMODULE DialogResourceModule();

// Centres the dialog over its owner, or over the work area of its monitor when it has none,
// keeping the whole dialog on that work area.
void CentreDialog(HWND dialog);
