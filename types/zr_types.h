// The whole value library in one include.
#pragma once

#include "types/zr_any.h"
#include "types/zr_containers.h"
#include "types/zr_event.h"
#include "types/zr_exception.h"
#include "types/zr_string.h"
#include "types/zr_time.h"
#include "types/zr_values.h"
