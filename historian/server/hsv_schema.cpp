// The schema table: start-up shows it being loaded; the list stays empty until table creation is
// built.
#include "hsv_schema.h"

#include "rowvault.h"

int hsv_load_schemas()
{
  hsv_report(HSV_M_SHOW, HSV_ST_STARTING, "S_LOADING", {"ct/dbschema.ct"});
  return 0;
}

void hsv_free_schemas() {}
