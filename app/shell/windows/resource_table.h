// The native objects one page session created (images, menus, menu items, tray icons), by
// opaque id. A page reaches only its own objects; they all go when the page does.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

class Resource {
 public:
  virtual ~Resource() = default;
  virtual const char* kind() const = 0;
};

class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;
  ~ResourceTable() { clear(); }

  // A new id, never used before in this table.
  std::uint64_t add(std::unique_ptr<Resource> resource);

  // The object under args[key], if it is one of this table's and of kind T.
  template <typename T>
  std::expected<T*, std::string> get(const nlohmann::json& args, const char* key = "rid") const {
    auto found = find(args, key);
    if (!found) return std::unexpected(found.error());
    if (auto* typed = dynamic_cast<T*>(*found)) return typed;
    return std::unexpected(std::string("resource `") + key + "` is a " + (*found)->kind() + ", not a " + T::kKind);
  }
  // The id of an object of this table, or 0.
  std::uint64_t id_of(const Resource* resource) const;

  template <typename Visit>
  void for_each(Visit visit) {
    for (auto& [id, item] : items_) visit(id, *item);
  }

  bool close(std::uint64_t id);
  // Closes the object under args[key], if it is one of this table's.
  std::expected<void, std::string> close(const nlohmann::json& args, const char* key = "rid");
  // Newest first: later objects may refer to earlier ones (a tray to its menu).
  void clear();
  std::size_t size() const { return items_.size(); }

 private:
  std::expected<Resource*, std::string> find(const nlohmann::json& args, const char* key) const;

  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Resource>> items_;
};

}  // namespace shell
