// oci7_catalog.h: the index catalogue views, answered from the backend's own index lists.
#pragma once

#include <memory>

#include "oci7_backend.h"

namespace kvoci {

// Whether the FROM of a query names one of the catalogue views (ALL_INDEXES, ALL_IND_COLUMNS,
// and their USER_ and DBA_ forms).
bool is_catalog_query(const Statement &st);

// A cursor that answers such a query; null with e set when the query has a form it cannot read.
std::unique_ptr<Cursor> catalog_prepare(const Statement &st, Session &s, Error &e);

}  // namespace kvoci
