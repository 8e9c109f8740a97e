// A JSON value held compactly for long-lived bounded stores: its shape (keys, nesting, order) is
// kept once per distinct shape in a table owned by the store, and its leaves (nulls, booleans,
// numbers, texts) are packed into one byte buffer. Unpacking gives back the same value: key order,
// number kinds (signed, unsigned, floating) and texts are kept exactly.
//
// Not thread-safe: the owner serialises calls on one table (packing itself needs no table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace varnix {

using Json = nlohmann::ordered_json;

// A value packed but not yet given a shared shape; built without any lock.
struct PackedJsonDraft {
    std::string shape;
    std::string leaves;
};

// Gives nothing for values holding binary or discarded parts, which have no packed form.
std::optional<PackedJsonDraft> pack_json(const Json& value);

class PackedJsonShapes;

class PackedJson {
  public:
    PackedJson() = default;
    Json unpack() const;
    // For a value adopted without its leaves: unpacks it from the leaves kept elsewhere.
    Json unpack_with(std::string_view leaves) const;
    std::size_t leaf_bytes() const { return size_; }

  private:
    friend class PackedJsonShapes;
    const std::pair<const std::string, std::size_t>* shape_ = nullptr;  // (shape, users), in the table
    std::unique_ptr<char[]> leaves_;
    std::uint32_t size_ = 0;
};

class PackedJsonShapes {
  public:
    PackedJson adopt(PackedJsonDraft draft);
    // Holds only the draft's shape; the caller keeps its leaves (in a spill file, say) and hands
    // them back to `unpack_with`.
    PackedJson adopt_shape(const PackedJsonDraft& draft);
    // Drops the value's claim on its shape; the shape goes when its last user does.
    void release(PackedJson& value);
    void clear() { shapes_.clear(); }
    std::size_t size() const { return shapes_.size(); }

  private:
    std::unordered_map<std::string, std::size_t> shapes_;
};

}  // namespace varnix
