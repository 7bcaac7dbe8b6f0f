// sym_reader_make.cpp: the reader of each station type (0 and 1, the Pelk types, have their own
// readers; 2 and 3, the ORLIN types, the WERN reader).
#include "brmo_reader.h"
#include "drv9_reader.h"
#include "sym_reader.h"
#include "wern_reader.h"

SymbolReader* sym_reader_create(int type, const char* dir, void* parent) {
  switch (type) {
    case 0:
      return new BrmoReader(dir, parent);
    case 1:
      return new Drv9Reader(dir, parent);
    case 2:
    case 3:
      return new WernReader(dir, parent);
    default:
      return nullptr;
  }
}
