// kvcom.h: our COM and OLE automation stand-in, in one include: types and results, BSTR, VARIANT and
// SAFEARRAY, the object base, error information, IDispatch from member tables, the class table and
// activation, the module of a server.
#pragma once

#include "kvcom_apartment.h"
#include "kvcom_bstr.h"
#include "kvcom_class.h"
#include "kvcom_cp.h"
#include "kvcom_dispatch.h"
#include "kvcom_enum.h"
#include "kvcom_error.h"
#include "kvcom_marshal.h"
#include "kvcom_iface.h"
#include "kvcom_module.h"
#include "kvcom_object.h"
#include "kvcom_typelib.h"
#include "kvcom_types.h"
#include "kvcom_variant.h"
