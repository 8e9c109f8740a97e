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
#include <unordered_map>

#include "observation/observation_records.hpp"

namespace varnix {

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
    // Drops the value's claim on its shape; the shape goes when its last user does.
    void release(PackedJson& value);
    void clear() { shapes_.clear(); }
    std::size_t size() const { return shapes_.size(); }

  private:
    std::unordered_map<std::string, std::size_t> shapes_;
};

}  // namespace varnix
