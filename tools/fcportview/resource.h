// Resource ids of fcportview's dialogs, strings and controls.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_FCPORTVIEW_DIALOG 102
#define IDR_HTML_FCPORTVIEW_DIALOG 104
#define IDR_MAINFRAME 128

#define IDC_TREE1 1001
#define IDC_SHOW_DETAILED 1002
