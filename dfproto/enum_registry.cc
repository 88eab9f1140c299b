#include "dfproto/enum_registry.h"

#include <mutex>
#include <utility>

#include "dfproto/core_protocol.h"

namespace tolvane::dfproto {
namespace {

class Registry {
 public:
  // The package's own enumerations go in first, from their (already built)
  // tables, so that nobody can register those names before them.
  Registry() {
    tables_.emplace("dfproto.CoreTextFragment_Color", CoreTextFragment_Color_value());
    tables_.emplace("dfproto.CoreErrorNotification_ErrorCode",
                    CoreErrorNotification_ErrorCode_value());
  }

  Error Register(std::string_view full_name, const EnumValueMap& values) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!tables_.emplace(std::string(full_name), values).second) {
      return Error::New("proto: duplicate enum registered: " + std::string(full_name));
    }
    return {};
  }

  const EnumValueMap* Find(std::string_view full_name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tables_.find(full_name);
    // Nodes of a std::map never move, and entries are never changed or erased.
    return it == tables_.end() ? nullptr : &it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, EnumValueMap, std::less<>> tables_;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

Error RegisterEnum(std::string_view full_name, const EnumValueMap& values) {
  return TheRegistry().Register(full_name, values);
}

const EnumValueMap* EnumValueMapFor(std::string_view full_name) {
  return TheRegistry().Find(full_name);
}

}  // namespace tolvane::dfproto
