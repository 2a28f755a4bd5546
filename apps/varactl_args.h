// Command-line arguments of varactl: values written TYPE:VALUE.
#pragma once

#include <string>

#include "types/zr_types.h"

namespace varactl {

/// Reads one argument: "s:" string, "b:" true or false, "u8:", "u16:", "u32:", "i32:"
/// integers in range, "url:", "user:" as domain\name, "json:" a JSON value read as the
/// configuration database reads it. Throws ZR_EIllegalCast with the reason otherwise.
ZR_TAny ParseArgument(const std::string& argument);

/// Empty when a method of the daemon takes `given` arguments (or the method is not the
/// daemon's), else what is wrong: "Locate takes 3 arguments (server name, instance,
/// location mode), 2 given".
std::string CheckArgumentCount(const std::string& method, size_t given);

}  // namespace varactl
