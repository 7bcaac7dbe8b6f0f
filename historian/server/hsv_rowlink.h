// hsv_rowlink.h: registered statements and pushed rows. A "register " statement names a table and
// columns; a "log " insert on the same table of the same alias sends the rows it stored to every
// registered statement's client, unasked (result HS_REGST), converted into that statement's result
// columns and, when the statement has a filter (FLTR), only the rows that match one filter row.
//
// The statements of one table and alias meet in a table node, kept for the task's life. Between
// each register statement and each log insert of a node runs a row link: the pairs of columns of
// equal name (upper-cased, at most 32 characters), with the filter column of that name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hsbody.h"
#include "hsv_da.h"

struct HSPREP;
struct DBALIAS;

// The table and column names of a statement text. For "log " inserts: the table after INTO and
// the column of each '?' of its VALUES list, in parameter order (empty when that column cannot be
// told). For "register " texts: the fourth word and the column list from the fifth word on.
// Names upper-cased, at most 32 characters. Returns 0, or -1 when the text has no such form.
int hsv_link_names(const char* sql, int kind, std::string* table, std::vector<std::string>* columns);

// The SELECT that a register text stands for: "SELECT <columns> FROM <table>"; -1 when the text
// has fewer than five words.
int hsv_register_select(const char* sql, std::string* out);

// Joins a prepared log insert or register statement to its table node and builds its links.
// 0, or -1 when out of memory (nothing is left joined then).
int hsv_link_join(HSPREP* st);
// Takes a statement out of its table node with its links and its filter (a statement being freed).
void hsv_link_leave(HSPREP* st);

// FLTR: gives a register statement its filter (null: none any more), taking the area. Filter
// column i is named names[i], or, without a name, after result column i. The links' filter
// columns are rebuilt. 0, or -1 when the statement is no register statement of a table node.
int hsv_link_set_filter(HSPREP* st, SVDA* filter, std::vector<std::string> names);

// After a log insert has run: pushes the stored rows (row i of the parameter area is stored when
// stored[i] is true) through its links.
void hsv_link_push(HSPREP* st, const SVDA* par, int rows, const std::vector<char>& stored);

// Frees every table node (at exit).
void hsv_link_free_all();
