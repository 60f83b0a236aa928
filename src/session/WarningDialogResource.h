// Resource ids of the session timeout warning dialog.
#pragma once

#define IDD_SESSION_WARNING 129
#define IDI_SESSION_WARNING 202
#define IDC_SESSION_WARNING_ICON 207
#define IDC_SESSION_WARNING_TEXT 1002
#define IDC_SESSION_WARNING_TIME_LEFT 1003
