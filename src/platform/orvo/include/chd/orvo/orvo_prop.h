// Properties of the design data layer: interned names (orvo_prop_name.h),
// typed values with their type codes and the deleted text (orvo_prop_value.h),
// property lists with fixed flags and their scanner (orvo_prop_list.h).
#ifndef ORVO_ORVO_PROP_H
#define ORVO_ORVO_PROP_H

#include "chd/orvo/orvo_prop_list.h"
#include "chd/orvo/orvo_prop_name.h"
#include "chd/orvo/orvo_prop_value.h"

#endif
