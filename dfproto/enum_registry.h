// The enumeration registry: full enumeration name to its name-to-number table.
// The registry is built on first use, and the two enumerations of
// dfproto/core_protocol.h are in it before any call returns. Safe to use from
// several threads; a full name, once registered, keeps its first table.
#ifndef TOLVANE_DFPROTO_ENUM_REGISTRY_H_
#define TOLVANE_DFPROTO_ENUM_REGISTRY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tolvane/error.h"

namespace tolvane::dfproto {

using EnumValueMap = std::map<std::string, int32_t>;

// Registers a copy of values under full_name and returns no error. A name
// already registered is refused with the error "proto: duplicate enum
// registered: FULL_NAME", and its first table stays.
Error RegisterEnum(std::string_view full_name, const EnumValueMap& values);

// The table registered under full_name, or nullptr. The table belongs to the
// registry and lives, unchanged, until the process ends.
const EnumValueMap* EnumValueMapFor(std::string_view full_name);

}  // namespace tolvane::dfproto

#endif  // TOLVANE_DFPROTO_ENUM_REGISTRY_H_
