// Resource identifiers of the control DLL.
#pragma once

#define IDR_ORVELROZERIROZUZAD 101
#define IDS_PROJNAME 104
#define IDR_CROZERIROZUZADHELPER 106
