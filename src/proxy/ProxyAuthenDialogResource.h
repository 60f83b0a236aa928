// Resource ids of the proxy credential dialog.
#pragma once

#define IDD_PROXY_AUTHEN 130
#define IDC_PROXY_DOMAIN_LABEL 202
#define IDC_PROXY_DOMAIN 203
#define IDC_PROXY_PASSWORD 1005
#define IDC_PROXY_USER_LABEL 1006
#define IDC_PROXY_PASSWORD_LABEL 1007
#define IDC_PROXY_PROMPT 1008
#define IDC_PROXY_USER 1009
