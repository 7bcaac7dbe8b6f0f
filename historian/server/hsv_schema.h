// hsv_schema.h: the schema table ct/dbschema.ct: the columns and indexes of tables that clients may
// ask the historian to create.
//
// Still to come: loading the file and creating tables. Start-up shows the loading and keeps an
// empty schema list until then.
#pragma once

// Shows S_LOADING for ct/dbschema.ct and loads it. Returns a CT result code (0).
int hsv_load_schemas();
void hsv_free_schemas();
