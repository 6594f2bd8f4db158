/*
 * Keeps objects in a map ordered by id; lookups by page arguments go through find, which returns
 * failures as text.
 */
#include "shell/windows/resource_table.h"

namespace shell {

std::uint64_t ResourceTable::add(std::unique_ptr<Resource> resource) {
  // The first id is 1 and clear keeps the counter, so 0 can mean "not found" and old ids stay
  // unknown.
  items_.emplace(++last_id_, std::move(resource));
  return last_id_;
}

std::expected<Resource*, std::string> ResourceTable::find(const nlohmann::json& args, const char* key) const {
  // The key must be known to exist first: indexing a const object by a missing key is undefined.
  if (!args.is_object() || !args.contains(key) || !args[key].is_number_unsigned())
    return std::unexpected(std::string("invalid args `") + key + "`: expected a resource id");
  const auto it = items_.find(args[key].get<std::uint64_t>());
  if (it == items_.end()) return std::unexpected("unknown resource id " + std::to_string(args[key].get<std::uint64_t>()));
  return it->second.get();
}

std::uint64_t ResourceTable::id_of(const Resource* resource) const {
  for (const auto& [id, item] : items_)
    if (item.get() == resource) return id;
  return 0;
}

bool ResourceTable::close(std::uint64_t id) { return items_.erase(id) > 0; }

std::expected<void, std::string> ResourceTable::close(const nlohmann::json& args, const char* key) {
  if (auto found = find(args, key); !found) return std::unexpected(found.error());
  close(args[key].get<std::uint64_t>());
  return {};
}

// Ids only grow, so the map's last entry is the newest.
void ResourceTable::clear() {
  while (!items_.empty()) items_.erase(std::prev(items_.end()));
}

}  // namespace shell
