// sym_linker_dlg.h: the main dialog of Symbind (template 102): the rows of the chosen
// communication table beside the symbols of the chosen station, linking selected symbols to new
// rows and tags, deleting rows, validating or cancelling the changes, the consistency check, the
// directory chooser, help, the about box in the system menu and the accelerators.
//
// The dialog is clean after every table load, validation or cancel (type, table, consistency and
// directory usable; Validate and Cancel not) and modified after an Add or a Delete. A failure that
// leaves the view of the configuration inconsistent ends the dialog through fatal_quit, and the
// program then ends with exit code 1.
#pragma once

#include <string>

#include "kvui.h"

class CLinkerDlg : public CDialog {
 public:
  CLinkerDlg();
  ~CLinkerDlg() override;
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(UINT id, UINT code) override;
  void OnTimer(UINT id) override;
  void OnSysCommand(UINT cmd) override;
  void OnClose() override;
  void OnCancel() override {}  // Escape does not close the dialog
  BOOL PreTranslateMessage(const KVUI_KEY& key) override;
  void WinHelp(DWORD data, UINT cmd) override;

  // Handlers.
  void OnSelchangeType();
  void OnSelchangeTable();
  void OnSelchangeTableFilter();
  void OnSelchangePort();
  void OnSelchangeStation();
  void OnSelchangeSymbolFilter();
  void OnSelchangeSymbols();
  void OnSelchangeRows();
  void OnAdd();
  void OnDelete();
  void OnValidate();
  void OnCancelChanges();
  void OnConsistency();
  void OnDirectory();
  void OnColumnOrder();
  void OnPrefix();
  void OnSearch();
  void OnChangeSize();
  void OnChangeFrom();
  void OnChangeTo();

  // Operations of the frame.
  void load_station_symbols();
  void load_table_rows();
  int fill_symbol_list();
  int fill_row_list();
  void fill_ports();
  bool switch_station_type();
  void set_modified(int clean);
  void fatal_quit();
  void ui_add_table(const char* text);
  void ui_add_port(const char* text);
  void ui_update_array_fields();
  void ui_show_counts(CListBox& list, CEdit& counter);
  void ui_fill_type_filter(CComboBox& combo);
  int ui_fill_stations();
  void ui_list_setup(CListBox& list, int count, int w1, int w2, int w3);

  // True once fatal_quit has run: every handler stops where it is.
  bool quitting() const { return m_quit; }

 private:
  bool address_first() const;
  void enable(int id, bool on);
  // Removes line n of the row list and its row: 0 or the message number.
  int remove_row_line(int n);

  const void* m_accel = nullptr;
  CEdit m_search;
  CComboBox m_table_filter;
  CEdit m_table_count;
  CButton m_prefix;
  CButton m_address_first;
  CEdit m_dir;
  CEdit m_symbol_count;
  CComboBox m_station;
  CComboBox m_port;
  CComboBox m_symbol_filter;
  CComboBox m_type;
  CComboBox m_table;
  CListBox m_symbols;
  CListBox m_rows;
  std::string m_size, m_from, m_to;
  bool m_quit = false;
  int m_port_retry = 0;  // depth of the reload of the shown port after a failed port
};
